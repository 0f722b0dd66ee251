#include "table/tables.h"

#include "table/admin/table_schema.h"
#include "table/tablet/table_state.h"

namespace vekt::fs {

Tables::Tables(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths,
               class FileSync& sync)
    : core_(core),
      attrs_(attrs),
      opener_(core, caches, attrs, paths, sync),
      admin_(
          core, [this](const Fid& table) { opener_.RefreshTableSchema(table); },
          [this](const Fid& table, uint64_t vn) { opener_.RefreshTabletsSchema(table, vn); }),
      putBuffers_(core) {}

TableState& Tables::TableStateOf(Inode& table) { return TableState::Of(table, core_, attrs_); }

TableSchema& Tables::SchemaOf(Inode& table) { return *TableStateOf(table).schema(); }

}  // namespace vekt::fs
