// The tables area, as one base of VekClient: the administration requests, the opening of tables
// and, through each open table's state, the cache of its column families.
#pragma once

#include "table/admin/table_admin.h"
#include "table/admin/table_open.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class FileCaches;
class Inode;
class PathResolver;
class TableSchema;
class TableState;

// Thread-safe, as its members are.
class VEKT_EXPORT Tables {
 public:
  TableAdmin& tableAdmin() { return admin_; }
  TableOpener& tableOpener() { return opener_; }

  // The state that the client keeps of a held table's inode, made on first use.
  TableState& TableStateOf(Inode& table);
  // That table's family cache.
  TableSchema& SchemaOf(Inode& table);

 protected:
  // `class FileSync`: a message enumeration has a value of that name.
  Tables(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths,
         class FileSync& sync);
  ~Tables() = default;

 private:
  ClientCore& core_;
  AttrReader& attrs_;
  TableOpener opener_;
  // After the opener: a family change has it refresh the table's schema.
  TableAdmin admin_;
};

}  // namespace vekt::fs
