// The tables through which an embedding server reaches the file interface, each made from its
// list in vekt/embed.h.
#include <cerrno>
#include <cstddef>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "api/embed/table_pins.h"
#include "base/ip_addr.h"
#include "file/path/lookup_options.h"
#include "proto/embed_codes.pb.h"

namespace vekt::fs {
namespace {

VEKT_PIN_TABLE(DizRpcCalls, DIZ_RPC_CALLS, 5)
VEKT_PIN_TABLE(DizFileClientCalls, DIZ_FILE_CLIENT_CALLS, 28)
VEKT_PIN_TABLE(DizProxyCalls, DIZ_PROXY_CALLS, 3)
VEKT_PIN_TABLE(DizCorraStatsCalls, DIZ_CORRA_STATS_CALLS, 1)
VEKT_PIN_TABLE(DizShmemCalls, DIZ_SHMEM_CALLS, 3)

// The server builds addresses from the C header.
static_assert(sizeof(DizIpAddr) == sizeof(IpAddr) && offsetof(DizIpAddr, family) == 16 &&
              offsetof(DizIpAddr, flags) == 20);

// The server reads these codes from the C header; the path walk returns the file client's.
static_assert(int{DizNoMoreRows} == int{embed::NoMoreRows} &&
              int{DizES3Bucket} == int{embed::ES3Bucket} && ES3Bucket == int{embed::ES3Bucket});

// The entries as the tables take them: the server's DizFid is the library's Fid, and its address
// record the library's IpAddr. Each overloads the entry it passes on to, so that the tables'
// lists name them alike.
void CreateDanglingFid(uint64_t fs, uint32_t cid, DizFid* parent, int ftype, int fsubtype,
                       int compressType, int64_t chunkIdx, int64_t chunkSize, DizFid* retfid,
                       uint64_t* retSnapId, DizCallbackFunc cb, void* cbArg) {
  vekt::fs::CreateDanglingFid(fs, cid, AsFid(parent), ftype, fsubtype, compressType, chunkIdx,
                              chunkSize, AsFid(retfid), retSnapId, cb, cbArg);
}
void OpenFid(uint64_t fs, DizFid* fid, int flags, uint64_t* fh, DizCreds* creds, DizCallbackFunc cb,
             void* cbArg) {
  vekt::fs::OpenFid(fs, AsFid(fid), flags, fh, creds, cb, cbArg);
}
void FidStat(uint64_t fh, DizFid* fid, uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
             uint64_t* size, DizCallbackFunc cb, void* cbArg) {
  vekt::fs::FidStat(fh, AsFid(fid), lblocks, nblocks, mtime, size, cb, cbArg);
}
void FileStat(uint64_t fs, const char* path, uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime,
              uint64_t* size, uint32_t* itype, DizFid* retFid, DizCreds creds, DizCallbackFunc cb,
              void* cbArg) {
  vekt::fs::FileStat(fs, path, lblocks, nblocks, mtime, size, itype, AsFid(retFid), creds, cb,
                     cbArg);
}
void SyncFileAndConfirm(uint64_t fh, DizFid* fid, DizFid* verifyParent, int64_t verifyBlocks,
                        uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime, uint64_t* size,
                        DizCallbackFunc cb, void* cbArg) {
  vekt::fs::SyncFileAndConfirm(fh, AsFid(fid), AsFid(verifyParent), verifyBlocks, lblocks, nblocks,
                               mtime, size, cb, cbArg);
}
void GetPathFromFid(uint64_t fs, DizFid* fid, DizGetPathFromFidWA* result, DizCallbackFunc cb,
                    void* cbArg) {
  vekt::fs::GetPathFromFid(fs, AsFid(fid), result, cb, cbArg);
}
void DeleteDangling(uint64_t fs, DizFid* fid, uint64_t minSnapId, DizCallbackFunc cb, void* cbArg) {
  vekt::fs::DeleteDangling(fs, AsFid(fid), minSnapId, cb, cbArg);
}
void SendRequestToFsrv(uint64_t fs, const DizFid* fid, int rpcProg, int rpcProc, const void* reqBuf,
                       int reqLen, RespCopyCallbackFunc respCopyCb, void* copyArg,
                       DizCallbackFunc cb, void* cbArg) {
  vekt::fs::SendRequestToFsrv(fs, AsFid(fid), rpcProg, rpcProc, reqBuf, reqLen, respCopyCb, copyArg,
                              cb, cbArg);
}
void AdviseFid(uint64_t fs, const DizFid* fid, uint64_t offset, uint64_t lenToAdvise,
               bool needsToBeCached, DizCallbackFunc cb, void* cbArg) {
  vekt::fs::AdviseFid(fs, AsFid(fid), offset, lenToAdvise, needsToBeCached, cb, cbArg);
}
void ImportFileChunks(uint64_t fh, DizFid* fids, int numFids, uint64_t chunkSize,
                      DizCallbackFunc cb, void* cbArg) {
  vekt::fs::ImportFileChunks(fh, AsFid(fids), numFids, chunkSize, cb, cbArg);
}
void InvalClntCaches(uint64_t fs, const char* name, int nameLen, const char* path, int pathLen,
                     const DizFid* bucketFid, const DizFid* parentFid) {
  vekt::fs::InvalClntCaches(fs, name, nameLen, path, pathLen, AsFid(bucketFid), AsFid(parentFid));
}
void FetchFids(uint64_t fs, DizFid* primaryFid, uint64_t chunkIdx, uint32_t maxFids, DizFid* fids,
               bool* eof, DizCallbackFunc cb, void* cbArg) {
  vekt::fs::FetchFids(fs, AsFid(primaryFid), chunkIdx, maxFids, AsFid(fids), eof, cb, cbArg);
}
void ContainerAssign(uint64_t fs, uint32_t volId, bool fetchMetaContainers, void* clientIp,
                     uint32_t port, char** respPtr, int* respLen, DizCallbackFunc cb, void* cbArg) {
  vekt::fs::ContainerAssign(fs, volId, fetchMetaContainers, static_cast<const IpAddr*>(clientIp),
                            port, respPtr, respLen, cb, cbArg);
}

}  // namespace

// The tables have C linkage, as vekt/embed.h declares them; defined here so that the lists' names
// are looked up among the entries.
extern "C" {
VEKT_EXPORT DizRpcCalls dizRpcCalls = {DIZ_RPC_CALLS(VEKT_TABLE_FILL)};
VEKT_EXPORT DizFileClientCalls dizFileClientCalls = {DIZ_FILE_CLIENT_CALLS(VEKT_TABLE_FILL)};
VEKT_EXPORT DizProxyCalls dizProxyCalls = {DIZ_PROXY_CALLS(VEKT_TABLE_FILL)};
VEKT_EXPORT DizCorraStatsCalls dizCorraStatsCalls = {DIZ_CORRA_STATS_CALLS(VEKT_TABLE_FILL)};
VEKT_EXPORT DizShmemCalls dizSharedMemoryCalls = {DIZ_SHMEM_CALLS(VEKT_TABLE_FILL)};
}  // extern "C"

}  // namespace vekt::fs
