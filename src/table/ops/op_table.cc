#include "table/ops/op_table.h"

#include "table/admin/table_schema.h"

namespace vekt::fs {

int FlushRange(OpTable& table, std::string_view /*key*/) {
  // The put buffers keep no ranges apart yet: flushing the table's covers every key.
  return table.state.FlushPutBuffers();
}

void RefreshSchema(OpTable& table) {
  if (TableSchema* schema = table.state.schema()) (void)schema->UpdateSchema();
}

}  // namespace vekt::fs
