/* The interface of a server that embeds the library: an object gateway, for example.
 *
 * The server loads libvektclient.so and takes the tables below by name (dlsym): each is a record
 * of function pointers whose field order is fixed. It starts the task executor with fsAsyncInit,
 * takes a file-system handle per cluster with the table's getFS, and then drives files through
 * the other fields.
 *
 * Handles are 64-bit values: a file-system handle stands for a cluster's client and is never
 * released; an open-file handle comes from fileOpen or openFid and ends with fileClose. Every entry
 * that takes a callback calls it exactly once with its argument and a code: 0, an errno value or
 * one of the codes below. A refused argument (a 0 handle or a null pointer: EINVAL; a handle that
 * no open delivered or that was closed: EBADF) is reported before the entry returns, on the
 * caller's thread; so is ESRCH when no executor thread can run the request. Otherwise the
 * callback runs on an executor thread (opens and closes by path, stats by path, walks) or on the
 * thread that completes the request. Two entries take a 0 file-system handle and run: fileOpen
 * opens in the cluster that its path names ("/vekt/NAME/..." or the default cluster), statFile
 * finds no file (ENOENT).
 *
 * Texts are NUL-terminated. What a result record points to (a trail path, a path) belongs to the
 * library and is valid only while the callback runs. */
#ifndef VEKT_EMBED_H_
#define VEKT_EMBED_H_

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of this interface besides the errno values. */
enum { DizNoMoreRows = 40001, DizES3Bucket = 40002 };

/* Each table of entries is written once, as a list of its fields in their order:
 * X(type, field, what the library fills it with), 0 for a field that is the server's own. The
 * table's record declares the fields in that order, each one pointer wide, so that field i lies
 * at byte 8 * i. */
#define DIZ_FIELD(type, field, fill) type field;

typedef void (*DizCallbackFunc)(void* arg, int err);
/* Hands over the bytes of a reply, valid only during the call. */
typedef void (*RespCopyCallbackFunc)(int length, void* bytes, void* arg);

/* A file id: container, inode within it, uniquifier. */
typedef struct DizFid {
  uint32_t cid;
  uint32_t cinum;
  uint32_t uniq;
} DizFid;

/* An identity for one request: the first numGroups (at most 16) of gids are used. */
typedef struct DizCreds {
  uint32_t uid;
  int32_t numGroups;
  uint32_t gids[16];
} DizCreds;

/* An address as the library lays it out (24 bytes): an IPv4 number, in host order, in the first
 * four bytes of addr, or an IPv6 one in network order; family AF_INET (2), AF_INET6 (10) or 0 for
 * none. */
typedef struct DizIpAddr {
  uint8_t addr[16];
  int32_t family;
  uint8_t flags;
  uint8_t padding[3];
} DizIpAddr;

/* What a path walk delivers. trailpath and fid are written only when the walk has them. */
typedef struct DizPathWalkResultWA {
  char* trailpath;
  DizFid fid;
  uint32_t itype; /* File type in the upper 16 bits, subtype in the lower. */
  uint64_t lblocks;
  uint64_t nblocks;
  uint64_t mtime; /* Milliseconds since the epoch. */
  uint64_t fileSize;
} DizPathWalkResultWA;

typedef struct DizGetPathFromFidWA {
  char* path; /* Null after a failure. */
} DizGetPathFromFidWA;

typedef int (*DizFsAsyncInit)(int numPoolThreads);
typedef void (*DizFileOpen)(uint64_t fs, const char* path, int flags, mode_t mode, uint64_t* fh,
                            DizCallbackFunc cb, void* cbArg);
typedef void (*DizFileRead)(uint64_t fh, struct iovec* iov, int niov, off_t offset,
                            ssize_t* bytesRead, DizCallbackFunc cb, void* cbArg);
typedef void (*DizFileWrite)(uint64_t fh, struct iovec* iov, int niov, off_t offset,
                             ssize_t* bytesWritten, bool waitForFlush, DizCallbackFunc cb,
                             void* cbArg);
typedef void (*DizFileClose)(uint64_t fh, DizCallbackFunc cb, void* cbArg);
typedef void (*DizGetFileSystem)(const char* clusterName, bool isCorra, uint64_t* fs,
                                 DizCallbackFunc cb, void* cbArg);
typedef void (*DizCreateDanglingFid)(uint64_t fs, uint32_t cid, DizFid* parent, int ftype,
                                     int fsubtype, int compressType, int64_t chunkIdx,
                                     int64_t chunkSize, DizFid* retfid, uint64_t* retSnapId,
                                     DizCallbackFunc cb, void* cbArg);
typedef void (*DizOpenFid)(uint64_t fs, DizFid* fid, int flags, uint64_t* fh, DizCreds* creds,
                           DizCallbackFunc cb, void* cbArg);
/* With a fid, fh is a file-system handle; without one, an open-file handle. */
typedef void (*DizStatFid)(uint64_t fh, DizFid* fid, uint64_t* lblocks, uint64_t* nblocks,
                           uint64_t* mtime, uint64_t* size, DizCallbackFunc cb, void* cbArg);
typedef void (*DizStatFile)(uint64_t fs, const char* path, uint64_t* lblocks, uint64_t* nblocks,
                            uint64_t* mtime, uint64_t* size, uint32_t* itype, DizFid* retFid,
                            DizCreds creds, DizCallbackFunc cb, void* cbArg);
typedef void (*DizSyncFileAndConfirm)(uint64_t fh, DizFid* fid, DizFid* verifyParent,
                                      int64_t verifyBlocks, uint64_t* lblocks, uint64_t* nblocks,
                                      uint64_t* mtime, uint64_t* size, DizCallbackFunc cb,
                                      void* cbArg);
typedef void (*DizGetPathFromFid)(uint64_t fs, DizFid* fid, DizGetPathFromFidWA* result,
                                  DizCallbackFunc cb, void* cbArg);
typedef void (*DizDeleteFid)(uint64_t fs, DizFid* fid, uint64_t minSnapId, DizCallbackFunc cb,
                             void* cbArg);
typedef void (*DizCreateBucket)(uint64_t fs, const char* parent, const char* bucketName,
                                const char* domainName, const char* accountName, uint32_t accountId,
                                bool worm, uint64_t ownerUid, bool* isStorageOptimizedEC,
                                char** errRespPtr, DizCallbackFunc cb, void* cbArg);
typedef void (*DizRemoveBucket)(uint64_t fs, const char* bucketName, const char* domainName,
                                char** errRespPtr, DizCallbackFunc cb, void* cbArg);
typedef void (*DizCreateAccount)(uint64_t fs, const char* domainName, const char* accountName,
                                 const void* accountPropsBuf, int accountPropsLen,
                                 char** errRespPtr, DizCallbackFunc cb, void* cbArg);
typedef void (*DizDeleteAccount)(uint64_t fs, const char* domainName, const char* accountName,
                                 char** errRespPtr, DizCallbackFunc cb, void* cbArg);
typedef void (*DizSendRequestToFsrv)(uint64_t fs, const DizFid* fid, int rpcProg, int rpcProc,
                                     const void* reqBuf, int reqLen,
                                     RespCopyCallbackFunc respCopyCb, void* copyArg,
                                     DizCallbackFunc cb, void* cbArg);
typedef void (*DizSendRequestToLocalService)(uint64_t fs, uint16_t port, int rpcProg, int rpcProc,
                                             const void* reqBuf, int reqLen,
                                             RespCopyCallbackFunc respCopyCb, void* copyArg,
                                             DizCallbackFunc cb, void* cbArg);
typedef void (*DizPathWalk)(uint64_t fs, const char* path, int resolveLast, int isTable,
                            int skipCache, int abortAtS3Bucket, DizPathWalkResultWA* result,
                            DizCreds* userCreds, DizCallbackFunc cb, void* cbArg);
typedef void (*DizAdviseFid)(uint64_t fs, const DizFid* fid, uint64_t offset, uint64_t lenToAdvise,
                             bool needsToBeCached, DizCallbackFunc cb, void* cbArg);
typedef void (*DizImportFileChunks)(uint64_t fh, DizFid* fids, int numFids, uint64_t chunkSize,
                                    DizCallbackFunc cb, void* cbArg);
typedef void (*DizGetInterfaces)(uint64_t fs, RespCopyCallbackFunc respCopyCb, void* copyArg,
                                 DizCallbackFunc cb, void* cbArg);
typedef void (*DizGetVipInterfaces)(uint64_t fs, RespCopyCallbackFunc respCopyCb, void* copyArg,
                                    DizCallbackFunc cb, void* cbArg);
typedef void (*DizSetRdmaTransport)(uint64_t fs, bool enableSupport);
/* Forgets the cached entries of a bucket directory and of its two tables. */
typedef void (*DizInvalClntCaches)(uint64_t fs, const char* name, int nameLen, const char* path,
                                   int pathLen, const DizFid* bucketFid, const DizFid* parentFid);
typedef void (*DizFetchFids)(uint64_t fs, DizFid* primaryFid, uint64_t chunkIdx, uint32_t maxFids,
                             DizFid* fids, bool* eof, DizCallbackFunc cb, void* cbArg);

/* The server's own RPCs. A binding handle stands for a connection to a peer: delivered by
 * getBinding (never released) or with an incoming call, whose call-context handle the call's one
 * sendReply consumes. */
typedef void (*RpcThrUpCallFunc)(uint32_t serverIdx, uint64_t binding, uint64_t ctx, int progId,
                                 int procId, uint8_t* msg, int msgLen);
/* 0 when the default cluster is named and, if it is secure, its tickets installed; ENOENT without
 * a default cluster in the cluster list. On a secure cluster a server (server true) gets -1 when
 * its server ticket file is missing or holds no ticket of the cluster's metadata service, the
 * reason being written on standard error; a client gets the error of loading its ticket file,
 * ENOSPC for a path of more than 1023 bytes. Either gets ENOENT when the file holds no ticket of
 * the cluster of the kind that a client's ticket file holds. Call it once, before any other thread
 * uses the library. */
typedef int (*DizInitSecurity)(bool server);
/* Starts the RPC server moduleIdx on port, whose calls of the programs progIds go to fn on that
 * server's thread, the bytes valid until the call's reply. 0, or the errno value of the start (a
 * server that runs already is no failure, whatever its port). Call it before the first getFS,
 * whose start-up runs every RPC server not yet running, on any free port. */
typedef int (*DizInitRpcServer)(void* processNm, uint32_t processNmLen, uint32_t port,
                                uint32_t numThreads, int* progIds, uint32_t numProgIds,
                                uint32_t moduleIdx, bool isClient, RpcThrUpCallFunc fn);
/* The binding to the peer at ips (those of family 0 are skipped) and port, the same for the same
 * peer; 0 when none can be had. hName, srcPort and moduleIdx are not used. */
typedef uint64_t (*DizGetBinding)(void* hName, uint32_t hNameLen, DizIpAddr* ips, uint32_t numIps,
                                  uint32_t port, uint32_t srcPort, bool isSecure,
                                  uint32_t moduleIdx, uint32_t flags, uint64_t peerId);
/* Sends the bytes of iov[0] as the request. crf sees the reply's bytes, valid only during that
 * call. With cb, returns 0 once the request is queued (the bytes stay the caller's until cb) and
 * cb later has the call's code; crf and cb then run on an RPC thread and must not block. Without
 * cb, waits and returns the call's code. EINVAL for a 0 binding or a null pointer, EBADF for a
 * binding that getBinding did not deliver, EOPNOTSUPP with hasRdmaPayload. */
typedef int (*DizSendRequest)(uint64_t binding, int progId, int procId, bool encryptProtobuf,
                              bool hasRdmaPayload, struct iovec* iov, RespCopyCallbackFunc crf,
                              void* cbarg1, DizCallbackFunc cb, void* cbarg2);
/* Answers an incoming call with the bytes of ciovec[0], which stay the caller's until cb; cb hears
 * the outcome of the send on an RPC thread. Without cb, waits and returns that outcome: never so
 * on the RPC thread that handed over the call, which would wait for itself. */
typedef int (*DizSendReply)(uint64_t binding, uint64_t ctx, struct iovec* ciovec,
                            DizCallbackFunc cb, void* cbarg);

#define DIZ_RPC_CALLS(X)                            \
  X(DizInitSecurity, initSecurity, InitSecurity)    \
  X(DizInitRpcServer, initRpcServer, InitRpcServer) \
  X(DizGetBinding, getBinding, GetBinding)          \
  X(DizSendRequest, sendRequest, SendRequest)       \
  X(DizSendReply, sendReply, SendReply)
typedef struct DizRpcCalls {
  DIZ_RPC_CALLS(DIZ_FIELD)
} DizRpcCalls;

/* The default cluster's name once initSecurity has found it, else null. */
extern char* diz_ClusterName;

/* The file client's entries. cgoCallback is the server's to fill and is never called. */
#define DIZ_FILE_CLIENT_CALLS(X)                                                        \
  X(DizCallbackFunc, cgoCallback, 0)                                                    \
  X(DizFsAsyncInit, fsAsyncInit, fsAsyncInit)                                           \
  X(DizFileOpen, fileOpen, Open)                                                        \
  /* Only the first iovec is used. */                                                   \
  X(DizFileRead, fileRead, ReadFile)                                                    \
  X(DizFileWrite, fileWrite, WriteFile)                                                 \
  X(DizFileClose, fileClose, Close)                                                     \
  X(DizGetFileSystem, getFS, GetFileSystem)                                             \
  X(DizCreateDanglingFid, createDanglingFid, CreateDanglingFid)                         \
  X(DizOpenFid, openFid, OpenFid)                                                       \
  X(DizStatFid, statFid, FidStat)                                                       \
  X(DizStatFile, statFile, FileStat)                                                    \
  X(DizSyncFileAndConfirm, syncFileAndConfirm, SyncFileAndConfirm)                      \
  X(DizGetPathFromFid, getPathFromFid, GetPathFromFid)                                  \
  X(DizDeleteFid, deleteFid, DeleteDangling)                                            \
  X(DizCreateBucket, createBucket, CreateS3Bucket)                                      \
  X(DizRemoveBucket, removeBucket, RemoveS3Bucket)                                      \
  X(DizCreateAccount, createAccount, CreateS3Account)                                   \
  X(DizDeleteAccount, deleteAccount, DeleteS3Account)                                   \
  X(DizSendRequestToFsrv, sendRequestToFsrv, SendRequestToFsrv)                         \
  X(DizSendRequestToLocalService, sendRequestToLocalService, SendRequestToLocalService) \
  X(DizPathWalk, pathWalk, PathWalk)                                                    \
  X(DizAdviseFid, adviseFid, AdviseFid)                                                 \
  X(DizImportFileChunks, importFileChunks, ImportFileChunks)                            \
  X(DizGetInterfaces, getInterfaces, GetInterfaces)                                     \
  X(DizGetVipInterfaces, getVipInterfaces, GetVipInterfaces)                            \
  X(DizSetRdmaTransport, setRdmaTransport, SetRdmaTransport)                            \
  X(DizInvalClntCaches, invalClntCaches, InvalClntCaches)                               \
  X(DizFetchFids, fetchFids, FetchFids)
typedef struct DizFileClientCalls {
  DIZ_FILE_CLIENT_CALLS(DIZ_FIELD)
} DizFileClientCalls;

/* Stores through its argument the address of the server's counters: 34 words of the node's
 * statistics segment (key: the file server's port), which other processes attach and read; or,
 * when no segment can be had, of a private area. */
typedef void (*DizInitCorraStats)(uint64_t* dizCorraStats);

#define DIZ_CORRA_STATS_CALLS(X) X(DizInitCorraStats, initCorraStats, InitCorraStats)
typedef struct DizCorraStatsCalls {
  DIZ_CORRA_STATS_CALLS(DIZ_FIELD)
} DizCorraStatsCalls;

/* Pages of 128 KiB of the client's shared memory, for data that the server hands to a write.
 * Taking pages calls back before it returns: ENOMEM when none is free, else 0 with the number
 * granted, which may be fewer than asked. A page handed to a write that does not wait goes back to
 * the pool by itself. */
typedef void (*GetSharedMemPages)(int numReqBuffers, uint64_t* buffers, int* numRespBuffers,
                                  DizCallbackFunc cb, void* cbArg);
typedef void (*FreeSharedMemPages)(int numBuffers, uint64_t* buffers);
typedef void (*GetSharedMemInfo)(uint64_t* base, uint64_t* size);

#define DIZ_SHMEM_CALLS(X)                                      \
  X(GetSharedMemPages, getSharedMemPages, GetSharedMemPages)    \
  X(FreeSharedMemPages, freeSharedMemPages, FreeSharedMemPages) \
  X(GetSharedMemInfo, getSharedMemInfo, GetSharedMemInfo)
typedef struct DizShmemCalls {
  DIZ_SHMEM_CALLS(DIZ_FIELD)
} DizShmemCalls;

/* Containers of a volume for new data, for the client at clientIp (a DizIpAddr; null, or one of
 * family 0: this host, port 0) and port. After 0 the serialized reply, whose own status is inside
 * it, is at *respPtr for *respLen bytes (when both are given) until the callback returns. */
typedef void (*DizContainerAssign)(uint64_t fs, uint32_t volId, bool fetchMetaContainers,
                                   void* clientIp, uint32_t port, char** respPtr, int* respLen,
                                   DizCallbackFunc cb, void* cbArg);
typedef void (*DizSendRequestToZivu)(uint64_t fs, int rpcProg, int rpcProc, const void* reqBuf,
                                     int reqLen, RespCopyCallbackFunc respCopyCb, void* copyArg,
                                     DizCallbackFunc cb, void* cbArg);

/* Requests to the cluster's metadata service. cgoCallback is the server's and is never called. */
#define DIZ_PROXY_CALLS(X)                                \
  X(DizCallbackFunc, cgoCallback, 0)                      \
  X(DizContainerAssign, containerAssign, ContainerAssign) \
  X(DizSendRequestToZivu, sendRequestToZivu, SendRequestToZivu)
typedef struct DizProxyCalls {
  DIZ_PROXY_CALLS(DIZ_FIELD)
} DizProxyCalls;

extern DizRpcCalls dizRpcCalls;
extern DizFileClientCalls dizFileClientCalls;
extern DizProxyCalls dizProxyCalls;
extern DizShmemCalls dizSharedMemoryCalls;
extern DizCorraStatsCalls dizCorraStatsCalls;

/* The flow control of writes to one file: while more than this many writes of a file are
 * outstanding, their callbacks wait. The server may change it at any time. */
extern int32_t g_InodeMaxAsyncWriteReq;

#ifdef __cplusplus
}
#endif

/* The table half. */
#include "vekt/embed_tables.h"

#endif /* VEKT_EMBED_H_ */
