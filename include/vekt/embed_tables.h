/* The table half of the embedding interface (included by vekt/embed.h): the tables dizVdbCalls and
 * dizVdbZsiCalls, through which the server reaches the cluster's tables with plain values.
 *
 * Handles are 64-bit values, the addresses of the C table API's handles (vekt/table.h), 0 for
 * none; the fields that hold a function of that API take the same value as a pointer. Byte strings
 * come as iovec records; a length above 2147483647 is refused with EINVAL (22), and a create so
 * refused writes no handle. The names of table administration are NUL-terminated texts, whose
 * iov_len is not read.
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
typedef struct DizVdbCalls {
  DizVdbCallbackFunc cgoCallback;
  DizVdbConnectionCreate vdbConnectionCreate;
  DizVdbDestroy vdbConnectionDestroy;
  DizVdbHandleCreate vdbAdminCreate;
  DizVdbDestroyAndCallCB vdbAdminDestroy;
  DizVdbHandleCreate vdbClientCreate;
  DizVdbDestroyAndCallCB vdbClientDestroy;
  DizVdbColdescCreate vdbColdescCreate;
  DizVdbDestroy vdbColdescDestroy;
  DizVdbSetInt32 vdbColdescSetMaxVersions;
  DizVdbSetInt32 vdbColdescSetMinVersions;
  DizVdbSetInt32 vdbColdescSetTTL;
  DizVdbSetInt32 vdbColdescSetInMemory;
  DizVdbTableCreate vdbTableCreate;
  DizVdbTableByName vdbTableExists;
  DizVdbTableByName vdbTableDelete;
  DizVdbTableByName vdbTableExpire;
  DizVdbTableByName vdbTableIsOLT;
  DizVdbTableFamily vdbTableAddColumnFamily;
  DizVdbTableFamily vdbTableModifyColumnFamily;
  DizVdbKeyCreate vdbPutCreate;
  DizVdbDestroy vdbPutDestroy;
  DizVdbSetBytes vdbPutSetTableName;
  DizVdbSetBool vdbPutSetDurability;
  DizVdbSetBool vdbPutSetBufferable;
  DizVdbPutAddColumn vdbPutAddColumn;
  DizVdbPutAddTsColumn vdbPutAddTsColumn;
  DizVdbAddColumn vdbPutAddDeleteColumn;
  DizVdbSend vdbPutSend;
  DizVdbKeyCreate vdbGetCreate;
  DizVdbDestroy vdbGetDestroy;
  DizVdbSetBytes vdbGetSetTableName;
  DizVdbSetBytes vdbGetSetFilter;
  DizVdbSetInt32 vdbGetSetNumVersions;
  DizVdbSetTimeStamp vdbGetSetTimeStamp;
  DizVdbSetTimeRange vdbGetSetTimeRange;
  DizVdbAddColumn vdbGetAddColumn;
  DizVdbSend vdbGetSend;
  DizVdbMultiGetCreate vdbMultiGetCreate;
  DizVdbDestroy vdbMultiGetDestroy;
  DizVdbSetBytes vdbMultiGetSetTableName;
  DizVdbMultiGetSetBytes vdbMultiGetSetFilter;
  DizVdbMultiGetSetNumVersions vdbMultiGetSetNumVersions;
  DizVdbMultiGetSetTimeStamp vdbMultiGetSetTimeStamp;
  DizVdbMultiGetSetTimeRange vdbMultiGetSetTimeRange;
  DizVdbMultiGetAddColumn vdbMultiGetAddColumn;
  DizVdbSend vdbMultiGetSend;
  DizVdbHandleCreate vdbScannerCreate;
  DizVdbDestroyAndCallCB vdbScannerDestroy;
  DizVdbSetBytes vdbScannerSetTable;
  DizVdbSetUint32 vdbScannerSetMaxRows;
  DizVdbSetUint32 vdbScannerSetNumVersions;
  DizVdbSetTimeStamp vdbScannerSetTimeStamp;
  DizVdbSetTimeRange vdbScannerSetTimeRange;
  DizVdbSetBytes vdbScannerAddFilter;
  DizVdbAddColumn vdbScannerAddColumn;
  DizVdbSetBytes vdbScannerSetStartRowKey;
  DizVdbSetBytes vdbScannerSetEndRowKey;
  DizVdbSetBytes vdbScannerSetNextRowKey;
  DizVdbScannerNext vdbScannerNext;
  DizVdbKeyCreate vdbDeleteCreate;
  DizVdbDestroy vdbDeleteDestroy;
  DizVdbSetBytes vdbDeleteSetTable;
  DizVdbDeleteAddColumn vdbDeleteAddColumn;
  DizVdbSetUint64 vdbDeleteSetMinSnapId;
  DizVdbSend vdbDeleteSend;
  DizVdbUpdateObjStoreAttrs vdbUpdateObjStoreAttrs;
  DizVdbGetObjStoreAttrs vdbGetObjStoreAttrs;
  DizVdbUpdateBucketVn vdbUpdateBucketVn;
} DizVdbCalls;

typedef struct DizVdbZsiCalls {
  DizVdbCallbackFunc cgoCallback;
  DizVdbZsiSetProcAsCorra vdbZsiSetProcAsCorra;
  DizVdbTableByName vdbZsiTableSetAsOLT;
  DizVdbKeyCreate vdbZsiPutCreate;
  DizVdbSetBool vdbZsiPutSetGenVersionId;
  DizVdbSetUint64 vdbZsiPutSetMinSnapId;
  DizVdbZsiPutSend vdbZsiPutSend;
  DizVdbKeyCreate vdbZsiDeleteCreate;
} DizVdbZsiCalls;

extern DizVdbCalls dizVdbCalls;
extern DizVdbZsiCalls dizVdbZsiCalls;

#ifdef __cplusplus
}
#endif

#endif /* VEKT_EMBED_TABLES_H_ */
