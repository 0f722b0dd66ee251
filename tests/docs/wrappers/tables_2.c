/* The tables page's calls of examples/table.c, with the names they take from it. Only compiled:
 * without the example's waits for each callback they are no program, and the example itself runs
 * in the demo. */
#include <vekt/table.h>

static void mutated(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                    void* extra) {
  (void)err, (void)client, (void)mutation, (void)result, (void)extra;
}
static void got(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* extra) {
  (void)err, (void)client, (void)get, (void)result, (void)extra;
}
static void batch(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t count,
                  void* extra) {
  (void)err, (void)scanner, (void)results, (void)count, (void)extra;
}
static void scanner_gone(int32_t err, hb_scanner_t scanner, void* extra) {
  (void)err, (void)scanner, (void)extra;
}
static void flushed(int32_t err, hb_client_t client, void* extra) {
  (void)err, (void)client, (void)extra;
}

void sample(void) {
  vdb_connection_t conn;
  vdb_admin_t admin;
  vdb_columndesc family;
  vdb_client_t client;
  vdb_put_t put;
  vdb_get_t get;
  vdb_scanner_t scanner;
#include "sample.inc"
}

int main(void) { return 0; }
