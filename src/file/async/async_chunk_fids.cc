/*
 * Drives the Fidmap's lookup steps as coroutines: an answer ends the operation, a wait leads to
 * another lookup, and a fill fetches or allocates fids and hands them back to the map.
 */
#include "file/async/async_chunk_fids.h"

#include <array>
#include <cerrno>
#include <span>

#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "file/data/chunk_fids.h"
#include "file/data/chunk_ops.h"

namespace vekt::fs {

Async AsyncChunkFids::GetFidForOffsetAsync(FidLookup* lookup, const CredentialsMsg* creds) {
  for (;;) {
    Fidmap::Waiter waiter;
    Fidmap::Step step = Fidmap::Step::kDone;
    // A waiter is called by the filler, on its thread, once the entry is no longer filling.
    (void)co_await Completion([&](CallbackFunc* cb, void* arg) {
      waiter = {cb, arg};
      step = map_.Lookup(*lookup, &waiter);
      // Unless the map keeps the waiter, nobody else would call back, so the await is completed
      // here.
      if (step != Fidmap::Step::kWait) cb(arg, 0);
    });
    if (step == Fidmap::Step::kDone) co_return 0;
    if (step == Fidmap::Step::kFill) {
      const int err = co_await FillAsync(lookup, creds);
      co_return err;
    }
  }
}

Async AsyncChunkFids::GetFidForIndexAsync(const Inode* inode, uint64_t idx, Fid* fid) {
  FidLookup lookup;
  // The lookup is passed on by value because this local is gone once the function returns.
  if (!ChunkFids::LookupForIndex(*inode, idx, &lookup)) return Async::Ready(ENOENT);
  return FidForIndexAsync(lookup, fid);
}

Async AsyncChunkFids::FidForIndexAsync(FidLookup lookup, Fid* fid) {
  const int err = co_await GetFidForOffsetAsync(&lookup);
  if (err != 0) co_return err;
  *fid = lookup.fid;
  co_return lookup.eof ? ENOENT : 0;
}

Async AsyncChunkFids::FillAsync(FidLookup* lookup, const CredentialsMsg* creds) {
  co_await OnQueue(lookup->layout.primaryFid);
  std::array<Fid, Fidmap::kChunksPerEntry> room;
  // An update allocates just the one chunk, while a read fetches a whole entry from its aligned
  // start.
  std::span<Fid> fids = std::span(room).first(lookup->isUpdate ? 1 : room.size());
  const uint64_t chunk = lookup->chunkIndex();
  int err = 0;
  if (lookup->isUpdate) {
    const AllocateFidOp op = {&core_, lookup->inode, chunk, fids.data(), creds};
    err = co_await FsrvComms::Run(core_, op, core_.GetCidCache());
  } else {
    const FetchFidsOp op = {lookup->inode, Fidmap::FidEntryAlign(chunk), &fids, creds};
    err = co_await FsrvComms::Run(core_, op, core_.GetCidCache());
  }
  // Reached after a failure too; otherwise the entry would stay in the filling state and its
  // waiters would never be called.
  map_.EndFill(*lookup, err, fids);
  co_return err;
}

}  // namespace vekt::fs
