/* Replication descriptors of the C table API: a source table, its replica, the options of the
 * replication between them and the columns it carries. The setters only record; nothing is
 * checked against the cluster until an operation runs.
 *
 * Results are 0, 22 for a NULL argument, or VDB_REPL_NO_COLUMN from a column removal that names a
 * family or column the descriptor does not hold. The paths given are kept, not copied: they must
 * stay valid and unchanged for as long as the descriptor may read them. */
#ifndef VEKT_TABLE_REPLICATION_H_
#define VEKT_TABLE_REPLICATION_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vekt/export.h"
#include "vekt/table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VDB_REPL_NO_COLUMN (-10025)

typedef void* vdb_repl_desc_t;
typedef vdb_repl_desc_t hb_repl_desc_t;

/* Wire compression of replication traffic. There is no value 1. */
typedef enum hb_compression_type_t { off = 0, lzf = 2, lz4 = 3, zlib = 4 } hb_compression_type_t;

VEKT_EXPORT int32_t vdb_create_repl(vdb_repl_desc_t* rp);
VEKT_EXPORT int32_t vdb_repl_destory_config(vdb_repl_desc_t repl);
VEKT_EXPORT int32_t vdb_repl_set_src(vdb_repl_desc_t rp, const char* src);
VEKT_EXPORT int32_t vdb_repl_set_dst(vdb_repl_desc_t rp, const char* dst);
VEKT_EXPORT int32_t vdb_repl_set_sync(vdb_repl_desc_t rp, bool sync);
VEKT_EXPORT int32_t vdb_repl_set_pause(vdb_repl_desc_t rp, bool ps);
VEKT_EXPORT int32_t vdb_repl_set_throttle(vdb_repl_desc_t rp, bool thro);
VEKT_EXPORT int32_t vdb_repl_set_encrypt(vdb_repl_desc_t rp, bool ecrpt);
/* Any value is kept; one outside hb_compression_type_t sends nothing. */
VEKT_EXPORT int32_t vdb_repl_set_cmprs(vdb_repl_desc_t rp, hb_compression_type_t cmprs);
VEKT_EXPORT int32_t vdb_repl_set_mmaster(vdb_repl_desc_t rp, bool mm);
VEKT_EXPORT int32_t vdb_repl_desc_set_use_existing_replica(vdb_repl_desc_t rp, bool exist_replica);
/* Where an edit moves the replica to. */
VEKT_EXPORT int32_t vdb_repl_set_new_replica(vdb_repl_desc_t rp, const char* replica);
/* The column text is "family" (the whole family), "family:qualifier" (one column; the qualifier
 * may hold colons), or empty (every family), cut at col_size bytes and at most 4095 long. Adding a
 * family that is there widens it to the whole family again. */
VEKT_EXPORT int32_t vdb_repl_add_col(vdb_repl_desc_t rp, const char* col, size_t col_size);
/* Removing a family's last column removes the family. */
VEKT_EXPORT int32_t vdb_repl_remove_col(vdb_repl_desc_t rp, const char* col, size_t col_size);
/* Empties the columns; a descriptor given every family keeps them. */
VEKT_EXPORT int32_t vdb_repl_clear_col(vdb_repl_desc_t rp);

/* Operations on a source table and one of its replicas, named by path. A path "/vekt/CLUSTER/..."
 * names a table of that cluster, any other one of the default cluster. The call returns 22 when
 * cb is NULL and 0 otherwise; cb then runs once with the outcome and the very paths given, on the
 * calling thread for a NULL argument (22), no memory (12) or a full queue (105), else on a worker
 * thread. The paths and extra must outlive the callback. Outcomes beyond errno values: */
#define VDB_REPL_SOURCE_INVALID (-10020)
#define VDB_REPL_REPLICA_INVALID (-10021)
#define VDB_REPL_NO_UPSTREAM (-10022)
#define VDB_REPL_NO_REPLICA (-10023)
#define VDB_REPL_UPSTREAM_EXISTS (-10027)
#define VDB_REPL_NOT_SUPPORTED (-10028)
#define VDB_REPL_SAME_TABLE (-10029)
#define VDB_REPL_NEW_REPLICA_INVALID (-10024)
#define VDB_REPL_REPLICA_EXISTS (-10026)
#define VDB_REPL_BULKLOAD (-10030)
#define VDB_REPL_IN_FLIGHT (-10031)
#define VDB_REPL_MULTIMASTER_EXISTING (-10034)
#define VDB_REPL_NO_DIRECT_COPY (-10035)

typedef void (*hb_repl_add_upstream_cb)(int32_t err, hb_admin_t admin, const char* src,
                                        const char* dst, void* extra);
typedef void (*hb_repl_remove_replica_cb)(int32_t err, hb_admin_t admin, const char* src,
                                          const char* dst, void* extra);
typedef void (*hb_repl_remove_upstream_cb)(int32_t err, hb_admin_t admin, const char* src,
                                           const char* dst, void* extra);
typedef void (*hb_repl_pause_replica_cb)(int32_t err, hb_admin_t admin, const char* src,
                                         const char* dst, void* extra);
typedef void (*hb_repl_resume_replica_cb)(int32_t err, hb_admin_t admin, const char* src,
                                          const char* dst, void* extra);

/* dst records src as one of its upstream tables. */
VEKT_EXPORT int32_t vdb_admin_repl_add_upstream(vdb_admin_t admin, const char* src, const char* dst,
                                                hb_repl_add_upstream_cb cb, void* userContext);
/* src drops dst from its replicas. */
VEKT_EXPORT int32_t vdb_admin_repl_remove_replica(vdb_admin_t admin, const char* src,
                                                  const char* dst, hb_repl_remove_replica_cb cb,
                                                  void* userContext);
/* dst drops src from its upstream tables. */
VEKT_EXPORT int32_t vdb_admin_repl_remove_upstream(vdb_admin_t admin, const char* src,
                                                   const char* dst, hb_repl_remove_upstream_cb cb,
                                                   void* userContext);
VEKT_EXPORT int32_t vdb_admin_repl_pause_replica(vdb_admin_t admin, const char* src,
                                                 const char* dst, hb_repl_pause_replica_cb cb,
                                                 void* userContext);
VEKT_EXPORT int32_t vdb_admin_repl_resume_replica(vdb_admin_t admin, const char* src,
                                                  const char* dst, hb_repl_resume_replica_cb cb,
                                                  void* userContext);

/* Operations on a descriptor: its source, replica, options and columns as the setters left them.
 * The descriptor is lent to the operation until its callback, which gets it back; one in flight
 * refuses the next with VDB_REPL_IN_FLIGHT. A family of the columns that the source lacks is
 * VDB_REPL_NO_COLUMN; a source marked for bulk load refuses a replica with VDB_REPL_BULKLOAD. An
 * edit moves the replica to the new replica, if one was set. The automatic set-up has the table
 * service make the replica, and reports VDB_REPL_NO_DIRECT_COPY unless its cluster copies data
 * directly; multi-master with an existing replica is VDB_REPL_MULTIMASTER_EXISTING. */
typedef void (*hb_repl_add_replica_cb)(int32_t err, hb_admin_t admin, hb_repl_desc_t rp,
                                       void* extra);
typedef void (*hb_repl_edit_replica_cb)(int32_t err, hb_admin_t admin, hb_repl_desc_t rp,
                                        void* extra);
typedef void (*hb_repl_auto_setup_cb)(int32_t err, hb_admin_t admin, hb_repl_desc_t rp,
                                      void* extra);

VEKT_EXPORT int32_t vdb_admin_repl_add_replica(vdb_admin_t admin, vdb_repl_desc_t rp,
                                               hb_repl_add_replica_cb cb, void* userContext);
VEKT_EXPORT int32_t vdb_admin_repl_edit_replica(vdb_admin_t admin, vdb_repl_desc_t rp,
                                                hb_repl_edit_replica_cb cb, void* userContext);
VEKT_EXPORT int32_t vdb_admin_repl_auto_setup(vdb_admin_t admin, vdb_repl_desc_t rp,
                                              hb_repl_auto_setup_cb cb, void* userContext);

/* Listings: the replicas of a source table, or the upstreams of a replica table. The callback walks
 * the list with vdb_repl_list_next_desc; the iterator lives only until it returns, and is NULL
 * when the listing could not run. A refresh has the table service gather fresh statistics. */
typedef void* vdb_repl_desc_iter_t;
typedef vdb_repl_desc_iter_t hb_repl_desc_iter_t;
typedef void (*hb_repl_list_replica_cb)(int32_t err, hb_admin_t admin, const char* src,
                                        hb_repl_desc_iter_t iter, bool refresh, void* extra);
typedef void (*hb_repl_list_upstream_cb)(int32_t err, hb_admin_t admin, const char* replica,
                                         hb_repl_desc_iter_t iter, void* extra);

VEKT_EXPORT int32_t vdb_admin_repl_list_replica(vdb_admin_t admin, const char* src, bool refresh,
                                                hb_repl_list_replica_cb cb, void* userContext);
VEKT_EXPORT int32_t vdb_admin_repl_list_upstream(vdb_admin_t admin, const char* replica,
                                                 hb_repl_list_upstream_cb cb, void* userContext);

/* The next entry as a descriptor of the caller's, to destroy with vdb_repl_destory_config, or
 * NULL at the end (and for a NULL list). */
VEKT_EXPORT int32_t vdb_repl_list_next_desc(vdb_repl_desc_iter_t ld, vdb_repl_desc_t* desc);

/* Readers of a descriptor, made by the caller or by a listing. Texts and handles live as long as
 * the descriptor; a text is rewritten by the next call of its getter. An upstream has no
 * throttle, synchronous mode, encryption or statistics (22), and no compression (left as it is). */
typedef enum hb_replication_state_t {
  COPY_IN_PROGRESS = 0,
  REPLICATING = 1
} hb_replication_state_t;
typedef void* vdb_repl_stats_t;
typedef vdb_repl_stats_t hb_repl_stats_t;

/* "/vekt/" + cluster + path for an entry; the source as it was given for the caller's own. */
VEKT_EXPORT int32_t vdb_repl_get_table(vdb_repl_desc_t desc, char** table);
VEKT_EXPORT int32_t vdb_repl_get_pause(vdb_repl_desc_t desc, bool* ps);
VEKT_EXPORT int32_t vdb_repl_get_throttle(vdb_repl_desc_t desc, bool* thro);
VEKT_EXPORT int32_t vdb_repl_get_compress(vdb_repl_desc_t desc, hb_compression_type_t* cmprs);
VEKT_EXPORT int32_t vdb_repl_desc_get_issynchronous(vdb_repl_desc_t desc, bool* sync);
VEKT_EXPORT int32_t vdb_repl_desc_get_isencrpted(vdb_repl_desc_t desc, bool* encrpt);
VEKT_EXPORT int32_t vdb_repl_desc_get_replication_state(vdb_repl_desc_t desc,
                                                        hb_replication_state_t* rstate);
/* The table's unique id as 36 lowercase hexadecimal characters and dashes; empty when the record
 * holds fewer than 16 bytes of it. */
VEKT_EXPORT int32_t vdb_repl_stats_get_uuid(vdb_repl_desc_t desc, char** uuid);
/* The columns: the caller's in byte order, or a replica's as listed, named by its source table
 * (VDB_REPL_SOURCE_INVALID when that cannot be opened, VDB_REPL_NO_COLUMN for a family it has no
 * name for). The array and its handles live until the next call on the descriptor; the texts of a
 * handle as long as the descriptor. A column without a qualifier gives NULL and 0. */
typedef void* vdb_repl_column_t;
typedef vdb_repl_column_t hb_repl_column_t;
VEKT_EXPORT int32_t vdb_repl_get_columns(vdb_repl_column_t desc, hb_repl_column_t** col_list,
                                         size_t* col_list_length);
VEKT_EXPORT int32_t vdb_repl_desc_get_family(vdb_repl_column_t col, char** fam, size_t* fl);
VEKT_EXPORT int32_t vdb_repl_desc_get_qualifier(vdb_repl_column_t col, char** qul, size_t* ql);
VEKT_EXPORT int32_t vdb_repl_get_stats(vdb_repl_desc_t desc, vdb_repl_stats_t* stats);
VEKT_EXPORT int32_t vdb_repl_stats_get_minpendingts(vdb_repl_stats_t stats, uint64_t* minpendingts);
VEKT_EXPORT int32_t vdb_repl_stats_get_maxpendingts(vdb_repl_stats_t stats, uint64_t* maxpendingts);
VEKT_EXPORT int32_t vdb_repl_stats_get_bucketspending(vdb_repl_stats_t stats,
                                                      uint64_t* bucketspending);
VEKT_EXPORT int32_t vdb_repl_stats_get_bytespending(vdb_repl_stats_t stats, uint64_t* bytespending);
VEKT_EXPORT int32_t vdb_repl_stats_get_putspending(vdb_repl_stats_t stats, uint64_t* putspending);
VEKT_EXPORT int32_t vdb_repl_stats_get_isuptodate(vdb_repl_stats_t stats, bool* isuptodate);
VEKT_EXPORT int32_t vdb_repl_stats_get_copy_percentage(vdb_repl_stats_t stats, uint8_t* percent);
/* 0 when the table service reports no error for the replica. */
VEKT_EXPORT int32_t vdb_repl_stats_get_error_code(vdb_repl_stats_t stats, int32_t* errorno);

VEKT_EXPORT int32_t hb_admin_repl_add_upstream(hb_admin_t admin, const char* src, const char* dst,
                                               hb_repl_add_upstream_cb cb, void* extra);
VEKT_EXPORT int32_t hb_admin_repl_remove_replica(hb_admin_t admin, const char* src, const char* dst,
                                                 hb_repl_remove_replica_cb cb, void* extra);
VEKT_EXPORT int32_t hb_admin_repl_remove_upstream(hb_admin_t admin, const char* src,
                                                  const char* dst, hb_repl_remove_upstream_cb cb,
                                                  void* extra);
VEKT_EXPORT int32_t hb_admin_repl_pause_replica(hb_admin_t admin, const char* src, const char* dst,
                                                hb_repl_pause_replica_cb cb, void* extra);
VEKT_EXPORT int32_t hb_admin_repl_resume_replica(hb_admin_t admin, const char* src, const char* dst,
                                                 hb_repl_resume_replica_cb cb, void* extra);

VEKT_EXPORT int32_t hb_admin_repl_add_replica(hb_admin_t admin, hb_repl_desc_t rp,
                                              hb_repl_add_replica_cb cb, void* extra);
VEKT_EXPORT int32_t hb_admin_repl_edit_replica(hb_admin_t admin, hb_repl_desc_t rp,
                                               hb_repl_edit_replica_cb cb, void* extra);
VEKT_EXPORT int32_t hb_admin_repl_auto_setup(hb_admin_t admin, hb_repl_desc_t rp,
                                             hb_repl_auto_setup_cb cb, void* extra);

VEKT_EXPORT int32_t hb_admin_repl_list_replica(hb_admin_t a, const char* s, bool r,
                                               hb_repl_list_replica_cb cb, void* x);
VEKT_EXPORT int32_t hb_admin_repl_list_upstream(hb_admin_t a, const char* r,
                                                hb_repl_list_upstream_cb cb, void* x);
VEKT_EXPORT int32_t hb_repl_next_desc(hb_repl_desc_iter_t ld, hb_repl_desc_t* d);
VEKT_EXPORT int32_t hb_repl_desc_get_table(hb_repl_desc_t d, char** t);
VEKT_EXPORT int32_t hb_repl_desc_get_ispaused(hb_repl_desc_t d, bool* v);
VEKT_EXPORT int32_t hb_repl_desc_get_isthrottled(hb_repl_desc_t d, bool* v);
VEKT_EXPORT int32_t hb_repl_desc_get_compression(hb_repl_desc_t d, hb_compression_type_t* v);
VEKT_EXPORT int32_t hb_repl_desc_get_issynchronous(hb_repl_desc_t d, bool* v);
VEKT_EXPORT int32_t hb_repl_desc_get_isencrpted(hb_repl_desc_t d, bool* v);
VEKT_EXPORT int32_t hb_repl_desc_get_replication_state(hb_repl_desc_t d, hb_replication_state_t* v);
VEKT_EXPORT int32_t hb_repl_desc_get_uuid(hb_repl_desc_t d, char** v);
VEKT_EXPORT int32_t hb_repl_get_stats(hb_repl_desc_t d, hb_repl_stats_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_minpendingts(hb_repl_stats_t s, uint64_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_maxpendingts(hb_repl_stats_t s, uint64_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_bucketspending(hb_repl_stats_t s, uint64_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_bytespending(hb_repl_stats_t s, uint64_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_putspending(hb_repl_stats_t s, uint64_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_isuptodate(hb_repl_stats_t s, bool* v);
VEKT_EXPORT int32_t hb_repl_stats_get_copy_table_percentage(hb_repl_stats_t s, uint8_t* v);
VEKT_EXPORT int32_t hb_repl_stats_get_error_code(hb_repl_stats_t s, int32_t* v);
VEKT_EXPORT int32_t hb_repl_get_column_list(hb_repl_column_t desc, hb_repl_column_t** col_list,
                                            size_t* col_list_length);
VEKT_EXPORT int32_t hb_repl_desc_get_family(hb_repl_column_t col, char** fam, size_t* fl);
VEKT_EXPORT int32_t hb_repl_desc_get_qualifier(hb_repl_column_t col, char** qul, size_t* ql);
VEKT_EXPORT int32_t hb_create_repl_desc(hb_repl_desc_t* rp);
VEKT_EXPORT int32_t hb_repl_desc_destroy(hb_repl_desc_t rp);
VEKT_EXPORT int32_t hb_repl_desc_set_src(hb_repl_desc_t rp, const char* src);
VEKT_EXPORT int32_t hb_repl_desc_set_replica(hb_repl_desc_t rp, const char* dst);
VEKT_EXPORT int32_t hb_repl_desc_add_column(hb_repl_desc_t rp, const char* col, size_t col_size);
VEKT_EXPORT int32_t hb_repl_desc_remove_column(hb_repl_desc_t rp, const char* col, size_t col_size);
VEKT_EXPORT int32_t hb_repl_desc_clear_columns(hb_repl_desc_t rp);
VEKT_EXPORT int32_t hb_repl_desc_set_synchronous(hb_repl_desc_t rp, bool sync);
VEKT_EXPORT int32_t hb_repl_desc_set_pause(hb_repl_desc_t rp, bool ps);
VEKT_EXPORT int32_t hb_repl_desc_set_throttle(hb_repl_desc_t rp, bool thro);
VEKT_EXPORT int32_t hb_repl_desc_set_encryption(hb_repl_desc_t rp, bool ecrpt);
VEKT_EXPORT int32_t hb_repl_desc_set_compression(hb_repl_desc_t rp, hb_compression_type_t cmprs);
VEKT_EXPORT int32_t hb_repl_desc_set_multimaster(hb_repl_desc_t rp, bool mm);
VEKT_EXPORT int32_t hb_repl_desc_set_use_existing_replica(hb_repl_desc_t repl, bool exist_replica);
VEKT_EXPORT int32_t hb_repl_desc_set_newreplica(hb_repl_desc_t rp, const char* replica);

#ifdef __cplusplus
}

/* Spelt out, so that the header stays good C++11. */
namespace vekt {
namespace db {
/* The refresh that a replica listing of this descriptor asks of the table service. */
VEKT_EXPORT int32_t vdb_repl_set_refreshnow(vdb_repl_desc_t rp, bool refresh);
}  // namespace db
}  // namespace vekt
#endif

#endif /* VEKT_TABLE_REPLICATION_H_ */
