// Files that exist already made the chunks of an open file, in place: no data passes through.
#include <cerrno>
#include <optional>
#include <utility>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "api/embed/stream_identity.h"
#include "client/vek_client.h"
#include "cluster/call/fsrv_comms.h"
#include "file/data/chunk_ops.h"
#include "file/handle/inode_plus.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"

namespace vekt::fs {
namespace {

// Sets the chunk size of the primary and of the last source, then imports the sources from the
// highest index down, one at a time. What was imported stays imported after a failure, so the
// file's cached fid map is dropped and its attributes read again however the run ends: reads of
// the open file would otherwise stop at its old size or find holes where the chunks now are.
Async ImportRun(StreamUse stream, const Fid* fids, int numFids, uint64_t chunkSize) {
  if (!stream.allowed()) co_return EBADF;
  VekClient* client = stream->client();
  Inode& inode = stream->inode();
  const Fid primary = inode.primaryFid();
  const CredentialsMsg* creds = CredsOfOpen(*stream.get());
  // Without the open's own identity, the requests carry the one that the run acts for.
  CredentialsMsg own;
  if (creds == nullptr) {
    if (const int err = client->AddCredentials(&own); err != 0) {
      VEKT_TRACE(Client, Err, "ImportFileChunks: AddCreds error %s(%lld)", STRERROR(err), err);
      co_return err;
    }
    creds = &own;
  }

  int err = 0;
  VekClntFileAttr fattr;
  VekClntFileAttr retAttr;
  fattr.mask = ChunkSizeBit | ServerMtimeBit | ServerCtimeBit;
  fattr.chunkSize = chunkSize;
  err = co_await client->SetAttrAsync(primary, &fattr, false, &retAttr, false, creds);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ImportFileChunks: SetAttr Failed for %llu.%llu.%llu chunkSize %llu",
               VEKT_FID(primary), chunkSize);
  } else if (retAttr.chunkSize != chunkSize) {
    VEKT_TRACE(Client, Err,
               "ImportFileChunks: ChunkSize mismatch for %llu.%llu.%llu chunkSize %u  attr "
               "chunkSize %u",
               VEKT_FID(primary), chunkSize, retAttr.chunkSize);
    err = EPERM;
  }
  const Fid last = fids[numFids - 1];
  if (err == 0) {
    fattr = {};
    retAttr = {};
    fattr.mask = ChunkSizeBit;
    fattr.chunkSize = chunkSize;
    err = co_await client->SetAttrAsync(last, &fattr, false, &retAttr, false, creds);
    if (err != 0) {
      VEKT_TRACE(Client, Err,
                 "ImportFileChunks: SetChunkSize Failed for last fid %llu.%llu.%llu chunkSize %llu "
                 "primaryFid %llu.%llu.%llu",
                 VEKT_FID(last), chunkSize, VEKT_FID(primary));
    }
  }
  for (int index = numFids - 1; err == 0 && index >= 0; --index) {
    err = co_await FsrvComms::RunOnFileQueue(
        *client, ImportFileChunkOp{primary, fids[index], static_cast<uint64_t>(index), creds});
    if (err != 0) {
      VEKT_TRACE(Client, Err,
                 "ImportFileProc: Failed for pfid %llu.%llu.%llu chunkFid %llu.%llu.%llu chunkIdx "
                 "%d numFids %d chunkSize %llu",
                 VEKT_FID(primary), VEKT_FID(fids[index]), index, numFids, chunkSize);
    }
  }
  client->fidmap().ClearAllEntriesForFid(primary);
  inode.InvalidateAttrs();
  VekClntFileAttr fresh;
  if (const int refreshed = co_await client->GetAttrAsync(
          primary, &fresh, {.userCreds = creds, .skipCacheRead = true});
      refreshed != 0) {
    VEKT_TRACE(Client, Err, "ImportFileChunks: attributes of %llu.%llu.%llu not read: %s(%d)",
               VEKT_FID(primary), STRERROR(refreshed), refreshed);
  }
  co_await OnQueue(primary);
  if (err == 0) {
    VEKT_TRACE(Client, Debug,
               "ImportFileChunks: Success for %llu.%llu.%llu numFids %d chunkSize %llu",
               VEKT_FID(primary), numFids, chunkSize);
  }
  co_return err;
}

}  // namespace

void ImportFileChunks(uint64_t fh, Fid* fids, int numFids, uint64_t chunkSize, CallbackFunc* cb,
                      void* cbArg) {
  if (cb == nullptr || fids == nullptr || numFids < 1) {
    return Refuse("ImportFileChunks", EINVAL, cb, cbArg);
  }
  StreamUse stream;
  if (const int err = StreamOf(fh, &stream); err != 0) {
    return Refuse("ImportFileChunks", err, cb, cbArg);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Start(ImportRun(std::move(stream), fids, numFids, chunkSize), cb, cbArg,
          WAPool::kAsyncImportFileChunks);
  });
}

}  // namespace vekt::fs
