// Making a file durable, and keeping a file without a name from its timed deletion.
#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "api/embed/stream_identity.h"
#include "api/embed/sync_merge.h"
#include "client/vek_client.h"
#include "cluster/call/fsrv_comms.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "file/writeback/sync_ops.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

// Requests of one run in flight at once.
constexpr size_t kParallelSyncs = 4;

struct SyncResults {
  uint64_t* lblocks;
  uint64_t* nblocks;
  uint64_t* mtime;
  uint64_t* size;

  bool complete() const {
    return lblocks != nullptr && nblocks != nullptr && mtime != nullptr && size != nullptr;
  }
};

void TraceSyncReply(const Fid& fid, const AttrMsg& attr) {
  VEKT_TRACE(Client, Debug, "fid %u.%u.%u lblocks %d nblocks %d size %u mtime %llu\n",
             VEKT_FID(fid), attr.lblocks(), attr.nblocks(), attr.size(),
             attr.has_mtime() ? MillisOf(attr.mtime()) : 0);
}

// A chunk that the server no longer has holds nothing to sync. `index` is the chunk's place in the
// run.
Async SyncChunk(VekClient* client, Fid primary, size_t index, Fid chunk,
                const CredentialsMsg* creds, AttrMsg* attr) {
  VEKT_TRACE(Client, Debug, "GetNextChunkFid: file %u.%u.%u fidIdx %d filelet %u.%u.%u",
             VEKT_FID(primary), index, VEKT_FID(chunk));
  VEKT_TRACE(Client, Debug, "Sending SyncFileAndConfirmProc for fid %u.%u.%u on filelet %u.%u.%u",
             VEKT_FID(primary), VEKT_FID(chunk));
  const int err = co_await FsrvComms::RunOnFileQueue(
      *client, SyncAndConfirmOp{chunk, nullptr, creds, attr}, client->GetInodeTable());
  if (err == ENOENT) {
    VEKT_TRACE(Client, Debug, "SyncConfirm: chunk %u.%u.%u is gone", VEKT_FID(chunk));
    attr->Clear();
    co_return 0;
  }
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "DoSyncFileChunk failed error %s(%d) for fid %u.%u.%u on  filelet %u.%u.%u",
               STRERROR(err), err, VEKT_FID(primary), VEKT_FID(chunk));
  }
  co_return err;
}

// Waits for the file's writes in flight and flushes its buffers; then syncs every chunk, at most
// kParallelSyncs at a time, and last and alone the primary fid, whose request carries the
// confirmation. Reports 0 only when that last request was answered 0.
Async SyncRun(VekClient* client, StreamUse stream, std::optional<Fid> given, SyncOptions options,
              SyncResults out) {
  InodeRef opened;
  Inode* inode = nullptr;
  if (stream) {
    if (!stream.allowed()) co_return EBADF;
    inode = &stream->inode();
  } else {
    int err = co_await client->OpenAsync(*given, &opened, /*failIfNotRegular=*/true);
    if (err < 0) err = -err;
    if (err == EINVAL) {
      // Not a regular file's primary fid: that fid alone is synced.
      VEKT_TRACE(Client, Debug, "SyncConfirm: fid %u.%u.%u is not a primaryFid", VEKT_FID(*given));
    } else if (err != 0) {
      co_return err;
    }
    inode = opened.get();
  }
  const Fid primary = inode != nullptr ? inode->primaryFid() : *given;
  co_await OnQueue(primary);

  std::vector<Fid> chunks;
  bool dataInPrimary = true;
  int err = 0;
  if (inode != nullptr) {
    WritesInFlight& writes = inode->writesInFlight.GetOrCreate<WritesInFlight>();
    (void)co_await Completion([&](CallbackFunc* done, void* arg) { writes.WaitAsync(done, arg); });
    // The flush carries the file's first write error: such a file must not be confirmed.
    err = co_await OnExecutor([&] { return inode->FlushBuffers(0, /*wait=*/true); });
    const VekClntFileAttr attr = inode->fattr();
    dataInPrimary = attr.dataInPrimaryFid;
    const bool primaryAlone = options.confirmCreate && attr.chunkSize != 0;
    if (err == 0 && !primaryAlone) {
      Fid first;
      err = co_await OnExecutor([&] { return client->ListChunks(*inode, &first, &chunks); });
      if (first != primary) chunks.insert(chunks.begin(), first);
      if (err != 0) {
        VEKT_TRACE(Client, Err, "GetNextChunkFid failed with error %s(%d) for fid %u.%u.%u",
                   STRERROR(err), err, VEKT_FID(primary));
      } else {
        // The listing ends where the file has no further chunk.
        VEKT_TRACE(Client, Debug, "GetNextChunkFid: file %u.%u.%u received ENOENT for fidIdx %d",
                   VEKT_FID(primary), chunks.size());
      }
    }
    co_await OnQueue(primary);
  }
  VEKT_TRACE(Client, Debug,
             "SyncConfirm for pfid %u.%u.%u numChunks %d verifyBlocks %d  dataInPrimaryFid %d "
             "verifyParent %u.%u.%u",
             VEKT_FID(primary), chunks.size() + 1, options.verifyBlocks, dataInPrimary ? 1 : 0,
             VEKT_FID(options.verifyParent.value_or(Fid())));

  // Every request carries the identity that the file was opened with, as its writes did, else the
  // one that the run acts for.
  const CredentialsMsg* creds = stream ? CredsOfOpen(*stream.get()) : nullptr;
  CredentialsMsg own;
  if (err == 0 && creds == nullptr) {
    if ((err = client->AddCredentials(&own)) != 0) {
      VEKT_TRACE(Client, Err, "AddCredentials failed with error %s(%d) for fid %u.%u.%u",
                 STRERROR(err), err, VEKT_FID(primary));
    }
    creds = &own;
  }
  AttrMsg merged;
  std::vector<AttrMsg> replies(kParallelSyncs);
  for (size_t start = 0; err == 0 && start < chunks.size(); start += kParallelSyncs) {
    const std::span<const Fid> batch =
        std::span(chunks).subspan(start, std::min(kParallelSyncs, chunks.size() - start));
    AsyncGroup group;
    for (size_t i = 0; i < batch.size(); ++i) {
      replies[i].Clear();
      group.Add(SyncChunk(client, primary, start + i, batch[i], creds, &replies[i]));
    }
    err = co_await group.Join();
    co_await OnQueue(primary);
    for (size_t i = 0; err == 0 && i < batch.size(); ++i) {
      MergeSyncReply(replies[i], /*primary=*/false, merged);
      TraceSyncReply(batch[i], replies[i]);
    }
  }
  if (err == 0) {
    AttrMsg last;
    // A primary fid that holds no data has no attributes worth asking for. What it gives is its
    // own share, merged and not cached as the file's.
    options.respAttr = nullptr;
    VEKT_TRACE(Client, Debug, "GetNextChunkFid: last SyncRequest use PrimaryFid %u.%u.%u",
               VEKT_FID(primary));
    VEKT_TRACE(Client, Debug, "Sending SyncFileAndConfirmProc for fid %u.%u.%u on filelet %u.%u.%u",
               VEKT_FID(primary), VEKT_FID(primary));
    err = co_await FsrvComms::RunOnFileQueue(
        *client, SyncAndConfirmOp{primary, &options, creds, dataInPrimary ? &last : nullptr},
        client->GetInodeTable());
    co_await OnQueue(primary);
    if (err == 0) {
      MergeSyncReply(last, /*primary=*/true, merged);
      TraceSyncReply(primary, last);
      VEKT_TRACE(Client, Debug, "GetNextChunkFid: No other Fids last FidIdx %d", chunks.size() + 1);
    }
  }
  if (err != 0) {
    VEKT_TRACE(Client, Err, "SyncFileConfirm failed with error %s(%d) for fid %u.%u.%u",
               STRERROR(err), err, VEKT_FID(primary));
  }
  if (opened) {
    (void)co_await client->ReleaseInodeAsync(std::move(opened));
    co_await OnQueue(primary);
  }
  if (err != 0) co_return err;
  if (merged.has_mtime()) *out.mtime = MillisOf(merged.mtime());
  if (merged.has_lblocks()) *out.lblocks = merged.lblocks();
  if (merged.has_nblocks()) *out.nblocks = merged.nblocks();
  if (merged.has_size()) *out.size = merged.size();
  co_return 0;
}

}  // namespace

void SyncFileAndConfirm(uint64_t fh, Fid* fid, Fid* verifyParent, int64_t verifyBlocks,
                        uint64_t* lblocks, uint64_t* nblocks, uint64_t* mtime, uint64_t* size,
                        CallbackFunc* cb, void* cbArg) {
  const SyncResults out{lblocks, nblocks, mtime, size};
  if (cb == nullptr || !out.complete()) return Refuse("SyncFileAndConfirm", EINVAL, cb, cbArg);
  VekClient* client = nullptr;
  StreamUse stream;
  std::optional<Fid> given;
  if (fid != nullptr) {
    // A fid of container 0 is none, and a file-system handle has no inode to sync instead.
    if (fid->cid == 0) return Refuse("SyncFileAndConfirm", EINVAL, cb, cbArg);
    if (const int err = ClientOf(fh, &client); err != 0) {
      return Refuse("SyncFileAndConfirm", err, cb, cbArg);
    }
    given = *fid;
  } else {
    if (const int err = StreamOf(fh, &stream); err != 0) {
      return Refuse("SyncFileAndConfirm", err, cb, cbArg);
    }
    client = stream->client();
  }
  if (const int err = ExecutorRuns(); err != 0) {
    return Refuse("SyncFileAndConfirm", err, cb, cbArg);
  }
  SyncOptions options{.verifyBlocks = static_cast<uint64_t>(verifyBlocks)};
  if (verifyParent != nullptr && verifyParent->cid != 0) options.verifyParent = *verifyParent;
  options.confirmCreate = options.verifyParent.has_value() || options.verifyBlocks != 0;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(SyncRun(client, std::move(stream), given, options, out), cb, cbArg, WAPool::kSyncConfirm);
  });
}

}  // namespace vekt::fs
