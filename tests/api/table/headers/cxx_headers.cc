// The table API's headers, compiled as a C++11 program would.
#include "vekt/table.h"
#include "vekt/table_cell.h"
#include "vekt/table_log.h"
#include "vekt/table_replication.h"

int table_api_cxx_headers_use();
int table_api_cxx_headers_use() {
  hb_client_flush_cb cb = nullptr;
  vdb_repl_desc_t repl = nullptr;
  int32_t (*refresh)(vdb_repl_desc_t, bool) = vekt::db::vdb_repl_set_refreshnow;
  return (cb == nullptr) + (repl == nullptr) + (refresh != nullptr) + VDB_ANSWER_NO;
}
