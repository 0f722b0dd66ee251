/* The table half of the embedding interface (included by vekt/embed.h): the tables dizVdbCalls and
 * dizVdbZsiCalls, through which the server reaches the cluster's tables with plain values.
 *
 * Handles are 64-bit values, those of the C table API's handles (vekt/table.h): opaque numbers,
 * not addresses, and 0 for none; the fields that hold a function of that API take the same value
 * as a pointer. Byte strings come as iovec records; a length above 2147483647 is refused with
 * EINVAL (22), and a create so refused writes no handle. The names of table administration are
 * NUL-terminated texts, whose iov_len is not read.
 *
 * Completions reach the server through cgoCallback, the first field of each table, which the
 * server fills before its first send: a send made while it is null is refused with EINVAL and
 * sends nothing (the handle stays the server's). Object-store puts (vdbZsiPutSend) complete
 * through the field of dizVdbZsiCalls, every other send through that of dizVdbCalls. Each accepted
 * send calls back exactly once, on a worker thread or, for a failure found at once, on the
 * caller's thread before the send returns; a sent put, delete, get or multiget is destroyed by the
 * library after its callback. What a results record points to (rows, cells, a version id) is valid
 * only while the callback runs. */
#ifndef VEKT_EMBED_TABLES_H_
#define VEKT_EMBED_TABLES_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vekt/embed.h"
#include "vekt/table_cell.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The answer "not an OLT table" of vdbTableIsOLT. */
enum { DizVdbNotOlt = -10001 };

/* One row that a read hands over. */
typedef struct VdbResult {
  const uint8_t* key;
  size_t keyLen;
  const hb_cell_t** cells;
  size_t cellCount;
} VdbResult;

/* The record of one send, the server's until its callback has returned. A read sets results and
 * numResults; every send that gets a result sets schemaVn. */
typedef struct DizVdbResultsWA {
  VdbResult* results;
  int32_t numResults;
  void* cbarg;
  uint64_t schemaVn;
} DizVdbResultsWA;

/* The record of an object-store put: the version id that the index gave the row, {NULL, 0} for
 * none or on a failure. */
typedef struct DizZsiPutResultWA {
  void* cbarg;
  struct iovec version;
  uint64_t schemaVn;
} DizZsiPutResultWA;

/* The serialized object-store attributes of a table. */
typedef struct DizAttrsWA {
  struct iovec data;
} DizAttrsWA;

typedef void (*DizVdbCallbackFunc)(void* arg, int err);
typedef void (*DizVdbDestroyDB)(int32_t err, void* handle, void* context);

typedef int32_t (*DizVdbDestroy)(void* handle);
typedef int32_t (*DizVdbDestroyAndCallCB)(void* handle, DizVdbDestroyDB cb, void* context);
typedef int32_t (*DizVdbSetInt32)(void* handle, int32_t value);
typedef int32_t (*DizVdbSetUint32)(void* handle, uint32_t value);
typedef int32_t (*DizVdbSetBool)(void* handle, bool value);
typedef int32_t (*DizVdbSetUint64)(void* handle, uint64_t value);
typedef int32_t (*DizVdbSetTimeStamp)(void* handle, int64_t ts);
typedef int32_t (*DizVdbSetTimeRange)(void* handle, int64_t minTs, int64_t maxTs);
typedef int32_t (*DizVdbMultiGetSetNumVersions)(void* multiget, uint32_t index, int32_t count);
typedef int32_t (*DizVdbMultiGetSetTimeStamp)(void* multiget, uint32_t index, int64_t ts);
typedef int32_t (*DizVdbMultiGetSetTimeRange)(void* multiget, uint32_t index, int64_t minTs,
                                              int64_t maxTs);

typedef int32_t (*DizVdbConnectionCreate)(void* zkQuorum, void* zkRoot, uint64_t* conn,
                                          uint64_t* client);
typedef int32_t (*DizVdbHandleCreate)(uint64_t owner, uint64_t* made);
typedef int32_t (*DizVdbColdescCreate)(struct iovec family, uint64_t* coldesc);
typedef int32_t (*DizVdbTableCreate)(uint64_t admin, struct iovec nameSpace, struct iovec tableName,
                                     uint64_t* coldescs, int32_t numColdesc);
typedef int32_t (*DizVdbTableByName)(uint64_t admin, struct iovec nameSpace,
                                     struct iovec tableName);
typedef int32_t (*DizVdbTableFamily)(uint64_t admin, struct iovec nameSpace, struct iovec tableName,
                                     uint64_t coldesc);
typedef int32_t (*DizVdbKeyCreate)(struct iovec key, uint64_t* made);
typedef int32_t (*DizVdbSetBytes)(uint64_t handle, struct iovec bytes);
typedef int32_t (*DizVdbAddColumn)(uint64_t handle, struct iovec family, struct iovec qual);
typedef int32_t (*DizVdbPutAddColumn)(uint64_t put, struct iovec family, struct iovec qual,
                                      struct iovec val);
typedef int32_t (*DizVdbPutAddTsColumn)(uint64_t put, struct iovec family, struct iovec qual,
                                        struct iovec val, int64_t ts);
typedef int32_t (*DizVdbDeleteAddColumn)(uint64_t del, struct iovec family, struct iovec qual,
                                         int64_t ts);
typedef int32_t (*DizVdbSend)(uint64_t client, uint64_t request, void* cbarg, DizVdbResultsWA* wa);
typedef int32_t (*DizVdbZsiPutSend)(uint64_t client, uint64_t put, DizZsiPutResultWA* wa,
                                    void* cbarg);
typedef int32_t (*DizVdbMultiGetCreate)(struct iovec** keys, int32_t nkeys, uint64_t* multiget);
typedef int32_t (*DizVdbMultiGetSetBytes)(uint64_t multiget, uint32_t index, struct iovec bytes);
typedef int32_t (*DizVdbMultiGetAddColumn)(uint64_t multiget, uint32_t index, struct iovec family,
                                           struct iovec qual);
typedef int32_t (*DizVdbScannerNext)(uint64_t scanner, void* cbarg, DizVdbResultsWA* res);
typedef int32_t (*DizVdbUpdateObjStoreAttrs)(uint64_t client, DizFid* fid, void* attrBytes,
                                             int32_t attrByteSize);
typedef int32_t (*DizVdbGetObjStoreAttrs)(uint64_t client, DizFid* fid, void* cbarg, DizAttrsWA* wa,
                                          int forceRefresh);
typedef int32_t (*DizVdbUpdateBucketVn)(uint64_t client, DizFid* fid, void* vnInfoBytes,
                                        int32_t vnInfoBytesLen, void* verifyVnInfoBytes,
                                        int32_t verifyVnInfoBytesLen);
typedef void (*DizVdbZsiSetProcAsCorra)(void);

/* Field order is fixed: the server finds each entry by its place. */
#define DIZ_VDB_CALLS(X)                                                                    \
  X(DizVdbCallbackFunc, cgoCallback, 0)                                                     \
  X(DizVdbConnectionCreate, vdbConnectionCreate, VdbConnectionCreate)                       \
  X(DizVdbDestroy, vdbConnectionDestroy, vdb_connection_destroy)                            \
  X(DizVdbHandleCreate, vdbAdminCreate, VdbAdminCreate)                                     \
  X(DizVdbDestroyAndCallCB, vdbAdminDestroy, vdb_admin_destroy)                             \
  X(DizVdbHandleCreate, vdbClientCreate, VdbClientCreate)                                   \
  X(DizVdbDestroyAndCallCB, vdbClientDestroy, vdb_client_destroy)                           \
  X(DizVdbColdescCreate, vdbColdescCreate, VdbColdescCreate)                                \
  X(DizVdbDestroy, vdbColdescDestroy, vdb_coldesc_destroy)                                  \
  X(DizVdbSetInt32, vdbColdescSetMaxVersions, vdb_coldesc_set_maxversions)                  \
  X(DizVdbSetInt32, vdbColdescSetMinVersions, vdb_coldesc_set_minversions)                  \
  X(DizVdbSetInt32, vdbColdescSetTTL, vdb_coldesc_set_ttl)                                  \
  X(DizVdbSetInt32, vdbColdescSetInMemory, vdb_coldesc_set_inmemory)                        \
  X(DizVdbTableCreate, vdbTableCreate, VdbTableCreate)                                      \
  X(DizVdbTableByName, vdbTableExists, VdbTableExists)                                      \
  X(DizVdbTableByName, vdbTableDelete, VdbTableDelete)                                      \
  X(DizVdbTableByName, vdbTableExpire, VdbTableExpire)                                      \
  X(DizVdbTableByName, vdbTableIsOLT, VdbTableIsOLT)                                        \
  X(DizVdbTableFamily, vdbTableAddColumnFamily, VdbTableAddColumnFamily)                    \
  X(DizVdbTableFamily, vdbTableModifyColumnFamily, VdbTableModifyColumnFamily)              \
  X(DizVdbKeyCreate, vdbPutCreate, VdbPutCreate)                                            \
  X(DizVdbDestroy, vdbPutDestroy, vdb_mutation_destroy)                                     \
  X(DizVdbSetBytes, vdbPutSetTableName, VdbMutationSetTableName)                            \
  X(DizVdbSetBool, vdbPutSetDurability, vdb_mutation_set_durability)                        \
  X(DizVdbSetBool, vdbPutSetBufferable, vdb_mutation_set_bufferable)                        \
  X(DizVdbPutAddColumn, vdbPutAddColumn, VdbPutAddColumn)                                   \
  X(DizVdbPutAddTsColumn, vdbPutAddTsColumn, VdbPutAddTsColumn)                             \
  X(DizVdbAddColumn, vdbPutAddDeleteColumn, VdbPutAddDeleteColumn)                          \
  X(DizVdbSend, vdbPutSend, VdbPutSend)                                                     \
  X(DizVdbKeyCreate, vdbGetCreate, VdbGetCreate)                                            \
  X(DizVdbDestroy, vdbGetDestroy, vdb_get_destroy)                                          \
  X(DizVdbSetBytes, vdbGetSetTableName, VdbGetSetTableName)                                 \
  X(DizVdbSetBytes, vdbGetSetFilter, VdbGetSetFilter)                                       \
  X(DizVdbSetInt32, vdbGetSetNumVersions, vdb_get_set_num_versions)                         \
  X(DizVdbSetTimeStamp, vdbGetSetTimeStamp, vdb_get_set_timestamp)                          \
  X(DizVdbSetTimeRange, vdbGetSetTimeRange, vdb_get_set_timerange)                          \
  X(DizVdbAddColumn, vdbGetAddColumn, VdbGetAddColumn)                                      \
  X(DizVdbSend, vdbGetSend, VdbGetSend)                                                     \
  X(DizVdbMultiGetCreate, vdbMultiGetCreate, VdbMultiGetCreate)                             \
  X(DizVdbDestroy, vdbMultiGetDestroy, vdb_multiget_destroy)                                \
  X(DizVdbSetBytes, vdbMultiGetSetTableName, VdbMultiGetSetTableName)                       \
  X(DizVdbMultiGetSetBytes, vdbMultiGetSetFilter, VdbMultiGetSetFilter)                     \
  X(DizVdbMultiGetSetNumVersions, vdbMultiGetSetNumVersions, vdb_multiget_set_num_versions) \
  X(DizVdbMultiGetSetTimeStamp, vdbMultiGetSetTimeStamp, vdb_multiget_set_timestamp)        \
  X(DizVdbMultiGetSetTimeRange, vdbMultiGetSetTimeRange, vdb_multiget_set_timerange)        \
  X(DizVdbMultiGetAddColumn, vdbMultiGetAddColumn, VdbMultiGetAddColumn)                    \
  X(DizVdbSend, vdbMultiGetSend, VdbMultiGetSend)                                           \
  X(DizVdbHandleCreate, vdbScannerCreate, VdbScannerCreate)                                 \
  X(DizVdbDestroyAndCallCB, vdbScannerDestroy, vdb_scanner_destroy)                         \
  X(DizVdbSetBytes, vdbScannerSetTable, VdbScannerSetTable)                                 \
  X(DizVdbSetUint32, vdbScannerSetMaxRows, vdb_scanner_set_num_max_rows)                    \
  X(DizVdbSetUint32, vdbScannerSetNumVersions, vdb_scanner_set_num_versions)                \
  X(DizVdbSetTimeStamp, vdbScannerSetTimeStamp, vdb_scanner_set_timestamp)                  \
  X(DizVdbSetTimeRange, vdbScannerSetTimeRange, vdb_scanner_set_timerange)                  \
  X(DizVdbSetBytes, vdbScannerAddFilter, VdbScannerAddFilter)                               \
  X(DizVdbAddColumn, vdbScannerAddColumn, VdbScannerAddColumn)                              \
  X(DizVdbSetBytes, vdbScannerSetStartRowKey, VdbScannerSetStartRowKey)                     \
  X(DizVdbSetBytes, vdbScannerSetEndRowKey, VdbScannerSetEndRowKey)                         \
  X(DizVdbSetBytes, vdbScannerSetNextRowKey, VdbScannerSetNextRowKey)                       \
  X(DizVdbScannerNext, vdbScannerNext, VdbScannerNext)                                      \
  X(DizVdbKeyCreate, vdbDeleteCreate, VdbDeleteCreate)                                      \
  X(DizVdbDestroy, vdbDeleteDestroy, vdb_mutation_destroy)                                  \
  X(DizVdbSetBytes, vdbDeleteSetTable, VdbMutationSetTableName)                             \
  X(DizVdbDeleteAddColumn, vdbDeleteAddColumn, VdbDeleteAddColumn)                          \
  X(DizVdbSetUint64, vdbDeleteSetMinSnapId, vdb_delete_set_minsnapid)                       \
  X(DizVdbSend, vdbDeleteSend, VdbDeleteSend)                                               \
  X(DizVdbUpdateObjStoreAttrs, vdbUpdateObjStoreAttrs, VdbUpdateObjStoreAttrs)              \
  X(DizVdbGetObjStoreAttrs, vdbGetObjStoreAttrs, VdbGetObjStoreAttrs)                       \
  X(DizVdbUpdateBucketVn, vdbUpdateBucketVn, VdbUpdateBucketVn)
typedef struct DizVdbCalls {
  DIZ_VDB_CALLS(DIZ_FIELD)
} DizVdbCalls;

#define DIZ_VDB_ZSI_CALLS(X)                                                 \
  X(DizVdbCallbackFunc, cgoCallback, 0)                                      \
  X(DizVdbZsiSetProcAsCorra, vdbZsiSetProcAsCorra, VdbZsiSetProcAsCorra)     \
  X(DizVdbTableByName, vdbZsiTableSetAsOLT, VdbZsiTableSetAsOLT)             \
  X(DizVdbKeyCreate, vdbZsiPutCreate, VdbZsiPutCreate)                       \
  X(DizVdbSetBool, vdbZsiPutSetGenVersionId, vdb_put_set_generate_versionid) \
  X(DizVdbSetUint64, vdbZsiPutSetMinSnapId, vdb_put_set_minsnapid)           \
  X(DizVdbZsiPutSend, vdbZsiPutSend, VdbZsiPutSend)                          \
  X(DizVdbKeyCreate, vdbZsiDeleteCreate, VdbZsiDeleteCreate)
typedef struct DizVdbZsiCalls {
  DIZ_VDB_ZSI_CALLS(DIZ_FIELD)
} DizVdbZsiCalls;

extern DizVdbCalls dizVdbCalls;
extern DizVdbZsiCalls dizVdbZsiCalls;

#ifdef __cplusplus
}
#endif

#endif /* VEKT_EMBED_TABLES_H_ */
