/* Makes a table, puts rows into it, reads one back, scans them, increments a counter and deletes a
 * row. Every request is asynchronous: this program waits for each callback before going on. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vekt/table.h>

static const char kTable[] = "/demo_table";
static const char kFamily[] = "cf";

/* One callback awaited at a time. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* Set by finish and consumed by await, both under the lock. There is room for one outcome only, so
   a second request must not be sent before the first has been awaited. */
static int done, status;

static void check(int err, const char* what) {
  if (err == 0) return;
  fprintf(stderr, "%s: error %d\n", what, err);
  exit(1);
}

/* Every callback ends with this call, since main may go on as soon as done is set. If it runs
   before await is entered, done stays 1 and await returns without sleeping, so no wake-up is lost. */
static void finish(int err) {
  pthread_mutex_lock(&lock);
  status = err;
  done = 1;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
}

static int await(void) {
  pthread_mutex_lock(&lock);
  while (!done) pthread_cond_wait(&changed, &lock);
  /* Cleared for the next request; otherwise the next await would return at once with this
     request's status. */
  done = 0;
  pthread_mutex_unlock(&lock);
  /* Read outside the lock, which relies on no other request being under way at this point. */
  return status;
}

/* The cell's parts are printed by their lengths, as they need not end in a zero byte; the
   precision of %.*s must be an int, hence the casts. */
static void print_cell(const hb_cell_t* cell) {
  printf("  %.*s/%.*s/%.*s = ", (int)cell->row_len, (const char*)cell->row, (int)cell->family_len,
         (const char*)cell->family, (int)cell->qualifier_len, (const char*)cell->qualifier);
  if (cell->value_len == 8 && strncmp((const char*)cell->qualifier, "visits", 6) == 0) {
    int64_t n;
    /* Copied rather than cast, because the value's bytes need not be aligned for an int64_t. */
    memcpy(&n, cell->value, 8);
    printf("%lld\n", (long long)n);
  } else {
    printf("%.*s\n", (int)cell->value_len, (const char*)cell->value);
  }
}

/* Takes over the result: the cells are printed first, then it is destroyed, so the caller must not
   use it afterwards. */
static void print_result(hb_result_t result) {
  const hb_cell_t** cells;
  size_t count;
  check(vdb_result_get_cells(result, &cells, &count), "cells");
  for (size_t i = 0; i < count; i++) print_cell(cells[i]);
  vdb_result_destroy(result);
}

/* Shared by puts, the increment and the delete. It destroys the mutation, so the sender must not
   touch it once it is sent; a result is printed only if one came. */
static void mutated(int32_t err, hb_client_t client, hb_mutation_t mutation, hb_result_t result,
                    void* extra) {
  (void)client;
  (void)extra;
  if (result != NULL) print_result(result);
  vdb_mutation_destroy(mutation);
  finish(err);
}

/* Leaves the get alone, unlike mutated with its mutation: main destroys it after the wait. */
static void got(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result, void* extra) {
  (void)client;
  (void)get;
  (void)extra;
  if (err == 0 && result != NULL) {
    printf("Got:\n");
    print_result(result);
  } else if (err == 0) {
    printf("Got nothing\n");
  }
  finish(err);
}

/* Number of results in the last batch. It is written before finish and read after await, so the
   lock orders the two accesses. */
static size_t scanned;

static void batch(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t count,
                  void* extra) {
  (void)scanner;
  (void)extra;
  for (size_t i = 0; i < count; i++) print_result(results[i]);
  scanned = count;
  finish(err);
}

static void scanner_gone(int32_t err, hb_scanner_t scanner, void* extra) {
  (void)scanner;
  (void)extra;
  finish(err);
}

/* Serves vdb_client_destroy as well as vdb_client_flush. */
static void flushed(int32_t err, hb_client_t client, void* extra) {
  (void)client;
  (void)extra;
  finish(err);
}

static void admin_gone(int32_t err, hb_admin_t admin, void* extra) {
  (void)admin;
  (void)extra;
  finish(err);
}

/* Returns only after the callback, so row and name need to stay valid no longer than this call. */
static void put_row(vdb_client_t client, const char* row, const char* name) {
  vdb_put_t put;
  check(vdb_put_create((const byte_t*)row, strlen(row), &put), "put");
  check(vdb_mutation_set_table(put, kTable, strlen(kTable)), "put table");
  check(vdb_put_add_column(put, kFamily, strlen(kFamily), (const byte_t*)"name", 4,
                           (const byte_t*)name, strlen(name)),
        "put column");
  check(vdb_mutation_send(client, put, mutated, NULL), "send put");
  check(await(), "put");
}

int main(void) {
  vdb_connection_t conn;
  vdb_admin_t admin;
  vdb_client_t client;
  vdb_columndesc family;
  check(vdb_connection_create(NULL, NULL, &conn, NULL), "connect");
  check(vdb_admin_create(conn, &admin), "admin");
  check(vdb_coldesc_create((const byte_t*)kFamily, strlen(kFamily), &family), "family");
  check(vdb_admin_table_create(admin, NULL, kTable, &family, 1), "create the table");
  check(vdb_coldesc_destroy(family), "family");
  check(vdb_client_create(conn, &client), "client");

  put_row(client, "row1", "alpha");
  put_row(client, "row2", "beta");
  put_row(client, "row3", "gamma");
  check(vdb_client_flush(client, flushed, NULL), "flush");
  check(await(), "flush");

  vdb_get_t get;
  check(vdb_get_create((const byte_t*)"row2", 4, &get), "get");
  check(vdb_get_set_table(get, kTable, strlen(kTable)), "get table");
  check(vdb_get_send(client, get, got, NULL), "send get");
  check(await(), "get");
  check(vdb_get_destroy(get), "get");

  vdb_increment_t inc;
  hb_cell_t counter;
  /* Zeroed so that the fields not set below, such as the row and the value, hold null and 0
     instead of garbage. */
  memset(&counter, 0, sizeof(counter));
  counter.family = (byte_t*)kFamily;
  counter.family_len = strlen(kFamily);
  counter.qualifier = (byte_t*)"visits";
  counter.qualifier_len = 6;
  check(vdb_increment_create((const byte_t*)"row1", 4, &inc), "increment");
  check(vdb_mutation_set_table(inc, kTable, strlen(kTable)), "increment table");
  /* 5 is the amount to add, not the new value. */
  check(vdb_increment_add_column(inc, &counter, 5), "increment column");
  printf("Incremented:\n");
  check(vdb_mutation_send(client, inc, mutated, NULL), "send increment");
  check(await(), "increment");

  /* No column is named, so the request covers the whole of row3. */
  vdb_delete_t del;
  check(vdb_delete_create((const byte_t*)"row3", 4, &del), "delete");
  check(vdb_mutation_set_table(del, kTable, strlen(kTable)), "delete table");
  check(vdb_mutation_send(client, del, mutated, NULL), "send delete");
  check(await(), "delete");
  check(vdb_client_flush(client, flushed, NULL), "flush");
  check(await(), "flush");

  vdb_scanner_t scanner;
  check(vdb_scanner_create(client, &scanner), "scanner");
  check(vdb_scanner_set_table(scanner, kTable, strlen(kTable)), "scanner table");
  printf("Scanned:\n");
  /* Each pass asks for one batch and waits for it; an empty batch ends the scan. The test comes
     last because scanned says nothing about this scan until the first batch has arrived. */
  do {
    check(vdb_scanner_next(scanner, batch, NULL), "next");
    check(await(), "scan");
  } while (scanned != 0);
  /* Things are taken down in the reverse of the order they were made: scanner, client, admin,
     connection. The first three finish through a callback, so each is awaited before what it was
     made from goes away. */
  check(vdb_scanner_destroy(scanner, scanner_gone, NULL), "scanner");
  check(await(), "scanner");

  check(vdb_client_destroy(client, flushed, NULL), "client");
  check(await(), "client");
  check(vdb_admin_destroy(admin, admin_gone, NULL), "admin");
  check(await(), "admin");
  check(vdb_connection_destroy(conn), "disconnect");
  return 0;
}
