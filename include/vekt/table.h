/* The C table API: connections to a cluster, the clients through which requests are sent, and
 * the synchronous administration of tables and their column families.
 *
 * Results are 0 or an error number: positive errno values, -13 (the negated EACCES) when the
 * process may not act for the connection's user, the negated codes of a failed scan batch (-22,
 * -95, -27, -13 and -10000, under Scanners), and VDB_ANSWER_NO for the answer "no". A function
 * that takes a callback reports what fails before the work is queued through the callback, on the
 * calling thread, and returns 0; later callbacks run on the library's worker threads. Each handle
 * type has an hb_ twin of the same value. */
#ifndef VEKT_TABLE_H_
#define VEKT_TABLE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vekt/export.h"
#include "vekt/table_cell.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VDB_ANSWER_NO (-10001)

typedef void* vdb_connection_t;
typedef void* vdb_client_t;
typedef void* vdb_admin_t;
typedef void* vdb_columndesc;

typedef vdb_connection_t hb_connection_t;
typedef vdb_client_t hb_client_t;
typedef vdb_admin_t hb_admin_t;
typedef vdb_columndesc hb_columndesc;

/* err is 0, or 22 when the call named no handle; the handle is then NULL. */
typedef void (*hb_client_flush_cb)(int32_t err, hb_client_t client, void* extra);
typedef void (*hb_client_disconnection_cb)(int32_t err, hb_client_t client, void* extra);
typedef void (*hb_admin_disconnection_cb)(int32_t err, hb_admin_t admin, void* extra);

/* Connections. hosts is a list of ZIVU hosts "host[:port],...", or "default" (any case) or NULL
 * for the default cluster; dummy is ignored; user NULL acts as the process's user. 1: no cluster,
 * and *conn_ptr is NULL; 22: no such user, *conn_ptr untouched. */
VEKT_EXPORT int32_t vdb_connection_create(const char* hosts, const char* dummy,
                                          vdb_connection_t* conn_ptr, const char* user);
/* The cluster's file client, shared and not counted; 0 for NULL, and for a handle destroyed or of
 * another kind (not 22: the result is a value). */
VEKT_EXPORT uint64_t vdb_connection_get_client(vdb_connection_t connection);
/* After every client and admin of the connection has been destroyed. */
VEKT_EXPORT int32_t vdb_connection_destroy(vdb_connection_t connection);

VEKT_EXPORT int32_t hb_connection_create(const char* zk_quorum, const char* zk_root,
                                         hb_connection_t* connection_ptr);
VEKT_EXPORT int32_t hb_connection_create_as_user(const char* zk_quorum, const char* zk_root,
                                                 const char* user, hb_connection_t* connection_ptr);
VEKT_EXPORT int32_t hb_connection_destroy(hb_connection_t connection);

/* Clients. A flush calls back once every mutation sent before it has completed; a destroy once
 * every operation sent through the client has, after which the client is gone. Either may call
 * back before it returns. */
VEKT_EXPORT int32_t vdb_client_create(vdb_connection_t connection, vdb_client_t* client_ptr);
VEKT_EXPORT int32_t vdb_client_flush(vdb_client_t client, hb_client_flush_cb cb, void* extra);
VEKT_EXPORT int32_t vdb_client_destroy(vdb_client_t client, hb_client_disconnection_cb cb,
                                       void* extra);

VEKT_EXPORT int32_t hb_client_create(hb_connection_t connection, hb_client_t* client_ptr);
VEKT_EXPORT int32_t hb_client_flush(hb_client_t client, hb_client_flush_cb cb, void* extra);
VEKT_EXPORT int32_t hb_client_destroy(hb_client_t client, hb_client_disconnection_cb cb,
                                      void* extra);

/* Admins. The table calls run on the caller's thread as the connection's user. A table is named
 * by its name alone, a path or a name that the table mappings turn into one; the name space is
 * ignored. The destroy calls back on a worker thread, after which the admin is gone. */
VEKT_EXPORT int32_t vdb_admin_create(vdb_connection_t connection, vdb_admin_t* admin_ptr);
VEKT_EXPORT int32_t vdb_admin_destroy(vdb_admin_t admin, hb_admin_disconnection_cb cb,
                                      void* userContext);
/* 0 when the path names anything at all. */
VEKT_EXPORT int32_t vdb_admin_table_exists(const vdb_admin_t admin, const char* nameSpace,
                                           const char* tableName);
VEKT_EXPORT int32_t vdb_admin_table_delete(const vdb_admin_t admin, const char* nameSpace,
                                           const char* tableName);
/* Drops the table from the connection's cache of open tables. */
VEKT_EXPORT int32_t vdb_admin_table_expire(const vdb_admin_t admin, const char* nameSpace,
                                           const char* tableName);
/* Enabled is the client's own flag of an open table, never sent; a table starts enabled. */
VEKT_EXPORT int32_t vdb_admin_table_enabled(const vdb_admin_t admin, const char* nameSpace,
                                            const char* tableName);
VEKT_EXPORT int32_t vdb_admin_table_disable(const vdb_admin_t admin, const char* nameSpace,
                                            const char* tableName);
VEKT_EXPORT int32_t vdb_admin_table_enable(const vdb_admin_t admin, const char* nameSpace,
                                           const char* tableName);
VEKT_EXPORT int32_t vdb_admin_table_isolt(const vdb_admin_t admin, const char* nameSpace,
                                          const char* tableName);
/* An existing table is kept and given the families; a family that exists is skipped. A failing
 * family ends the call, the earlier ones kept. */
VEKT_EXPORT int32_t vdb_admin_table_create(const vdb_admin_t admin, const char* nameSpace,
                                           const char* tableName, const vdb_columndesc* families,
                                           size_t numFamilies);
VEKT_EXPORT int32_t vdb_admin_table_add_column_family(const vdb_admin_t admin,
                                                      const char* nameSpace, const char* tableName,
                                                      const vdb_columndesc family);
VEKT_EXPORT int32_t vdb_admin_table_modify_column_family(const vdb_admin_t admin,
                                                         const char* nameSpace,
                                                         const char* tableName,
                                                         const vdb_columndesc family);

VEKT_EXPORT int32_t hb_admin_create(hb_connection_t connection, hb_admin_t* admin_ptr);
VEKT_EXPORT int32_t hb_admin_destroy(hb_admin_t admin, hb_admin_disconnection_cb cb, void* extra);
VEKT_EXPORT int32_t hb_admin_table_exists(const hb_admin_t admin, const char* name_space,
                                          const char* table_name);
VEKT_EXPORT int32_t hb_admin_table_enabled(const hb_admin_t admin, const char* name_space,
                                           const char* table_name);
VEKT_EXPORT int32_t hb_admin_table_create(const hb_admin_t admin, const char* name_space,
                                          const char* table_name, const hb_columndesc families[],
                                          const size_t num_families);
VEKT_EXPORT int32_t hb_admin_table_add_column_family(const hb_admin_t admin, const char* name_space,
                                                     const char* table_name,
                                                     const hb_columndesc family);
VEKT_EXPORT int32_t hb_admin_table_modify_column_family(const hb_admin_t admin,
                                                        const char* name_space,
                                                        const char* table_name,
                                                        const hb_columndesc family);
VEKT_EXPORT int32_t hb_admin_table_disable(const hb_admin_t admin, const char* name_space,
                                           const char* table_name);
VEKT_EXPORT int32_t hb_admin_table_enable(const hb_admin_t admin, const char* name_space,
                                          const char* table_name);
VEKT_EXPORT int32_t hb_admin_table_delete(const hb_admin_t admin, const char* name_space,
                                          const char* table_name);

/* Column descriptors: a family's name, copied, and the attributes that were set, no others. A
 * name that holds a NUL byte is refused with 22, as it is by every call that takes a family. */
VEKT_EXPORT int32_t vdb_coldesc_create(const byte_t* family, const size_t family_len,
                                       vdb_columndesc* col_desc);
VEKT_EXPORT int32_t vdb_coldesc_destroy(vdb_columndesc c);
VEKT_EXPORT int32_t vdb_coldesc_set_maxversions(vdb_columndesc c, const int32_t max_versions);
VEKT_EXPORT int32_t vdb_coldesc_set_minversions(vdb_columndesc c, const int32_t min_versions);
VEKT_EXPORT int32_t vdb_coldesc_set_ttl(vdb_columndesc c, const int32_t ttl);
VEKT_EXPORT int32_t vdb_coldesc_set_inmemory(vdb_columndesc c, const int32_t in_memory);

VEKT_EXPORT int32_t hb_coldesc_create(const byte_t* family, const size_t family_len,
                                      hb_columndesc* col_desc);
VEKT_EXPORT int32_t hb_coldesc_destroy(hb_columndesc col_desc);
VEKT_EXPORT int32_t hb_coldesc_set_maxversions(hb_columndesc col_desc, const int32_t max_versions);
VEKT_EXPORT int32_t hb_coldesc_set_minversions(hb_columndesc col_desc, const int32_t min_versions);
VEKT_EXPORT int32_t hb_coldesc_set_ttl(hb_columndesc col_desc, const int32_t ttl);
VEKT_EXPORT int32_t hb_coldesc_set_inmemory(hb_columndesc col_desc, const int32_t inmemory);

/* Results: one row as a get, multiget or scan hands it over, read until vdb_result_destroy. The
 * key, names, version id, cell records and arrays handed out are the result's own, not copies,
 * valid until it is destroyed and no longer; every cell call makes new records. A result returned
 * for a mutation is the caller's to destroy as well. The key, table and name space of a get's,
 * multiget's or mutation's result are read through the request's own pointers: the caller keeps
 * those bytes alive while the result lives. One thread at a time per result. Bad
 * arguments give 22, a family name holding a NUL byte among them; a cell by family and qualifier
 * gives 2 for a family the table or the row lacks, or a qualifier the family lacks; a cell by
 * position gives 34 at or past the count. */
typedef void* vdb_result_t;
typedef vdb_result_t hb_result_t;

/* Operations: gets of one row or of several, mutations and scanners. Each callback runs once per
 * send, with the field of the handle that held it already cleared, so it may send the handle
 * again or destroy it; nothing of the library touches the handle after the callback returns. */
typedef void* vdb_get_t;
typedef void* vdb_multiget_t;
typedef void* vdb_mutation_t;
typedef void* vdb_scanner_t;

typedef vdb_get_t hb_get_t;
typedef vdb_multiget_t hb_multiget_t;
typedef vdb_mutation_t hb_mutation_t;
typedef vdb_scanner_t hb_scanner_t;

/* result is NULL on a failure. A row that is not stored, or that holds no cell the get asks for,
 * gives a result without cells. */
typedef void (*hb_get_cb)(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result,
                          void* extra);
/* results has one slot per row, in row order, and is NULL on a failure. A row that is not stored
 * gives a result without cells; a slot is NULL only for a row whose families could not be named.
 * The array is freed once the callback returns; the results in it are the caller's. */
typedef void (*hb_multiget_cb)(int32_t err, hb_client_t client, hb_multiget_t get,
                               hb_result_t* results, void* extra);
/* result is NULL on a failure. Otherwise it holds the new cells of an increment or append; a put
 * or delete gets one without cells, which carries the table's schema version and, for an
 * object-store put, the version id the index gave it. */
typedef void (*hb_mutation_cb)(int32_t err, hb_client_t client, hb_mutation_t mutation,
                               hb_result_t result, void* extra);
/* A batch of num_results rows; 0 rows with err 0 ends the scan. results lives until the callback
 * returns; the results in it are the caller's. */
typedef void (*hb_scanner_cb)(int32_t err, hb_scanner_t scanner, hb_result_t* results,
                              size_t num_results, void* extra);
typedef void (*hb_scanner_destroy_cb)(int32_t err, hb_scanner_t scanner, void* extra);

VEKT_EXPORT int32_t vdb_result_get_key(vdb_result_t result, const byte_t** rk, size_t* rk_len);
VEKT_EXPORT int32_t vdb_result_get_table(vdb_result_t result, const char** tableName,
                                         size_t* tableLen);
VEKT_EXPORT int32_t vdb_result_get_namespace(vdb_result_t result, const char** nameSpace,
                                             size_t* nameSpaceLen);
VEKT_EXPORT int32_t vdb_result_get_cell_count(vdb_result_t result, size_t* cellCount);
/* NULL and 0 for a row without an object-store version id. */
VEKT_EXPORT int32_t vdb_result_get_versionid(vdb_result_t result, const byte_t** ver,
                                             size_t* ver_len);
VEKT_EXPORT int32_t vdb_result_get_schemavn(vdb_result_t result, uint64_t* schemaVnp);
/* Neither length may be 0. *cell_ptr is NULL when the row has no such cell. */
VEKT_EXPORT int32_t vdb_result_get_cell(vdb_result_t result, const byte_t* family, size_t familyLen,
                                        const byte_t* qualifier, size_t qualLen,
                                        const hb_cell_t** cell_ptr);
/* Cells are counted over the families in the row's order. */
VEKT_EXPORT int32_t vdb_result_get_cell_at(vdb_result_t result, size_t index,
                                           const hb_cell_t** cell_ptr);
/* The same array on every call, its entries pointing at new records. On a failure at position i,
 * entries below i are filled, entry i is NULL and *numCells is i. */
VEKT_EXPORT int32_t vdb_result_get_cells(vdb_result_t result, const hb_cell_t*** cells_ptr,
                                         size_t* numCells);
VEKT_EXPORT int32_t vdb_result_destroy(vdb_result_t result);

VEKT_EXPORT int32_t hb_result_get_key(const hb_result_t result, const byte_t** key_ptr,
                                      size_t* key_length_ptr);
VEKT_EXPORT int32_t hb_result_get_table(const hb_result_t result, const char** table_ptr,
                                        size_t* table_length_ptr);
VEKT_EXPORT int32_t hb_result_get_namespace(const hb_result_t result, const char** namespace_ptr,
                                            size_t* namespace_length_ptr);
VEKT_EXPORT int32_t hb_result_get_cell_count(const hb_result_t result, size_t* cell_count_ptr);
VEKT_EXPORT int32_t hb_result_get_cell(const hb_result_t result, const byte_t* family,
                                       size_t family_len, const byte_t* qualifier,
                                       size_t qualifier_len, const hb_cell_t** cell_ptr);
VEKT_EXPORT int32_t hb_result_get_cell_at(const hb_result_t result, size_t index,
                                          const hb_cell_t** cell_ptr);
VEKT_EXPORT int32_t hb_result_get_cells(const hb_result_t result, const hb_cell_t*** cells_ptr,
                                        size_t* num_cells_ptr);
VEKT_EXPORT int32_t hb_result_destroy(hb_result_t result);

/* Requests. Every function checks its handle first, then its other arguments in order, a pointer
 * before its length; a refused argument gives 22 and changes nothing. A family name, given by
 * pointer and length or in a cell record, must not hold a NUL byte. The keys, names, families,
 * qualifiers, values and filter texts given to a request are the caller's, held by pointer until
 * the request is destroyed or the same setter replaces them, and for the whole of a send; the
 * results of a request name its key, table and name space by those pointers. The name space is
 * recorded and handed to results; it never selects the table.
 *
 * A send returns 22 only for a NULL callback. Otherwise it returns 0 and calls back exactly once:
 * at once, on the calling thread, for a failure found before the request is queued (105 when the
 * client's queue is full), else later on a worker thread. The request is not touched after its
 * callback returns, so the callback may send it again or destroy it. A send made while an earlier
 * one of the same request is still in flight is refused through its callback with 22, and the one
 * in flight goes on undisturbed. A request is not changed or destroyed while it is in flight; a
 * mutation's destroy is refused with 22 until its callback is called. */
/* Puts, deletes, increments and appends are mutations. */
typedef vdb_mutation_t vdb_put_t;
typedef vdb_mutation_t vdb_delete_t;
typedef vdb_mutation_t vdb_increment_t;
typedef vdb_mutation_t vdb_append_t;

typedef vdb_put_t hb_put_t;
typedef vdb_delete_t hb_delete_t;
typedef vdb_increment_t hb_increment_t;
typedef vdb_append_t hb_append_t;

typedef enum {
  DURABILITY_USE_DEFAULT = 0,
  DURABILITY_SKIP_WAL = 1,
  DURABILITY_ASYNC_WAL = 2,
  DURABILITY_SYNC_WAL = 3,
  DURABILITY_FSYNC_WAL = 4
} hb_durability_t;

/* Gets of one row. A new get reads one version of every column of the row, at any time. Time
 * ranges are [min_ts, max_ts); a timestamp reads exactly the versions stamped with it. A filter
 * that does not compile leaves the get without one. */
VEKT_EXPORT int32_t vdb_get_create(const byte_t* rk, size_t rk_len, vdb_get_t* get_ptr);
VEKT_EXPORT int32_t vdb_get_send(vdb_client_t client, vdb_get_t get, hb_get_cb cb,
                                 void* userContext);
VEKT_EXPORT int32_t vdb_get_set_table(vdb_get_t get, const char* tableName, size_t tableLen);
VEKT_EXPORT int32_t vdb_get_set_namespace(vdb_get_t get, const char* nameSpace,
                                          size_t nameSpaceLen);
VEKT_EXPORT int32_t vdb_get_destroy(vdb_get_t get);
VEKT_EXPORT int32_t vdb_get_set_row(vdb_get_t get, const uint8_t* rowKey, size_t rowKeyLen);
/* A family is asked for once, a qualifier once in its family; NULL or an empty qualifier asks
 * for the family alone. */
VEKT_EXPORT int32_t vdb_get_add_column(vdb_get_t get, const char* family, size_t familyLen,
                                       const uint8_t* qualifier, size_t qualLen);
VEKT_EXPORT int32_t vdb_get_set_filter(vdb_get_t get, const byte_t* filter, int32_t filterLen);
VEKT_EXPORT int32_t vdb_get_set_num_versions(vdb_get_t get, int32_t numVersions);
VEKT_EXPORT int32_t vdb_get_set_timestamp(vdb_get_t get, int64_t ts);
VEKT_EXPORT int32_t vdb_get_set_timerange(vdb_get_t get, int64_t min_ts, int64_t max_ts);

VEKT_EXPORT int32_t hb_get_create(const byte_t* rk, size_t rk_len, hb_get_t* get_ptr);
VEKT_EXPORT int32_t hb_get_send(hb_client_t client, hb_get_t get, hb_get_cb cb, void* extra);
VEKT_EXPORT int32_t hb_get_set_table(hb_get_t get, const char* table, size_t table_len);
VEKT_EXPORT int32_t hb_get_set_namespace(hb_get_t get, const char* name_space,
                                         size_t name_space_len);
VEKT_EXPORT int32_t hb_get_destroy(hb_get_t get);
VEKT_EXPORT int32_t hb_get_set_row(hb_get_t get, const byte_t* rowkey, size_t rowkey_len);
VEKT_EXPORT int32_t hb_get_add_column(hb_get_t get, const byte_t* family, size_t family_len,
                                      const byte_t* qualifier, size_t qualifier_len);
VEKT_EXPORT int32_t hb_get_set_filter(hb_get_t get, const byte_t* filter, int32_t filter_len);
VEKT_EXPORT int32_t hb_get_set_num_versions(hb_get_t get, int32_t num_versions);
VEKT_EXPORT int32_t hb_get_set_timestamp(hb_get_t get, int64_t ts);
VEKT_EXPORT int32_t hb_get_set_timerange(hb_get_t get, int64_t min_ts, int64_t max_ts);

/* Gets of several rows of one table, read with one request. Rows are numbered from 0 in the order
 * of rks; the two arrays are read during the call only. Each row has the settings of a get of its
 * own; the table and name space are set on every row. A send of no rows is refused with 22. */
VEKT_EXPORT int32_t vdb_multiget_create(const byte_t** rks, const size_t* rk_lens,
                                        uint32_t batch_size, vdb_multiget_t* get_ptr);
/* The number of rows; 0 for NULL, and for a handle destroyed or of another kind (not 22: the
 * result is a count). */
VEKT_EXPORT int32_t vdb_multiget_get_batch_size(vdb_multiget_t get);
VEKT_EXPORT int32_t vdb_multiget_send(vdb_client_t client, vdb_multiget_t get, hb_multiget_cb cb,
                                      void* userContext);
VEKT_EXPORT int32_t vdb_multiget_set_table(vdb_multiget_t get, const char* tableName,
                                           size_t tableLen);
VEKT_EXPORT int32_t vdb_multiget_set_namespace(vdb_multiget_t get, const char* nameSpace,
                                               size_t nameSpaceLen);
VEKT_EXPORT int32_t vdb_multiget_destroy(vdb_multiget_t get);
VEKT_EXPORT int32_t vdb_multiget_set_row(vdb_multiget_t get, uint32_t index, const uint8_t* rowKey,
                                         size_t rowKeyLen);
VEKT_EXPORT int32_t vdb_multiget_add_column(vdb_multiget_t get, uint32_t index, const char* family,
                                            size_t familyLen, const uint8_t* qualifier,
                                            size_t qualLen);
VEKT_EXPORT int32_t vdb_multiget_set_filter(vdb_multiget_t get, uint32_t index,
                                            const byte_t* filter, int32_t filterLen);
VEKT_EXPORT int32_t vdb_multiget_set_num_versions(vdb_multiget_t get, uint32_t index,
                                                  int32_t numVersions);
VEKT_EXPORT int32_t vdb_multiget_set_timestamp(vdb_multiget_t get, uint32_t index, int64_t ts);
VEKT_EXPORT int32_t vdb_multiget_set_timerange(vdb_multiget_t get, uint32_t index, int64_t min_ts,
                                               int64_t max_ts);

VEKT_EXPORT int32_t hb_multiget_create(const byte_t** rks, const size_t* rk_lens,
                                       uint32_t batch_size, hb_multiget_t* get_ptr);
VEKT_EXPORT int32_t hb_multiget_send(hb_client_t client, hb_multiget_t get, hb_multiget_cb cb,
                                     void* extra);
VEKT_EXPORT int32_t hb_multiget_set_table(hb_multiget_t get, const char* table, size_t table_len);
VEKT_EXPORT int32_t hb_multiget_set_namespace(hb_multiget_t get, const char* name_space,
                                              size_t name_space_len);
VEKT_EXPORT int32_t hb_multiget_destroy(hb_multiget_t get);
VEKT_EXPORT int32_t hb_multiget_set_row(hb_multiget_t get, uint32_t index, const byte_t* rowkey,
                                        size_t rowkey_len);
VEKT_EXPORT int32_t hb_multiget_add_column(hb_multiget_t get, uint32_t index, const byte_t* family,
                                           size_t family_len, const byte_t* qualifier,
                                           size_t qualifier_len);
VEKT_EXPORT int32_t hb_multiget_set_filter(hb_multiget_t get, uint32_t index, const byte_t* filter,
                                           int32_t filter_len);
VEKT_EXPORT int32_t hb_multiget_set_num_versions(hb_multiget_t get, uint32_t index,
                                                 int32_t num_versions);
VEKT_EXPORT int32_t hb_multiget_set_timestamp(hb_multiget_t get, uint32_t index, int64_t ts);
VEKT_EXPORT int32_t hb_multiget_set_timerange(hb_multiget_t get, uint32_t index, int64_t min_ts,
                                              int64_t max_ts);

/* Mutations of one row: puts, deletes, increments and appends, each a mutation handle. Cells are
 * never merged: the same column added twice is two cells. A put's column without a timestamp is
 * the latest version. A delete holds deletes of versions up to a time (vdb_delete_add_column; no
 * qualifier deletes the whole family) or of exact versions, never both; without columns it
 * deletes the row. The cell functions take a request of their own kind only: 22 for another.
 * Only puts and deletes can be made unbufferable, which flushes them as they are applied. */
VEKT_EXPORT int32_t vdb_put_create(const byte_t* rk, size_t rkLen, vdb_put_t* put);
VEKT_EXPORT int32_t vdb_delete_create(const byte_t* rk, size_t rkLen, vdb_delete_t* del);
VEKT_EXPORT int32_t vdb_increment_create(const byte_t* rk, size_t rkLen, vdb_increment_t* inc);
VEKT_EXPORT int32_t vdb_append_create(const byte_t* rk, size_t rkLen, vdb_append_t* append);
VEKT_EXPORT int32_t vdb_mutation_send(vdb_client_t client, vdb_mutation_t mutation,
                                      hb_mutation_cb cb, void* userContext);
VEKT_EXPORT int32_t vdb_mutation_destroy(vdb_mutation_t mutation);
VEKT_EXPORT int32_t vdb_mutation_set_table(vdb_mutation_t mutation, const char* table, size_t tLen);
VEKT_EXPORT int32_t vdb_mutation_set_namespace(vdb_mutation_t mutation, const char* ns,
                                               size_t nsLen);
VEKT_EXPORT int32_t vdb_mutation_set_row(vdb_mutation_t mutation, const byte_t* rk, size_t rkLen);
VEKT_EXPORT int32_t vdb_mutation_set_bufferable(vdb_mutation_t mutation, bool bufferable);
/* Not supported: 95 always. */
VEKT_EXPORT int32_t vdb_mutation_set_durability(vdb_mutation_t mutation, bool durability);
VEKT_EXPORT int32_t vdb_put_add_column(vdb_put_t put, const char* family, size_t familyLen,
                                       const byte_t* qualifier, size_t qualLen, const byte_t* value,
                                       size_t valLen);
VEKT_EXPORT int32_t vdb_put_add_ts_column(vdb_put_t put, const byte_t* family, size_t familyLen,
                                          const byte_t* qualifier, size_t qualLen,
                                          const byte_t* value, size_t valLen, int64_t timestamp);
/* A delete of all versions of the column, carried by the put. */
VEKT_EXPORT int32_t vdb_put_add_delete_column(vdb_put_t put, const byte_t* family, size_t familyLen,
                                              const byte_t* qualifier, size_t qualLen,
                                              int64_t timestamp);
VEKT_EXPORT int32_t vdb_put_add_cell(vdb_put_t put, const hb_cell_t* cell);
VEKT_EXPORT int32_t vdb_delete_add_column(vdb_delete_t del, const byte_t* family, size_t familyLen,
                                          const byte_t* qualifier, size_t qualLen,
                                          int64_t timestamp);
VEKT_EXPORT int32_t vdb_delete_add_column_exact(vdb_delete_t del, const byte_t* family,
                                                size_t familyLen, const byte_t* qualifier,
                                                size_t qualLen, int64_t timestamp);
/* The time of a whole-row delete; an increment has none and is left as it was. */
VEKT_EXPORT int32_t vdb_delete_set_timestamp(vdb_delete_t del, int64_t timestamp);
VEKT_EXPORT int32_t vdb_delete_set_minsnapid(vdb_delete_t del, uint64_t minSnapId);
/* The cell's value is not read; amt is added to the counter, 8 bytes. */
VEKT_EXPORT int32_t vdb_increment_add_column(vdb_increment_t inc, const hb_cell_t* cell,
                                             int64_t amt);
VEKT_EXPORT int32_t vdb_append_add_column(vdb_append_t append, const hb_cell_t* cell);

VEKT_EXPORT int32_t hb_put_create(const byte_t* rowkey, size_t rowkey_len, hb_put_t* put_ptr);
VEKT_EXPORT int32_t hb_delete_create(const byte_t* rowkey, size_t rowkey_len,
                                     hb_delete_t* delete_ptr);
VEKT_EXPORT int32_t hb_increment_create(const byte_t* rowkey, size_t rowkey_len,
                                        hb_increment_t* increment_ptr);
VEKT_EXPORT int32_t hb_append_create(const byte_t* rowkey, size_t rowkey_len,
                                     hb_append_t* append_ptr);
VEKT_EXPORT int32_t hb_mutation_send(hb_client_t client, hb_mutation_t mutation, hb_mutation_cb cb,
                                     void* extra);
VEKT_EXPORT int32_t hb_mutation_destroy(hb_mutation_t mutation);
VEKT_EXPORT int32_t hb_mutation_set_namespace(hb_mutation_t mutation, const char* name_space,
                                              size_t name_space_len);
VEKT_EXPORT int32_t hb_mutation_set_table(hb_mutation_t mutation, const char* table,
                                          size_t table_len);
VEKT_EXPORT int32_t hb_mutation_set_bufferable(hb_mutation_t mutation, const bool bufferable);
VEKT_EXPORT int32_t hb_mutation_set_row(hb_mutation_t mutation, const byte_t* rowkey,
                                        size_t rowkey_len);
VEKT_EXPORT int32_t hb_mutation_set_durability(hb_mutation_t mutation,
                                               const hb_durability_t durability);
VEKT_EXPORT int32_t hb_put_add_cell(hb_put_t put, const hb_cell_t* cell);
VEKT_EXPORT int32_t hb_put_add_column(hb_put_t put, const byte_t* family, size_t family_len,
                                      const byte_t* qualifier, size_t qualifier_len,
                                      const byte_t* value, size_t value_len);
VEKT_EXPORT int32_t hb_put_add_ts_column(hb_put_t put, const byte_t* family, size_t family_len,
                                         const byte_t* qualifier, size_t qualifier_len,
                                         const byte_t* value, size_t value_len, int64_t ts);
VEKT_EXPORT int32_t hb_delete_add_column(hb_delete_t del, const byte_t* family, size_t family_len,
                                         const byte_t* qualifier, size_t qualifier_len,
                                         int64_t timestamp);
VEKT_EXPORT int32_t hb_delete_add_column_exact(hb_delete_t del, const byte_t* family,
                                               size_t family_len, const byte_t* qualifier,
                                               size_t qualifier_len, int64_t timestamp);
VEKT_EXPORT int32_t hb_delete_set_timestamp(hb_delete_t del, int64_t timestamp);
VEKT_EXPORT int32_t hb_increment_add_column(hb_increment_t incr, const hb_cell_t* cell,
                                            int64_t amount);
VEKT_EXPORT int32_t hb_append_add_column(hb_append_t append, const hb_cell_t* cell);

/* Scanners read the rows of one table in key order, in batches of at most the smaller of the
 * maximum rows (32768 unless set) and 100. The settings are made before the first batch request
 * and refused with 22 after it; a first request that fails leaves them open. A batch is asked for
 * after the callback of the one before (also from within it). set_next_row, on a started scanner,
 * moves the scan on to a row, copied. A destroy calls back, when cb is given, on a library thread
 * once the scanner is gone; no request is made on it afterwards, nor while a batch is pending. A
 * failed batch is a positive errno value or a negated code: -22 for a scan request that a tablet
 * server refused as invalid, -95 for a table in bulk-load mode, -27 for a row too large for one
 * reply, -13 for a user who may not read the table. A failure the scanner cannot attribute to an
 * errno is -10000. */
VEKT_EXPORT int32_t vdb_scanner_create(vdb_client_t client, vdb_scanner_t* scanner_ptr);
VEKT_EXPORT int32_t vdb_scanner_next(vdb_scanner_t scanner, hb_scanner_cb cb, void* userContext);
VEKT_EXPORT int32_t vdb_scanner_set_next_row(vdb_scanner_t scanner, const byte_t* nextRow,
                                             size_t nextRowLen);
VEKT_EXPORT int32_t vdb_scanner_destroy(vdb_scanner_t scanner, hb_scanner_destroy_cb cb,
                                        void* userContext);
VEKT_EXPORT int32_t vdb_scanner_set_table(vdb_scanner_t scanner, const char* table,
                                          size_t tableLen);
VEKT_EXPORT int32_t vdb_scanner_set_namespace(vdb_scanner_t scanner, const char* nameSpace,
                                              size_t nameSpaceLen);
VEKT_EXPORT int32_t vdb_scanner_set_start_row(vdb_scanner_t scanner, const byte_t* startRow,
                                              size_t startRowLen);
VEKT_EXPORT int32_t vdb_scanner_set_end_row(vdb_scanner_t scanner, const byte_t* stopRow,
                                            size_t stopRowLen);
VEKT_EXPORT int32_t vdb_scanner_set_num_versions(vdb_scanner_t scanner, uint32_t numVersions);
VEKT_EXPORT int32_t vdb_scanner_set_num_max_rows(vdb_scanner_t scanner, uint32_t maxRows);
/* A filter that does not compile also drops the one set before. */
VEKT_EXPORT int32_t vdb_scanner_set_filter(vdb_scanner_t scanner, const byte_t* filter,
                                           int32_t filterLen);
VEKT_EXPORT int32_t vdb_scanner_set_timestamp(vdb_scanner_t scanner, int64_t ts);
VEKT_EXPORT int32_t vdb_scanner_set_timerange(vdb_scanner_t scanner, int64_t min_ts,
                                              int64_t max_ts);
VEKT_EXPORT int32_t vdb_scanner_add_column(vdb_scanner_t scanner, const byte_t* family,
                                           size_t familyLen, const byte_t* qualifier,
                                           size_t qualLen);

VEKT_EXPORT int32_t hb_scanner_create(hb_client_t client, hb_scanner_t* scanner_ptr);
VEKT_EXPORT int32_t hb_scanner_next(hb_scanner_t scanner, hb_scanner_cb cb, void* extra);
VEKT_EXPORT int32_t hb_scanner_destroy(hb_scanner_t scanner, hb_scanner_destroy_cb cb, void* extra);
VEKT_EXPORT int32_t hb_scanner_set_table(hb_scanner_t scanner, const char* table,
                                         size_t table_length);
VEKT_EXPORT int32_t hb_scanner_set_namespace(hb_scanner_t scanner, const char* name_space,
                                             size_t name_space_length);
VEKT_EXPORT int32_t hb_scanner_set_start_row(hb_scanner_t scanner, const byte_t* start_row,
                                             size_t start_row_length);
VEKT_EXPORT int32_t hb_scanner_set_end_row(hb_scanner_t scanner, const byte_t* end_row,
                                           size_t end_row_length);
/* num_versions is widened with its sign: -1 asks for 4294967295 versions. */
VEKT_EXPORT int32_t hb_scanner_set_num_versions(hb_scanner_t scanner, int8_t num_versions);
/* The low 32 bits of cache_size are the maximum. */
VEKT_EXPORT int32_t hb_scanner_set_num_max_rows(hb_scanner_t scanner, size_t cache_size);
VEKT_EXPORT int32_t hb_scanner_set_filter(hb_scanner_t scanner, const byte_t* filter,
                                          int32_t filter_len);
VEKT_EXPORT int32_t hb_scanner_add_column(hb_scanner_t scanner, const byte_t* family,
                                          size_t family_len, const byte_t* qualifier,
                                          size_t qualifier_len);
VEKT_EXPORT int32_t hb_scanner_set_timestamp(hb_scanner_t scanner, int64_t ts);
VEKT_EXPORT int32_t hb_scanner_set_timerange(hb_scanner_t scanner, int64_t min_ts, int64_t max_ts);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_TABLE_H_ */
