/*
 * Ties the table members together: administration requests reach the opener through callbacks, and
 * the opener's open hook starts the put-buffer flusher. The accessors at the end go through
 * TableState::Of, so a table's schema and its operations work on the same state.
 */
#include "table/tables.h"

#include <cerrno>

#include "table/admin/table_schema.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

Tables::Tables(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths,
               class FileSync& sync)
    : core_(core),
      attrs_(attrs),
      opener_(core, caches, attrs, paths, sync),
      admin_(
          core, [this](const Fid& table) { return opener_.RefreshTableSchema(table); },
          [this](const Fid& table, uint64_t vn) { opener_.RefreshTabletsSchema(table, vn); }),
      putBuffers_(core, &caches),
      syncTrackers_(core) {
  // Buffers that nobody flushes go once they are old; a closing client starts no flusher.
  opener_.SetOnOpen([this] {
    // A failed start is logged and not passed on to the opener.
    if (const int err = putBuffers_.StartPeriodicFlusher(); err != 0 && err != ESHUTDOWN) {
      VEKT_TRACE(Client, Err, "Failed to start the periodic put-buffer flusher, %s(%lld)",
                 STRERROR(err), err);
    }
  });
}

TableState& Tables::TableStateOf(Inode& table) { return TableState::Of(table, core_, attrs_); }

// Of hands the state a client core, and a state with a core has a schema, so the pointer is set.
TableSchema& Tables::SchemaOf(Inode& table) { return *TableStateOf(table).schema(); }

OpTable Tables::OpTableOf(Inode& table) {
  return {.core = core_, .state = TableStateOf(table), .putBuffers = &putBuffers_};
}

}  // namespace vekt::fs
