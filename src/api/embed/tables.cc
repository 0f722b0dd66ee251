// The tables through which an embedding server reaches the file interface.
#include <cerrno>
#include <cstddef>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "base/ip_addr.h"
#include "file/path/lookup_options.h"
#include "proto/embed_codes.pb.h"

namespace vekt::fs {
namespace {

// The server finds each entry by its place: every field is one pointer.
template <typename Table>
constexpr bool PointersOnly(size_t fields) {
  return sizeof(Table) == fields * sizeof(void*);
}
static_assert(PointersOnly<DizFileClientCalls>(28) && PointersOnly<DizShmemCalls>(3) &&
              PointersOnly<DizRpcCalls>(5) && PointersOnly<DizProxyCalls>(3));
static_assert(offsetof(DizFileClientCalls, fsAsyncInit) == 8 &&
              offsetof(DizFileClientCalls, fileOpen) == 16 &&
              offsetof(DizFileClientCalls, getFS) == 48 &&
              offsetof(DizFileClientCalls, statFile) == 80 &&
              offsetof(DizFileClientCalls, pathWalk) == 160 &&
              offsetof(DizFileClientCalls, invalClntCaches) == 208 &&
              offsetof(DizFileClientCalls, fetchFids) == 216);

// The server builds addresses from the C header.
static_assert(sizeof(DizIpAddr) == sizeof(IpAddr) && offsetof(DizIpAddr, family) == 16 &&
              offsetof(DizIpAddr, flags) == 20);

// The server reads these codes from the C header; the path walk returns the file client's.
static_assert(int{DizNoMoreRows} == int{embed::NoMoreRows} &&
              int{DizES3Bucket} == int{embed::ES3Bucket} && ES3Bucket == int{embed::ES3Bucket});

}  // namespace
}  // namespace vekt::fs

using vekt::fs::AsFid;

extern "C" {

VEKT_EXPORT DizRpcCalls dizRpcCalls = {
    .initSecurity = InitSecurity,
    .initRpcServer = InitRpcServer,
    .getBinding = GetBinding,
    .sendRequest = SendRequest,
    .sendReply = SendReply,
};

VEKT_EXPORT DizFileClientCalls dizFileClientCalls = {
    .cgoCallback = nullptr,
    .fsAsyncInit = vekt::fs::fsAsyncInit,
    .fileOpen = vekt::fs::Open,
    .fileRead = ReadFile,
    .fileWrite = WriteFile,
    .fileClose = vekt::fs::Close,
    .getFS = vekt::fs::GetFileSystem,
    .createDanglingFid =
        [](uint64_t fs, uint32_t cid, DizFid* parent, int ftype, int fsubtype, int compressType,
           int64_t chunkIdx, int64_t chunkSize, DizFid* retfid, uint64_t* retSnapId,
           DizCallbackFunc cb, void* cbArg) {
          vekt::fs::CreateDanglingFid(fs, cid, AsFid(parent), ftype, fsubtype, compressType,
                                      chunkIdx, chunkSize, AsFid(retfid), retSnapId, cb, cbArg);
        },
    .openFid = [](uint64_t fs, DizFid* fid, int flags, uint64_t* fh, DizCreds* creds,
                  DizCallbackFunc cb,
                  void* cbArg) { vekt::fs::OpenFid(fs, AsFid(fid), flags, fh, creds, cb, cbArg); },
    .statFid =
        [](uint64_t fh, DizFid* fid, uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
           uint64_t* size, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::FidStat(fh, AsFid(fid), lblocks, nblocks, mtime, size, cb, cbArg);
        },
    .statFile =
        [](uint64_t fs, const char* path, uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
           uint64_t* size, uint32_t* itype, DizFid* retFid, DizCreds creds, DizCallbackFunc cb,
           void* cbArg) {
          vekt::fs::FileStat(fs, path, lblocks, nblocks, mtime, size, itype, AsFid(retFid), creds,
                             cb, cbArg);
        },
    .syncFileAndConfirm =
        [](uint64_t fh, DizFid* fid, DizFid* verifyParent, int64_t verifyBlocks, uint64_t* lblocks,
           uint64_t* nblocks, uint64_t* mtime, uint64_t* size, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::SyncFileAndConfirm(fh, AsFid(fid), AsFid(verifyParent), verifyBlocks, lblocks,
                                       nblocks, mtime, size, cb, cbArg);
        },
    .getPathFromFid =
        [](uint64_t fs, DizFid* fid, DizGetPathFromFidWA* result, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::GetPathFromFid(fs, AsFid(fid), result, cb, cbArg);
        },
    .deleteFid =
        [](uint64_t fs, DizFid* fid, uint64_t minSnapId, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::DeleteDangling(fs, AsFid(fid), minSnapId, cb, cbArg);
        },
    .createBucket = vekt::fs::CreateS3Bucket,
    .removeBucket = vekt::fs::RemoveS3Bucket,
    .createAccount = vekt::fs::CreateS3Account,
    .deleteAccount = vekt::fs::DeleteS3Account,
    .sendRequestToFsrv =
        [](uint64_t fs, const DizFid* fid, int rpcProg, int rpcProc, const void* reqBuf, int reqLen,
           RespCopyCallbackFunc respCopyCb, void* copyArg, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::SendRequestToFsrv(fs, AsFid(fid), rpcProg, rpcProc, reqBuf, reqLen, respCopyCb,
                                      copyArg, cb, cbArg);
        },
    .sendRequestToLocalService = vekt::fs::SendRequestToLocalService,
    .pathWalk = vekt::fs::PathWalk,
    .adviseFid =
        [](uint64_t fs, const DizFid* fid, uint64_t offset, uint64_t lenToAdvise,
           bool needsToBeCached, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::AdviseFid(fs, AsFid(fid), offset, lenToAdvise, needsToBeCached, cb, cbArg);
        },
    .importFileChunks =
        [](uint64_t fh, DizFid* fids, int numFids, uint64_t chunkSize, DizCallbackFunc cb,
           void* cbArg) {
          vekt::fs::ImportFileChunks(fh, AsFid(fids), numFids, chunkSize, cb, cbArg);
        },
    .getInterfaces = vekt::fs::GetInterfaces,
    .getVipInterfaces = vekt::fs::GetVipInterfaces,
    .setRdmaTransport = vekt::fs::SetRdmaTransport,
    .invalClntCaches =
        [](uint64_t fs, const char* name, int nameLen, const char* path, int pathLen,
           const DizFid* bucketFid, const DizFid* parentFid) {
          vekt::fs::InvalClntCaches(fs, name, nameLen, path, pathLen, AsFid(bucketFid),
                                    AsFid(parentFid));
        },
    .fetchFids =
        [](uint64_t fs, DizFid* primaryFid, uint64_t chunkIdx, uint32_t maxFids, DizFid* fids,
           bool* eof, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::FetchFids(fs, AsFid(primaryFid), chunkIdx, maxFids, AsFid(fids), eof, cb,
                              cbArg);
        },
};

VEKT_EXPORT DizProxyCalls dizProxyCalls = {
    .cgoCallback = nullptr,
    .containerAssign =
        [](uint64_t fs, uint32_t volId, bool fetchMetaContainers, void* clientIp, uint32_t port,
           char** respPtr, int* respLen, DizCallbackFunc cb, void* cbArg) {
          vekt::fs::ContainerAssign(fs, volId, fetchMetaContainers,
                                    static_cast<const vekt::fs::IpAddr*>(clientIp), port, respPtr,
                                    respLen, cb, cbArg);
        },
    .sendRequestToZivu = vekt::fs::SendRequestToZivu,
};

VEKT_EXPORT DizCorraStatsCalls dizCorraStatsCalls = {.initCorraStats = InitCorraStats};

VEKT_EXPORT DizShmemCalls dizSharedMemoryCalls = {
    .getSharedMemPages = vekt::fs::GetSharedMemPages,
    .freeSharedMemPages = vekt::fs::FreeSharedMemPages,
    .getSharedMemInfo = vekt::fs::GetSharedMemInfo,
};

}  // extern "C"
