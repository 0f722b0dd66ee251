// A file's chunk fids by index, and advice about a fid's bytes.
#include <cerrno>
#include <span>
#include <vector>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "client/vek_client.h"
#include "cluster/call/fsrv_comms.h"
#include "file/data/advise_ops.h"
#include "file/data/chunk_ops.h"

namespace vekt::fs {
namespace {

// A reply with more fids than asked for fills no more than `maxFids` entries.
Async FetchFidsRun(VekClient* client, Fid primary, uint64_t chunkIdx, uint32_t maxFids, Fid* fids,
                   bool* eof) {
  std::vector<Fid> got(maxFids);
  std::span<Fid> wanted(got);
  bool end = false;
  CredentialsMsg creds;
  if (const int err = client->AddCredentials(&creds); err != 0) {
    VEKT_TRACE(Client, Err, "%s AddCreds Error %d", "FetchFidsForChunks", err);
    co_return err;
  }
  const int err = co_await FsrvComms::RunOnFileQueue(*client,
                                                     FetchFidsOp{.inode = nullptr,
                                                                 .chunkIndex = chunkIdx,
                                                                 .fids = &wanted,
                                                                 .creds = &creds,
                                                                 .primary = primary,
                                                                 .eof = &end},
                                                     client->GetCidCache());
  if (err != 0) co_return err;
  std::copy(wanted.begin(), wanted.end(), fids);
  std::fill(fids + wanted.size(), fids + maxFids, Fid());
  if (eof != nullptr) *eof = end;
  co_return 0;
}

}  // namespace

void FetchFids(uint64_t fs, Fid* primaryFid, uint64_t chunkIdx, uint32_t maxFids, Fid* fids,
               bool* eof, CallbackFunc* cb, void* cbArg) {
  if (cb == nullptr || primaryFid == nullptr || (fids == nullptr && maxFids > 0)) {
    return Refuse("FetchFids", EINVAL, cb, cbArg);
  }
  VekClient* client = nullptr;
  if (const int err = ClientOf(fs, &client); err != 0) return Refuse("FetchFids", err, cb, cbArg);
  if (eof != nullptr) *eof = false;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(FetchFidsRun(client, *primaryFid, chunkIdx, maxFids, fids, eof), cb, cbArg,
          WAPool::kAsyncFetchFids);
  });
}

void AdviseFid(uint64_t fs, const Fid* fid, uint64_t offset, uint64_t lenToAdvise,
               bool needsToBeCached, CallbackFunc* cb, void* cbArg) {
  if (cb == nullptr || fid == nullptr) return Refuse("AdviseFid", EINVAL, cb, cbArg);
  VekClient* client = nullptr;
  if (const int err = ClientOf(fs, &client); err != 0) return Refuse("AdviseFid", err, cb, cbArg);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(
        FsrvComms::RunOnFileQueue(*client, AdviseFidOp{*fid, offset, lenToAdvise, needsToBeCached}),
        cb, cbArg, WAPool::kAsyncAdviseFid);
  });
}

}  // namespace vekt::fs
