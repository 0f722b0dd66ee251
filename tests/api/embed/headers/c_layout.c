/* The server finds each entry of a table by its place: field i lies at byte 8 * i. Compiled as
 * C99, which has no static assertion: a false condition makes an array of negative size. */
#include <stddef.h>

#include "vekt/embed.h"

#define AT(table, field, i) \
  typedef char table##_##field[offsetof(table, field) == 8 * (i) ? 1 : -1];

AT(DizRpcCalls, initSecurity, 0)
AT(DizRpcCalls, initRpcServer, 1)
AT(DizRpcCalls, getBinding, 2)
AT(DizRpcCalls, sendRequest, 3)
AT(DizRpcCalls, sendReply, 4)
typedef char DizRpcCalls_size[sizeof(DizRpcCalls) == 8 * 5 ? 1 : -1];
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
AT(DizShmemCalls, getSharedMemPages, 0)
AT(DizShmemCalls, freeSharedMemPages, 1)
AT(DizShmemCalls, getSharedMemInfo, 2)
AT(DizCorraStatsCalls, initCorraStats, 0)
AT(DizProxyCalls, cgoCallback, 0)
AT(DizProxyCalls, containerAssign, 1)
AT(DizProxyCalls, sendRequestToZivu, 2)
AT(DizPathWalkResultWA, trailpath, 0)
typedef char DizPathWalkResultWA_fid[offsetof(DizPathWalkResultWA, fid) == 8 ? 1 : -1];
typedef char DizPathWalkResultWA_lblocks[offsetof(DizPathWalkResultWA, lblocks) == 24 ? 1 : -1];
typedef char DizPathWalkResultWA_size[sizeof(DizPathWalkResultWA) == 56 ? 1 : -1];
typedef char DizCreds_size[sizeof(DizCreds) == 72 ? 1 : -1];
typedef char DizFid_size[sizeof(DizFid) == 12 ? 1 : -1];
typedef char DizIpAddr_size[sizeof(DizIpAddr) == 24 ? 1 : -1];
typedef char DizIpAddr_family[offsetof(DizIpAddr, family) == 16 ? 1 : -1];
