/* The C table API: connections to a cluster, the clients through which requests are sent, and
 * the synchronous administration of tables and their column families.
 *
 * Results are 0 or an error number: positive errno values, -13 (the negated EACCES) when the
 * process may not act for the connection's user, and VDB_ANSWER_NO for the answer "no". A function
 * that takes a callback reports what fails before the work is queued through the callback, on the
 * calling thread, and returns 0; later callbacks run on the library's worker threads. Each handle
 * type has an hb_ twin of the same value. */
#ifndef VEKT_TABLE_H_
#define VEKT_TABLE_H_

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
/* The cluster's file client, shared and not counted; 0 for NULL. */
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

/* Column descriptors: a family's name, copied, and the attributes that were set, no others. */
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
 * for a mutation is the caller's to destroy as well. One thread at a time per result. Bad
 * arguments give 22; a cell by family and qualifier gives 2 for a family the table or the row
 * lacks, or a qualifier the family lacks; a cell by position gives 34 at or past the count. */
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

/* result is NULL on a failure and for a row that was not found. */
typedef void (*hb_get_cb)(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result,
                          void* extra);
/* results has one slot per row, NULL for a row not found, and is NULL on a failure. The array
 * is freed once the callback returns; the results in it are the caller's. */
typedef void (*hb_multiget_cb)(int32_t err, hb_client_t client, hb_multiget_t get,
                               hb_result_t* results, void* extra);
/* result holds the new cells of an increment or append, and is NULL otherwise. */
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

#ifdef __cplusplus
}
#endif

#endif /* VEKT_TABLE_H_ */
