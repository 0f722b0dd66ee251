/*
 * Reaches the table's put buffers and schema through its state, to flush the range of a key before
 * an operation or to refresh the schema; either step does nothing when the table has no such
 * object.
 */
#include "table/ops/op_table.h"

#include "table/admin/table_schema.h"
#include "table/putbuf/table_puts.h"
#include "trace/trace.h"

namespace vekt::fs {

int FlushRange(OpTable& table, std::string_view key) {
  TablePuts* puts = table.state.puts().get<TablePuts>();
  return puts != nullptr ? puts->FlushRange(key) : 0;
}

int FlushRowRange(OpTable& table, std::string_view key, const std::string& name) {
  const int err = FlushRange(table, key);
  if (err != 0) {
    VEKT_TRACE(ApiCommon, Err,
               "Failed to flush buffered puts for table %s, in range or key=%s, error = %lld", name,
               PrintableKey(key).c_str(), err);
  }
  return err;
}

void RefreshSchema(OpTable& table) {
  if (TableSchema* schema = table.state.schema()) (void)schema->UpdateSchema();
}

}  // namespace vekt::fs
