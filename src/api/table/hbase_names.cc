// The second names of the connection, client, admin, column descriptor and replication functions.
// Each passes its arguments on unchanged, but for the two connection creates.
#include <cstddef>

#include "vekt/table.h"
#include "vekt/table_replication.h"

// Opens a connection without naming a user. It can't be written with VDB_FORWARD as a twin of the
// same arguments, because vdb_connection_create takes a fourth one, the user, which has to be
// supplied here. The arguments aren't tested at this level: a null quorum, root or
// `connection_ptr` reaches the twin as it is, and the twin's error number comes back unchanged.
int32_t hb_connection_create(const char* zk_quorum, const char* zk_root,
                             hb_connection_t* connection_ptr) {
  // The null in the last place is the user. hb_connection_create_as_user called with a null user
  // makes exactly this call, so the two entry points can't differ in that case.
  return vdb_connection_create(zk_quorum, zk_root, connection_ptr, nullptr);
}

// Opens a connection for a named user. The two functions order their arguments differently: here
// the user is third and the result pointer last, while vdb_connection_create wants the result
// pointer third and the user last. A plain forward in the order received would not match the
// twin's parameters, which is why this one is written out by hand. Keep the order of this
// signature when changing the body, since callers pass the arguments by position.
int32_t hb_connection_create_as_user(const char* zk_quorum, const char* zk_root, const char* user,
                                     hb_connection_t* connection_ptr) {
  // `connection_ptr` and `user` change places here. `user` is passed on untested, and a null one
  // is the same request as hb_connection_create.
  return vdb_connection_create(zk_quorum, zk_root, connection_ptr, user);
}

// The rest, each a function of the same arguments as its twin.
#define VDB_FORWARD(name, twin, params, args) \
  int32_t name params { return twin args; }

// `params` and `args` each carry their own parentheses, so the commas inside them don't split the
// macro's arguments. This line becomes int32_t hb_connection_destroy(hb_connection_t c) { return
// vdb_connection_destroy(c); }. A forward adds no test, guard or trace of its own, so refusals and
// error numbers are the twin's. Some entries convert an argument: several families are recast from
// bytes to char, and hb_scanner_set_num_max_rows turns 4294967301 rows into 5. Twin names can't be
// derived by swapping the prefix: hb_repl_desc_set_replica goes to vdb_repl_set_dst, so look the
// pair up here before changing either.
VDB_FORWARD(hb_connection_destroy, vdb_connection_destroy, (hb_connection_t c), (c))
VDB_FORWARD(hb_client_create, vdb_client_create, (hb_connection_t c, hb_client_t* p), (c, p))
VDB_FORWARD(hb_client_flush, vdb_client_flush, (hb_client_t c, hb_client_flush_cb cb, void* x),
            (c, cb, x))
VDB_FORWARD(hb_client_destroy, vdb_client_destroy,
            (hb_client_t c, hb_client_disconnection_cb cb, void* x), (c, cb, x))
VDB_FORWARD(hb_admin_create, vdb_admin_create, (hb_connection_t c, hb_admin_t* p), (c, p))
VDB_FORWARD(hb_admin_destroy, vdb_admin_destroy,
            (hb_admin_t a, hb_admin_disconnection_cb cb, void* x), (a, cb, x))
VDB_FORWARD(hb_admin_table_exists, vdb_admin_table_exists,
            (const hb_admin_t a, const char* n, const char* t), (a, n, t))
VDB_FORWARD(hb_admin_table_enabled, vdb_admin_table_enabled,
            (const hb_admin_t a, const char* n, const char* t), (a, n, t))
VDB_FORWARD(hb_admin_table_disable, vdb_admin_table_disable,
            (const hb_admin_t a, const char* n, const char* t), (a, n, t))
VDB_FORWARD(hb_admin_table_enable, vdb_admin_table_enable,
            (const hb_admin_t a, const char* n, const char* t), (a, n, t))
VDB_FORWARD(hb_admin_table_delete, vdb_admin_table_delete,
            (const hb_admin_t a, const char* n, const char* t), (a, n, t))
VDB_FORWARD(hb_admin_table_create, vdb_admin_table_create,
            (const hb_admin_t a, const char* n, const char* t, const hb_columndesc f[],
             const size_t count),
            (a, n, t, f, count))
VDB_FORWARD(hb_admin_table_add_column_family, vdb_admin_table_add_column_family,
            (const hb_admin_t a, const char* n, const char* t, const hb_columndesc f), (a, n, t, f))
VDB_FORWARD(hb_admin_table_modify_column_family, vdb_admin_table_modify_column_family,
            (const hb_admin_t a, const char* n, const char* t, const hb_columndesc f), (a, n, t, f))
VDB_FORWARD(hb_coldesc_create, vdb_coldesc_create,
            (const byte_t* f, const size_t length, hb_columndesc* p), (f, length, p))
VDB_FORWARD(hb_coldesc_destroy, vdb_coldesc_destroy, (hb_columndesc c), (c))
VDB_FORWARD(hb_coldesc_set_maxversions, vdb_coldesc_set_maxversions,
            (hb_columndesc c, const int32_t v), (c, v))
VDB_FORWARD(hb_coldesc_set_minversions, vdb_coldesc_set_minversions,
            (hb_columndesc c, const int32_t v), (c, v))
VDB_FORWARD(hb_coldesc_set_ttl, vdb_coldesc_set_ttl, (hb_columndesc c, const int32_t v), (c, v))
VDB_FORWARD(hb_coldesc_set_inmemory, vdb_coldesc_set_inmemory, (hb_columndesc c, const int32_t v),
            (c, v))

VDB_FORWARD(hb_result_get_key, vdb_result_get_key,
            (const hb_result_t r, const byte_t** key_ptr, size_t* key_length_ptr),
            (r, key_ptr, key_length_ptr))
VDB_FORWARD(hb_result_get_table, vdb_result_get_table,
            (const hb_result_t r, const char** table_ptr, size_t* table_length_ptr),
            (r, table_ptr, table_length_ptr))
VDB_FORWARD(hb_result_get_namespace, vdb_result_get_namespace,
            (const hb_result_t r, const char** namespace_ptr, size_t* namespace_length_ptr),
            (r, namespace_ptr, namespace_length_ptr))
VDB_FORWARD(hb_result_get_cell_count, vdb_result_get_cell_count,
            (const hb_result_t r, size_t* cell_count_ptr), (r, cell_count_ptr))
VDB_FORWARD(hb_result_get_cell, vdb_result_get_cell,
            (const hb_result_t r, const byte_t* family, size_t family_len, const byte_t* qualifier,
             size_t qualifier_len, const hb_cell_t** cell_ptr),
            (r, family, family_len, qualifier, qualifier_len, cell_ptr))
VDB_FORWARD(hb_result_get_cell_at, vdb_result_get_cell_at,
            (const hb_result_t r, size_t index, const hb_cell_t** cell_ptr), (r, index, cell_ptr))
VDB_FORWARD(hb_result_get_cells, vdb_result_get_cells,
            (const hb_result_t r, const hb_cell_t*** cells_ptr, size_t* num_cells_ptr),
            (r, cells_ptr, num_cells_ptr))
VDB_FORWARD(hb_result_destroy, vdb_result_destroy, (hb_result_t r), (r))
VDB_FORWARD(hb_create_repl_desc, vdb_create_repl, (hb_repl_desc_t * rp), (rp))
VDB_FORWARD(hb_repl_desc_destroy, vdb_repl_destory_config, (hb_repl_desc_t rp), (rp))
VDB_FORWARD(hb_repl_desc_set_src, vdb_repl_set_src, (hb_repl_desc_t rp, const char* s), (rp, s))
VDB_FORWARD(hb_repl_desc_set_replica, vdb_repl_set_dst, (hb_repl_desc_t rp, const char* d), (rp, d))
VDB_FORWARD(hb_repl_desc_add_column, vdb_repl_add_col,
            (hb_repl_desc_t rp, const char* c, size_t size), (rp, c, size))
VDB_FORWARD(hb_repl_desc_remove_column, vdb_repl_remove_col,
            (hb_repl_desc_t rp, const char* c, size_t size), (rp, c, size))
VDB_FORWARD(hb_repl_desc_clear_columns, vdb_repl_clear_col, (hb_repl_desc_t rp), (rp))
VDB_FORWARD(hb_repl_desc_set_synchronous, vdb_repl_set_sync, (hb_repl_desc_t rp, bool v), (rp, v))
VDB_FORWARD(hb_repl_desc_set_pause, vdb_repl_set_pause, (hb_repl_desc_t rp, bool v), (rp, v))
VDB_FORWARD(hb_repl_desc_set_throttle, vdb_repl_set_throttle, (hb_repl_desc_t rp, bool v), (rp, v))
VDB_FORWARD(hb_repl_desc_set_encryption, vdb_repl_set_encrypt, (hb_repl_desc_t rp, bool v), (rp, v))
VDB_FORWARD(hb_repl_desc_set_compression, vdb_repl_set_cmprs,
            (hb_repl_desc_t rp, hb_compression_type_t v), (rp, v))
VDB_FORWARD(hb_repl_desc_set_multimaster, vdb_repl_set_mmaster, (hb_repl_desc_t rp, bool v),
            (rp, v))
VDB_FORWARD(hb_repl_desc_set_use_existing_replica, vdb_repl_desc_set_use_existing_replica,
            (hb_repl_desc_t rp, bool v), (rp, v))
VDB_FORWARD(hb_repl_desc_set_newreplica, vdb_repl_set_new_replica,
            (hb_repl_desc_t rp, const char* r), (rp, r))
VDB_FORWARD(hb_admin_repl_add_upstream, vdb_admin_repl_add_upstream,
            (hb_admin_t a, const char* s, const char* d, hb_repl_add_upstream_cb cb, void* x),
            (a, s, d, cb, x))
VDB_FORWARD(hb_admin_repl_remove_replica, vdb_admin_repl_remove_replica,
            (hb_admin_t a, const char* s, const char* d, hb_repl_remove_replica_cb cb, void* x),
            (a, s, d, cb, x))
VDB_FORWARD(hb_admin_repl_remove_upstream, vdb_admin_repl_remove_upstream,
            (hb_admin_t a, const char* s, const char* d, hb_repl_remove_upstream_cb cb, void* x),
            (a, s, d, cb, x))
VDB_FORWARD(hb_admin_repl_pause_replica, vdb_admin_repl_pause_replica,
            (hb_admin_t a, const char* s, const char* d, hb_repl_pause_replica_cb cb, void* x),
            (a, s, d, cb, x))
VDB_FORWARD(hb_admin_repl_resume_replica, vdb_admin_repl_resume_replica,
            (hb_admin_t a, const char* s, const char* d, hb_repl_resume_replica_cb cb, void* x),
            (a, s, d, cb, x))

// Requests: gets, multi-row gets, mutations and scanners.
VDB_FORWARD(hb_get_create, vdb_get_create, (const byte_t* rk, size_t len, hb_get_t* p),
            (rk, len, p))
VDB_FORWARD(hb_get_send, vdb_get_send, (hb_client_t c, hb_get_t g, hb_get_cb cb, void* x),
            (c, g, cb, x))
VDB_FORWARD(hb_get_set_table, vdb_get_set_table, (hb_get_t g, const char* t, size_t len),
            (g, t, len))
VDB_FORWARD(hb_get_set_namespace, vdb_get_set_namespace, (hb_get_t g, const char* n, size_t len),
            (g, n, len))
VDB_FORWARD(hb_get_destroy, vdb_get_destroy, (hb_get_t g), (g))
VDB_FORWARD(hb_get_set_row, vdb_get_set_row, (hb_get_t g, const byte_t* rk, size_t len),
            (g, rk, len))
VDB_FORWARD(hb_get_add_column, vdb_get_add_column,
            (hb_get_t g, const byte_t* f, size_t fLen, const byte_t* q, size_t qLen),
            (g, reinterpret_cast<const char*>(f), fLen, q, qLen))
VDB_FORWARD(hb_get_set_filter, vdb_get_set_filter, (hb_get_t g, const byte_t* f, int32_t len),
            (g, f, len))
VDB_FORWARD(hb_get_set_num_versions, vdb_get_set_num_versions, (hb_get_t g, int32_t n), (g, n))
VDB_FORWARD(hb_get_set_timestamp, vdb_get_set_timestamp, (hb_get_t g, int64_t ts), (g, ts))
VDB_FORWARD(hb_get_set_timerange, vdb_get_set_timerange, (hb_get_t g, int64_t lo, int64_t hi),
            (g, lo, hi))

VDB_FORWARD(hb_multiget_create, vdb_multiget_create,
            (const byte_t** rks, const size_t* lens, uint32_t n, hb_multiget_t* p),
            (rks, lens, n, p))
VDB_FORWARD(hb_multiget_send, vdb_multiget_send,
            (hb_client_t c, hb_multiget_t g, hb_multiget_cb cb, void* x), (c, g, cb, x))
VDB_FORWARD(hb_multiget_set_table, vdb_multiget_set_table,
            (hb_multiget_t g, const char* t, size_t len), (g, t, len))
VDB_FORWARD(hb_multiget_set_namespace, vdb_multiget_set_namespace,
            (hb_multiget_t g, const char* n, size_t len), (g, n, len))
VDB_FORWARD(hb_multiget_destroy, vdb_multiget_destroy, (hb_multiget_t g), (g))
VDB_FORWARD(hb_multiget_set_row, vdb_multiget_set_row,
            (hb_multiget_t g, uint32_t i, const byte_t* rk, size_t len), (g, i, rk, len))
VDB_FORWARD(hb_multiget_add_column, vdb_multiget_add_column,
            (hb_multiget_t g, uint32_t i, const byte_t* f, size_t fLen, const byte_t* q,
             size_t qLen),
            (g, i, reinterpret_cast<const char*>(f), fLen, q, qLen))
VDB_FORWARD(hb_multiget_set_filter, vdb_multiget_set_filter,
            (hb_multiget_t g, uint32_t i, const byte_t* f, int32_t len), (g, i, f, len))
VDB_FORWARD(hb_multiget_set_num_versions, vdb_multiget_set_num_versions,
            (hb_multiget_t g, uint32_t i, int32_t n), (g, i, n))
VDB_FORWARD(hb_multiget_set_timestamp, vdb_multiget_set_timestamp,
            (hb_multiget_t g, uint32_t i, int64_t ts), (g, i, ts))
VDB_FORWARD(hb_multiget_set_timerange, vdb_multiget_set_timerange,
            (hb_multiget_t g, uint32_t i, int64_t lo, int64_t hi), (g, i, lo, hi))

VDB_FORWARD(hb_put_create, vdb_put_create, (const byte_t* rk, size_t len, hb_put_t* p),
            (rk, len, p))
VDB_FORWARD(hb_delete_create, vdb_delete_create, (const byte_t* rk, size_t len, hb_delete_t* p),
            (rk, len, p))
VDB_FORWARD(hb_increment_create, vdb_increment_create,
            (const byte_t* rk, size_t len, hb_increment_t* p), (rk, len, p))
VDB_FORWARD(hb_append_create, vdb_append_create, (const byte_t* rk, size_t len, hb_append_t* p),
            (rk, len, p))
VDB_FORWARD(hb_mutation_send, vdb_mutation_send,
            (hb_client_t c, hb_mutation_t m, hb_mutation_cb cb, void* x), (c, m, cb, x))
VDB_FORWARD(hb_mutation_destroy, vdb_mutation_destroy, (hb_mutation_t m), (m))
VDB_FORWARD(hb_mutation_set_namespace, vdb_mutation_set_namespace,
            (hb_mutation_t m, const char* n, size_t len), (m, n, len))
VDB_FORWARD(hb_mutation_set_table, vdb_mutation_set_table,
            (hb_mutation_t m, const char* t, size_t len), (m, t, len))
VDB_FORWARD(hb_mutation_set_bufferable, vdb_mutation_set_bufferable,
            (hb_mutation_t m, const bool b), (m, b))
VDB_FORWARD(hb_mutation_set_row, vdb_mutation_set_row,
            (hb_mutation_t m, const byte_t* rk, size_t len), (m, rk, len))
// The twin takes a flag, and supports neither.
VDB_FORWARD(hb_mutation_set_durability, vdb_mutation_set_durability,
            (hb_mutation_t m, const hb_durability_t d), (m, d != DURABILITY_USE_DEFAULT))
VDB_FORWARD(hb_put_add_cell, vdb_put_add_cell, (hb_put_t p, const hb_cell_t* c), (p, c))
VDB_FORWARD(hb_put_add_column, vdb_put_add_column,
            (hb_put_t p, const byte_t* f, size_t fLen, const byte_t* q, size_t qLen,
             const byte_t* v, size_t vLen),
            (p, reinterpret_cast<const char*>(f), fLen, q, qLen, v, vLen))
VDB_FORWARD(hb_put_add_ts_column, vdb_put_add_ts_column,
            (hb_put_t p, const byte_t* f, size_t fLen, const byte_t* q, size_t qLen,
             const byte_t* v, size_t vLen, int64_t ts),
            (p, f, fLen, q, qLen, v, vLen, ts))
VDB_FORWARD(hb_delete_add_column, vdb_delete_add_column,
            (hb_delete_t d, const byte_t* f, size_t fLen, const byte_t* q, size_t qLen, int64_t ts),
            (d, f, fLen, q, qLen, ts))
VDB_FORWARD(hb_delete_add_column_exact, vdb_delete_add_column_exact,
            (hb_delete_t d, const byte_t* f, size_t fLen, const byte_t* q, size_t qLen, int64_t ts),
            (d, f, fLen, q, qLen, ts))
VDB_FORWARD(hb_delete_set_timestamp, vdb_delete_set_timestamp, (hb_delete_t d, int64_t ts), (d, ts))
VDB_FORWARD(hb_increment_add_column, vdb_increment_add_column,
            (hb_increment_t i, const hb_cell_t* c, int64_t amount), (i, c, amount))
VDB_FORWARD(hb_append_add_column, vdb_append_add_column, (hb_append_t a, const hb_cell_t* c),
            (a, c))
VDB_FORWARD(hb_scanner_create, vdb_scanner_create, (hb_client_t c, hb_scanner_t* p), (c, p))
VDB_FORWARD(hb_scanner_next, vdb_scanner_next, (hb_scanner_t s, hb_scanner_cb cb, void* x),
            (s, cb, x))
VDB_FORWARD(hb_scanner_destroy, vdb_scanner_destroy,
            (hb_scanner_t s, hb_scanner_destroy_cb cb, void* x), (s, cb, x))
VDB_FORWARD(hb_scanner_set_table, vdb_scanner_set_table,
            (hb_scanner_t s, const char* t, size_t len), (s, t, len))
VDB_FORWARD(hb_scanner_set_namespace, vdb_scanner_set_namespace,
            (hb_scanner_t s, const char* n, size_t len), (s, n, len))
VDB_FORWARD(hb_scanner_set_start_row, vdb_scanner_set_start_row,
            (hb_scanner_t s, const byte_t* r, size_t len), (s, r, len))
VDB_FORWARD(hb_scanner_set_end_row, vdb_scanner_set_end_row,
            (hb_scanner_t s, const byte_t* r, size_t len), (s, r, len))
// Widened with its sign: -1 asks for 4294967295 versions.
VDB_FORWARD(hb_scanner_set_num_versions, vdb_scanner_set_num_versions, (hb_scanner_t s, int8_t n),
            (s, static_cast<uint32_t>(static_cast<int32_t>(n))))
// The low 32 bits.
VDB_FORWARD(hb_scanner_set_num_max_rows, vdb_scanner_set_num_max_rows,
            (hb_scanner_t s, size_t rows), (s, static_cast<uint32_t>(rows)))
VDB_FORWARD(hb_scanner_set_filter, vdb_scanner_set_filter,
            (hb_scanner_t s, const byte_t* f, int32_t len), (s, f, len))
VDB_FORWARD(hb_scanner_add_column, vdb_scanner_add_column,
            (hb_scanner_t s, const byte_t* f, size_t fLen, const byte_t* q, size_t qLen),
            (s, f, fLen, q, qLen))
VDB_FORWARD(hb_scanner_set_timestamp, vdb_scanner_set_timestamp, (hb_scanner_t s, int64_t ts),
            (s, ts))
VDB_FORWARD(hb_scanner_set_timerange, vdb_scanner_set_timerange,
            (hb_scanner_t s, int64_t lo, int64_t hi), (s, lo, hi))
VDB_FORWARD(hb_admin_repl_add_replica, vdb_admin_repl_add_replica,
            (hb_admin_t a, hb_repl_desc_t rp, hb_repl_add_replica_cb cb, void* x), (a, rp, cb, x))
VDB_FORWARD(hb_admin_repl_edit_replica, vdb_admin_repl_edit_replica,
            (hb_admin_t a, hb_repl_desc_t rp, hb_repl_edit_replica_cb cb, void* x), (a, rp, cb, x))
VDB_FORWARD(hb_admin_repl_auto_setup, vdb_admin_repl_auto_setup,
            (hb_admin_t a, hb_repl_desc_t rp, hb_repl_auto_setup_cb cb, void* x), (a, rp, cb, x))
VDB_FORWARD(hb_admin_repl_list_replica, vdb_admin_repl_list_replica,
            (hb_admin_t a, const char* s, bool r, hb_repl_list_replica_cb cb, void* x),
            (a, s, r, cb, x))
VDB_FORWARD(hb_admin_repl_list_upstream, vdb_admin_repl_list_upstream,
            (hb_admin_t a, const char* r, hb_repl_list_upstream_cb cb, void* x), (a, r, cb, x))
VDB_FORWARD(hb_repl_next_desc, vdb_repl_list_next_desc, (hb_repl_desc_iter_t ld, hb_repl_desc_t* d),
            (ld, d))
VDB_FORWARD(hb_repl_desc_get_table, vdb_repl_get_table, (hb_repl_desc_t d, char** t), (d, t))
VDB_FORWARD(hb_repl_desc_get_ispaused, vdb_repl_get_pause, (hb_repl_desc_t d, bool* v), (d, v))
VDB_FORWARD(hb_repl_desc_get_isthrottled, vdb_repl_get_throttle, (hb_repl_desc_t d, bool* v),
            (d, v))
VDB_FORWARD(hb_repl_desc_get_compression, vdb_repl_get_compress,
            (hb_repl_desc_t d, hb_compression_type_t* v), (d, v))
VDB_FORWARD(hb_repl_desc_get_issynchronous, vdb_repl_desc_get_issynchronous,
            (hb_repl_desc_t d, bool* v), (d, v))
VDB_FORWARD(hb_repl_desc_get_isencrpted, vdb_repl_desc_get_isencrpted, (hb_repl_desc_t d, bool* v),
            (d, v))
VDB_FORWARD(hb_repl_desc_get_replication_state, vdb_repl_desc_get_replication_state,
            (hb_repl_desc_t d, hb_replication_state_t* v), (d, v))
VDB_FORWARD(hb_repl_desc_get_uuid, vdb_repl_stats_get_uuid, (hb_repl_desc_t d, char** v), (d, v))
VDB_FORWARD(hb_repl_get_stats, vdb_repl_get_stats, (hb_repl_desc_t d, hb_repl_stats_t* v), (d, v))
VDB_FORWARD(hb_repl_stats_get_minpendingts, vdb_repl_stats_get_minpendingts,
            (hb_repl_stats_t s, uint64_t* v), (s, v))
VDB_FORWARD(hb_repl_stats_get_maxpendingts, vdb_repl_stats_get_maxpendingts,
            (hb_repl_stats_t s, uint64_t* v), (s, v))
VDB_FORWARD(hb_repl_stats_get_bucketspending, vdb_repl_stats_get_bucketspending,
            (hb_repl_stats_t s, uint64_t* v), (s, v))
VDB_FORWARD(hb_repl_stats_get_bytespending, vdb_repl_stats_get_bytespending,
            (hb_repl_stats_t s, uint64_t* v), (s, v))
VDB_FORWARD(hb_repl_stats_get_putspending, vdb_repl_stats_get_putspending,
            (hb_repl_stats_t s, uint64_t* v), (s, v))
VDB_FORWARD(hb_repl_stats_get_isuptodate, vdb_repl_stats_get_isuptodate,
            (hb_repl_stats_t s, bool* v), (s, v))
VDB_FORWARD(hb_repl_stats_get_copy_table_percentage, vdb_repl_stats_get_copy_percentage,
            (hb_repl_stats_t s, uint8_t* v), (s, v))
VDB_FORWARD(hb_repl_get_column_list, vdb_repl_get_columns,
            (hb_repl_column_t d, hb_repl_column_t** l, size_t* n), (d, l, n))
VDB_FORWARD(hb_repl_desc_get_family, vdb_repl_desc_get_family,
            (hb_repl_column_t c, char** f, size_t* n), (c, f, n))
VDB_FORWARD(hb_repl_desc_get_qualifier, vdb_repl_desc_get_qualifier,
            (hb_repl_column_t c, char** q, size_t* n), (c, q, n))
VDB_FORWARD(hb_repl_stats_get_error_code, vdb_repl_stats_get_error_code,
            (hb_repl_stats_t s, int32_t* v), (s, v))
