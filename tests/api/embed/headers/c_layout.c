/* The server finds each entry of a table by its place: field i lies at byte 8 * i. Compiled as
 * C99, which has no static assertion: a false condition makes an array of negative size. */
#include <stddef.h>

#include "vekt/embed.h"

/* Stops the build when a table or record declared in vekt/embed.h moves away from the byte places
   pinned below. Every check is a typedef, so nothing here runs or takes storage. AT pins one entry
   and brings its own semicolon, which is why its uses have none; the plain typedefs pin total
   sizes and places given directly in bytes. The typedef's name joins table and field, so
   cgoCallback can be checked in several tables without a clash. Renaming or removing a listed
   field also fails, because offsetof no longer finds it. */
#define AT(table, field, i) \
  typedef char table##_##field[offsetof(table, field) == 8 * (i) ? 1 : -1];

/* Entry 4, sendReply, must start at byte 32, and the size check after it requires 40 bytes for the
   five entries. A sixth entry added at the end would leave all five places true, and only the size
   check would fail. If entries took four bytes each, entry 1 would start at byte 4 and be refused. */
AT(DizRpcCalls, initSecurity, 0)
AT(DizRpcCalls, initRpcServer, 1)
AT(DizRpcCalls, getBinding, 2)
AT(DizRpcCalls, sendRequest, 3)
AT(DizRpcCalls, sendReply, 4)
typedef char DizRpcCalls_size[sizeof(DizRpcCalls) == 8 * 5 ? 1 : -1];
/* Order matters here as much as presence: a new entry placed before getFS would push it from byte
   48 to 56 and fail its check and those of the entries after it. An entry added at the end takes
   index 28, and the count in the size check goes to 29 with it. */
AT(DizFileClientCalls, cgoCallback, 0)
AT(DizFileClientCalls, fsAsyncInit, 1)
AT(DizFileClientCalls, fileOpen, 2)
AT(DizFileClientCalls, fileRead, 3)
AT(DizFileClientCalls, fileWrite, 4)
AT(DizFileClientCalls, fileClose, 5)
AT(DizFileClientCalls, getFS, 6)
AT(DizFileClientCalls, createDanglingFid, 7)
AT(DizFileClientCalls, openFid, 8)
AT(DizFileClientCalls, statFid, 9)
AT(DizFileClientCalls, statFile, 10)
AT(DizFileClientCalls, syncFileAndConfirm, 11)
AT(DizFileClientCalls, getPathFromFid, 12)
AT(DizFileClientCalls, deleteFid, 13)
AT(DizFileClientCalls, createBucket, 14)
AT(DizFileClientCalls, removeBucket, 15)
AT(DizFileClientCalls, createAccount, 16)
AT(DizFileClientCalls, deleteAccount, 17)
AT(DizFileClientCalls, sendRequestToFsrv, 18)
AT(DizFileClientCalls, sendRequestToLocalService, 19)
AT(DizFileClientCalls, pathWalk, 20)
AT(DizFileClientCalls, adviseFid, 21)
AT(DizFileClientCalls, importFileChunks, 22)
AT(DizFileClientCalls, getInterfaces, 23)
AT(DizFileClientCalls, getVipInterfaces, 24)
AT(DizFileClientCalls, setRdmaTransport, 25)
AT(DizFileClientCalls, invalClntCaches, 26)
AT(DizFileClientCalls, fetchFids, 27)
typedef char DizFileClientCalls_size[sizeof(DizFileClientCalls) == 8 * 28 ? 1 : -1];
/* No total size is pinned for this table or the next two, so their checks fix the places of the
   listed entries and say nothing about what follows the last one. */
AT(DizShmemCalls, getSharedMemPages, 0)
AT(DizShmemCalls, freeSharedMemPages, 1)
AT(DizShmemCalls, getSharedMemInfo, 2)
AT(DizCorraStatsCalls, initCorraStats, 0)
AT(DizProxyCalls, cgoCallback, 0)
AT(DizProxyCalls, containerAssign, 1)
AT(DizProxyCalls, sendRequestToZivu, 2)
AT(DizPathWalkResultWA, trailpath, 0)
typedef char DizPathWalkResultWA_fid[offsetof(DizPathWalkResultWA, fid) == 8 ? 1 : -1];
/* fid starts at byte 8 and a DizFid takes 12 bytes, so it ends at 20 and four bytes lie between it
   and lblocks. */
typedef char DizPathWalkResultWA_lblocks[offsetof(DizPathWalkResultWA, lblocks) == 24 ? 1 : -1];
typedef char DizPathWalkResultWA_size[sizeof(DizPathWalkResultWA) == 56 ? 1 : -1];
/* Only the total is pinned: exchanging two members of equal size and alignment would leave this
   true. */
typedef char DizCreds_size[sizeof(DizCreds) == 72 ? 1 : -1];
/* A size of 12 is not a multiple of 8, so no member of DizFid can need 8-byte alignment. */
typedef char DizFid_size[sizeof(DizFid) == 12 ? 1 : -1];
typedef char DizIpAddr_size[sizeof(DizIpAddr) == 24 ? 1 : -1];
/* Together with the size of 24, this leaves 16 bytes ahead of family and eight from its start to
   the end, any padding included. */
typedef char DizIpAddr_family[offsetof(DizIpAddr, family) == 16 ? 1 : -1];
/* The last entry, index 68, starts at byte 544, and the table ends at 552. An entry inserted after
   vdbPutSend would move vdbGetCreate from byte 232 to 240, so even a call that belongs with the
   puts can be added only at the end. */
AT(DizVdbCalls, cgoCallback, 0)
AT(DizVdbCalls, vdbConnectionCreate, 1)
AT(DizVdbCalls, vdbConnectionDestroy, 2)
AT(DizVdbCalls, vdbAdminCreate, 3)
AT(DizVdbCalls, vdbAdminDestroy, 4)
AT(DizVdbCalls, vdbClientCreate, 5)
AT(DizVdbCalls, vdbClientDestroy, 6)
AT(DizVdbCalls, vdbColdescCreate, 7)
AT(DizVdbCalls, vdbColdescDestroy, 8)
AT(DizVdbCalls, vdbColdescSetMaxVersions, 9)
AT(DizVdbCalls, vdbColdescSetMinVersions, 10)
AT(DizVdbCalls, vdbColdescSetTTL, 11)
AT(DizVdbCalls, vdbColdescSetInMemory, 12)
AT(DizVdbCalls, vdbTableCreate, 13)
AT(DizVdbCalls, vdbTableExists, 14)
AT(DizVdbCalls, vdbTableDelete, 15)
AT(DizVdbCalls, vdbTableExpire, 16)
AT(DizVdbCalls, vdbTableIsOLT, 17)
AT(DizVdbCalls, vdbTableAddColumnFamily, 18)
AT(DizVdbCalls, vdbTableModifyColumnFamily, 19)
AT(DizVdbCalls, vdbPutCreate, 20)
AT(DizVdbCalls, vdbPutDestroy, 21)
AT(DizVdbCalls, vdbPutSetTableName, 22)
AT(DizVdbCalls, vdbPutSetDurability, 23)
AT(DizVdbCalls, vdbPutSetBufferable, 24)
AT(DizVdbCalls, vdbPutAddColumn, 25)
AT(DizVdbCalls, vdbPutAddTsColumn, 26)
AT(DizVdbCalls, vdbPutAddDeleteColumn, 27)
AT(DizVdbCalls, vdbPutSend, 28)
AT(DizVdbCalls, vdbGetCreate, 29)
AT(DizVdbCalls, vdbGetDestroy, 30)
AT(DizVdbCalls, vdbGetSetTableName, 31)
AT(DizVdbCalls, vdbGetSetFilter, 32)
AT(DizVdbCalls, vdbGetSetNumVersions, 33)
AT(DizVdbCalls, vdbGetSetTimeStamp, 34)
AT(DizVdbCalls, vdbGetSetTimeRange, 35)
AT(DizVdbCalls, vdbGetAddColumn, 36)
AT(DizVdbCalls, vdbGetSend, 37)
AT(DizVdbCalls, vdbMultiGetCreate, 38)
AT(DizVdbCalls, vdbMultiGetDestroy, 39)
AT(DizVdbCalls, vdbMultiGetSetTableName, 40)
AT(DizVdbCalls, vdbMultiGetSetFilter, 41)
AT(DizVdbCalls, vdbMultiGetSetNumVersions, 42)
AT(DizVdbCalls, vdbMultiGetSetTimeStamp, 43)
AT(DizVdbCalls, vdbMultiGetSetTimeRange, 44)
AT(DizVdbCalls, vdbMultiGetAddColumn, 45)
AT(DizVdbCalls, vdbMultiGetSend, 46)
AT(DizVdbCalls, vdbScannerCreate, 47)
AT(DizVdbCalls, vdbScannerDestroy, 48)
AT(DizVdbCalls, vdbScannerSetTable, 49)
AT(DizVdbCalls, vdbScannerSetMaxRows, 50)
AT(DizVdbCalls, vdbScannerSetNumVersions, 51)
AT(DizVdbCalls, vdbScannerSetTimeStamp, 52)
AT(DizVdbCalls, vdbScannerSetTimeRange, 53)
AT(DizVdbCalls, vdbScannerAddFilter, 54)
AT(DizVdbCalls, vdbScannerAddColumn, 55)
AT(DizVdbCalls, vdbScannerSetStartRowKey, 56)
AT(DizVdbCalls, vdbScannerSetEndRowKey, 57)
AT(DizVdbCalls, vdbScannerSetNextRowKey, 58)
AT(DizVdbCalls, vdbScannerNext, 59)
AT(DizVdbCalls, vdbDeleteCreate, 60)
AT(DizVdbCalls, vdbDeleteDestroy, 61)
AT(DizVdbCalls, vdbDeleteSetTable, 62)
AT(DizVdbCalls, vdbDeleteAddColumn, 63)
AT(DizVdbCalls, vdbDeleteSetMinSnapId, 64)
AT(DizVdbCalls, vdbDeleteSend, 65)
AT(DizVdbCalls, vdbUpdateObjStoreAttrs, 66)
AT(DizVdbCalls, vdbGetObjStoreAttrs, 67)
AT(DizVdbCalls, vdbUpdateBucketVn, 68)
typedef char DizVdbCalls_size[sizeof(DizVdbCalls) == 8 * 69 ? 1 : -1];
AT(DizVdbZsiCalls, cgoCallback, 0)
AT(DizVdbZsiCalls, vdbZsiSetProcAsCorra, 1)
AT(DizVdbZsiCalls, vdbZsiTableSetAsOLT, 2)
AT(DizVdbZsiCalls, vdbZsiPutCreate, 3)
AT(DizVdbZsiCalls, vdbZsiPutSetGenVersionId, 4)
AT(DizVdbZsiCalls, vdbZsiPutSetMinSnapId, 5)
AT(DizVdbZsiCalls, vdbZsiPutSend, 6)
AT(DizVdbZsiCalls, vdbZsiDeleteCreate, 7)
typedef char DizVdbZsiCalls_size[sizeof(DizVdbZsiCalls) == 8 * 8 ? 1 : -1];
/* The records that the server passes with a table request, or reads from a completion. */
typedef char VdbResult_cells[offsetof(VdbResult, cells) == 16 ? 1 : -1];
/* With cells at byte 16, this gives cells exactly eight bytes up to cellCount. */
typedef char VdbResult_cellCount[offsetof(VdbResult, cellCount) == 24 ? 1 : -1];
typedef char DizVdbResultsWA_numResults[offsetof(DizVdbResultsWA, numResults) == 8 ? 1 : -1];
typedef char DizVdbResultsWA_cbarg[offsetof(DizVdbResultsWA, cbarg) == 16 ? 1 : -1];
typedef char DizVdbResultsWA_schemaVn[offsetof(DizVdbResultsWA, schemaVn) == 24 ? 1 : -1];
/* version has up to 16 bytes here, from 8 to schemaVn at 24. */
typedef char DizZsiPutResultWA_version[offsetof(DizZsiPutResultWA, version) == 8 ? 1 : -1];
typedef char DizZsiPutResultWA_schemaVn[offsetof(DizZsiPutResultWA, schemaVn) == 24 ? 1 : -1];
/* Only the size is held, not the places of the members inside. */
typedef char DizAttrsWA_size[sizeof(DizAttrsWA) == 16 ? 1 : -1];
