#include "table/ops/op_table.h"

#include "table/admin/table_schema.h"
#include "table/putbuf/table_puts.h"

namespace vekt::fs {

int FlushRange(OpTable& table, std::string_view key) {
  TablePuts* puts = table.state.puts().get<TablePuts>();
  return puts != nullptr ? puts->FlushRange(key) : 0;
}

void RefreshSchema(OpTable& table) {
  if (TableSchema* schema = table.state.schema()) (void)schema->UpdateSchema();
}

}  // namespace vekt::fs
