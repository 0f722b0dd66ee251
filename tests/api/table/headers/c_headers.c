/* The table API's headers, compiled as a C99 program would. */
#include "vekt/table.h"
#include "vekt/table_cell.h"
#include "vekt/table_log.h"
#include "vekt/table_replication.h"

/* Assigns a C callback, null handles and enum constants to the API's own types and folds them into
   one int, so each is really used and a header C rejects stops the build. */
static void Flushed(int32_t err, hb_client_t client, void* extra) {
  (void)err;
  (void)client;
  (void)extra;
}

int table_api_c_headers_use(void);
int table_api_c_headers_use(void) {
  hb_client_flush_cb cb = Flushed;
  hb_columndesc desc = 0;
  HBaseLogLevel level = HBASE_LOG_LEVEL_WARN;
  hb_repl_desc_t repl = 0;
  hb_compression_type_t cmprs = lz4;
  return (cb != 0) + (desc == 0) + (repl == 0) + (int)level + (int)cmprs + VDB_ANSWER_NO;
}
