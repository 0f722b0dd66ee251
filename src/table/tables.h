// The tables area, as one base of VekClient: the administration requests, the opening of tables,
// through each open table's state the cache of its column families, and the one owner of the
// client's buffered puts and of its index sync trackers.
#pragma once

#include "table/admin/table_admin.h"
#include "table/admin/table_open.h"
#include "table/ops/op_table.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/sync_trackers.h"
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
  // The put buffers of every table this client writes to.
  ClientPutBuffers& putBuffers() { return putBuffers_; }
  // The trackers that wait for a table's secondary indexes to catch up with its puts.
  IndexSyncTrackers& indexSyncTrackers() { return syncTrackers_; }

  // The state that the client keeps of a held table's inode, made on first use.
  TableState& TableStateOf(Inode& table);
  // That table's family cache.
  TableSchema& SchemaOf(Inode& table);
  // That table as the operations take it, its puts buffered by this client's put buffers.
  OpTable OpTableOf(Inode& table);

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
  // Last, so that its buffers are sent while everything they need is still there.
  ClientPutBuffers putBuffers_;
  // Gone before the put buffers, once the client's threads have stopped; its checks on the write
  // queue have ended by then.
  IndexSyncTrackers syncTrackers_;
};

}  // namespace vekt::fs
