// The entry points of an embedding server's file interface, as the server reaches them directly
// (C++) or through the tables of vekt/embed.h. Any thread may call them; see embed.h for the
// callbacks' threads.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/callback.h"
#include "cluster/fid.h"
#include "vekt/embed.h"
#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
class FidMsg;
class IpAddr;
class VekClient;

// The server's identity for one request; its layout is the server's.
using Creds = ::DizCreds;
static_assert(sizeof(Fid) == sizeof(DizFid) && sizeof(Creds) == 72);

inline Fid* AsFid(DizFid* fid) { return reinterpret_cast<Fid*>(fid); }
inline const Fid* AsFid(const DizFid* fid) { return reinterpret_cast<const Fid*>(fid); }

// 0, or the executor's start-up error. The first call decides; later ones change nothing.
VEKT_EXPORT int fsAsyncInit(int numPoolThreads);
VEKT_EXPORT void GetFileSystem(const char* clusterName, bool isCorra, uint64_t* fs,
                               CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void ConvertToFidMsg(FidMsg& fidMsg, const Fid& fid);
// At most 16 groups, whatever numGroups says.
VEKT_EXPORT void CreateCredentials(const Creds& creds, CredentialsMsg& credsMsg);
// The client of the cluster that an absolute path names ("/vekt/NAME/..." or the default one);
// `*newPath`, if asked for, points behind "/vekt/NAME" when the path names its cluster.
VEKT_EXPORT VekClient* GetClientFromPath(const char* uri, const char** newPath, bool isCorra,
                                         int* err);

VEKT_EXPORT void Open(uint64_t fs, const char* path, int flags, mode_t mode, uint64_t* fh,
                      CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void Close(uint64_t fh, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void FileStat(uint64_t fs, const char* path, uint64_t* lblocks, uint64_t* nblocks,
                          uint64_t* mtime, uint64_t* size, uint32_t* itype, Fid* retFid,
                          Creds creds, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void FidStat(uint64_t fh, Fid* fid, uint64_t* lblocks, uint64_t* nblocks,
                         uint64_t* mtime, uint64_t* size, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void PathWalk(uint64_t fh, const char* path, int resolveLast, int isTable,
                          int skipCache, int abortAtS3Bucket, DizPathWalkResultWA* pwrwa,
                          Creds* userCreds, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void GetPathFromFid(uint64_t fs, Fid* fid, DizGetPathFromFidWA* ggpffwa,
                                CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void OpenFid(uint64_t fs, Fid* fid, int flags, uint64_t* fh, Creds* creds,
                         CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void Read(uint64_t fh, void* buf, size_t count, off_t offset, ssize_t* bytesRead,
                      Creds* userCreds, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void Write(uint64_t fh, void* buf, size_t count, off_t offset, ssize_t* bytesWritten,
                       bool waitForFlush, CallbackFunc* cb, void* cbArg);
// Syncs the file that `fid` names in the cluster of file-system handle `fh`, or without a fid the
// file open as `fh`; confirms it as well when a parent or a block count is to be verified.
VEKT_EXPORT void SyncFileAndConfirm(uint64_t fh, Fid* fid, Fid* verifyParent, int64_t verifyBlocks,
                                    uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
                                    uint64_t* size, CallbackFunc* cb, void* cbArg);
// Up to `maxFids` chunk fids of a file from chunk `chunkIdx` on; the entries past those the file
// has are 0.0.0.
VEKT_EXPORT void FetchFids(uint64_t fs, Fid* primaryFid, uint64_t chunkIdx, uint32_t maxFids,
                           Fid* fids, bool* eof, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void AdviseFid(uint64_t fs, const Fid* fid, uint64_t offset, uint64_t lenToAdvise,
                           bool needsToBeCached, CallbackFunc* cb, void* cbArg);
// Makes the files fids[0] to fids[numFids - 1] the chunks 0 to numFids - 1 of the file open as
// `fh`, whose chunk size and that of the last of them become `chunkSize`; the others must have it.
// The chunks are imported from the last down, one at a time, and stay imported after a failure.
// EPERM when the file keeps another chunk size. `fids` stays the caller's until `cb`.
VEKT_EXPORT void ImportFileChunks(uint64_t fh, Fid* fids, int numFids, uint64_t chunkSize,
                                  CallbackFunc* cb, void* cbArg);

// Buckets and accounts. Each checks its arguments on the caller's thread and refuses through `cb`
// before it returns: EINVAL for a 0 handle, a missing text or buffer, or no `errRespPtr` (with no
// `cb`, nothing runs at all), EBADF for a handle that GetFileSystem did not deliver, ENAMETOOLONG
// for a name of 64 bytes or more (a parent path of 1024 or more), EBADE for account properties
// that do not parse, ESRCH when no executor thread runs. Otherwise `*errRespPtr` points, before the
// call returns, at a text that is empty or, after a failure, says what failed; it is valid until
// `cb` returns. The operation runs on an executor thread, and `cb` is called there.
//
// `parent` may be null: ZIVU then places the bucket. `*isStorageOptimizedEC` is written before
// `cb`.
VEKT_EXPORT void CreateS3Bucket(uint64_t fs, const char* parent, const char* bucketName,
                                const char* domainName, const char* accountName, uint32_t accountId,
                                bool worm, uint64_t onwerUid, bool* isStorageOptimizedEC,
                                char** errRespPtr, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void RemoveS3Bucket(uint64_t fs, const char* bucketName, const char* domainName,
                                char** errRespPtr, CallbackFunc* cb, void* cbArg);
// `accountPropsBuf` holds a serialized S3AccountProperties; 0 bytes at it are the empty message.
VEKT_EXPORT void CreateS3Account(uint64_t fs, const char* domainName, const char* accountName,
                                 const void* accountPropsBuf, int accountPropsLen,
                                 char** errRespPtr, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void DeleteS3Account(uint64_t fs, const char* domainName, const char* accountName,
                                 char** errRespPtr, CallbackFunc* cb, void* cbArg);

VEKT_EXPORT void CreateDanglingFid(uint64_t fs, uint32_t cid, Fid* parent, int ftype, int fsubtype,
                                   int compressType, int64_t chunkIdx, int64_t chunkSize,
                                   Fid* retfid, uint64_t* retSnapId, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void DeleteDangling(uint64_t fs, Fid* fid, uint64_t minSnapId, CallbackFunc* cb,
                                void* cbArg);
VEKT_EXPORT void InvalClntCaches(uint64_t fs, const char* name, int nameLen, const char* path,
                                 int pathLen, const Fid* bucketFid, const Fid* parentFid);
VEKT_EXPORT void GetSharedMemPages(int numReqBuffers, uint64_t* buffers, int* numRespBuffers,
                                   CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void FreeSharedMemPages(int numBuffers, uint64_t* buffers);
VEKT_EXPORT void GetSharedMemInfo(uint64_t* base, uint64_t* size);
VEKT_EXPORT void SetRdmaTransport(uint64_t fs, bool enableSupport);
// A request that the server serialized, to the file server of `fid`'s container (retried as on a
// hard mount) or once to a service of this node. Each reply's bytes go to `respCopyCb` first.
VEKT_EXPORT void SendRequestToFsrv(uint64_t fs, const Fid* fid, int rpcProg, int rpcProc,
                                   const void* reqBuf, int reqLen, RespCopyCallbackFunc respCopyCb,
                                   void* copyArg, CallbackFunc* cb, void* cbArg);
// The same to the cluster's metadata service: a reply whose status is neither ESRCH nor EROFS
// ends it with 0, the status being in the bytes; an empty last reply is EPROTO.
VEKT_EXPORT void SendRequestToZivu(uint64_t fs, int rpcProg, int rpcProc, const void* reqBuf,
                                   int reqLen, RespCopyCallbackFunc respCopyCb, void* copyArg,
                                   CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void SendRequestToLocalService(uint64_t fs, uint16_t port, int rpcProg, int rpcProc,
                                           const void* reqBuf, int reqLen,
                                           RespCopyCallbackFunc respCopyCb, void* copyArg,
                                           CallbackFunc* cb, void* cbArg);
// Containers of volume `volId` for new data, asked of the master metadata service for the client at
// `clientIp` and `port` (null, or an address of no family: this host, port 0), and kept in the
// container cache. On 0 the serialized reply, whose status is inside it, is in `*respPtr` and
// `*respLen` (when both are given) until `cb` returns; `cb` runs on an executor thread.
VEKT_EXPORT void ContainerAssign(uint64_t fs, uint32_t volId, bool fetchMetaContainers,
                                 const IpAddr* clientIp, uint32_t port, char** respPtr,
                                 int* respLen, CallbackFunc* cb, void* cbArg);
// The host's interfaces as a serialized ListInterfaceInfo: those a registration reports, and the
// virtual addresses. Both callbacks run before the entry returns.
VEKT_EXPORT void GetInterfaces(uint64_t fs, RespCopyCallbackFunc respCopyCb, void* copyArg,
                               CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void GetVipInterfaces(uint64_t fs, RespCopyCallbackFunc respCopyCb, void* copyArg,
                                  CallbackFunc* cb, void* cbArg);

}  // namespace vekt::fs

extern "C" {
// The server's own RPCs; vekt/embed.h says what each does.
VEKT_EXPORT int InitSecurity(bool server);
VEKT_EXPORT int InitRpcServer(void* processNm, uint32_t processNmLen, uint32_t port,
                              uint32_t numThreads, int* progIds, uint32_t numProgIds,
                              uint32_t moduleIdx, bool isClient, RpcThrUpCallFunc fn);
VEKT_EXPORT uint64_t GetBinding(void* hName, uint32_t hNameLen, DizIpAddr* ips, uint32_t numIps,
                                uint32_t port, uint32_t srcPort, bool isSecure, uint32_t moduleIdx,
                                uint32_t flags, uint64_t peerId);
VEKT_EXPORT int SendRequest(uint64_t binding, int progId, int procId, bool encryptProtobuf,
                            bool hasRdmaPayload, struct iovec* iov, RespCopyCallbackFunc crf,
                            void* cbarg1, DizCallbackFunc cb, void* cbarg2);
VEKT_EXPORT int SendReply(uint64_t binding, uint64_t ctx, struct iovec* ciovec, DizCallbackFunc cb,
                          void* cbarg);

VEKT_EXPORT void ReadFile(uint64_t fh, struct iovec* iov, int niov, off_t offset,
                          ssize_t* bytesRead, DizCallbackFunc cb, void* cbArg);
// Stores the address of the server's area of the node's statistics segment, or of a private one.
VEKT_EXPORT void InitCorraStats(uint64_t* dizCorraStats);
VEKT_EXPORT void WriteFile(uint64_t fh, struct iovec* iov, int niov, off_t offset,
                           ssize_t* bytesWritten, bool waitForFlush, DizCallbackFunc cb,
                           void* cbArg);
}
