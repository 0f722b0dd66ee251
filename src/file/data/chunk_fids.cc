/*
 * Finds the fid that holds a given offset or chunk of a file. A map answers first: it either has
 * the fid, makes the caller fetch or allocate it, or makes the caller wait for a fill already
 * under way. The lookups by index and by host go through that same path, then add their own
 * handling of end of file.
 */
#include "file/data/chunk_fids.h"

#include <array>

#include "base/sync_wrapper.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/data/chunk_ops.h"
#include "file/data/data_errors.h"
#include "file/data/data_hooks.h"
#include "file/inode/inode.h"

namespace vekt::fs {

int ChunkFids::GetFidForOffset(FidLookup& lookup, const CredentialsMsg* creds) {
  if (AsyncFidLookup* async = hooks_.asyncFidLookup()) {
    return async->GetFidForOffsetSyncWrapper(lookup, creds);
  }
  // A wake-up does not carry the fid, so the map is asked again; after a failed fill this caller
  // may be told to do the fill itself. Each round needs a fresh waiter.
  for (;;) {
    SyncWrapper filled;
    Fidmap::Waiter waiter = {SyncWrapper::Signal, &filled};
    switch (map_.Lookup(lookup, &waiter)) {
      case Fidmap::Step::kDone:
        return 0;
      case Fidmap::Step::kFill:
        return Fill(lookup, creds);
      case Fidmap::Step::kWait:
        (void)filled.Wait();
    }
  }
}

int ChunkFids::Fill(FidLookup& lookup, const CredentialsMsg* creds) {
  std::array<Fid, Fidmap::kChunksPerEntry> room;
  // An update allocates exactly the chunk asked for. A read fetches a whole map entry, starting at
  // the entry's first chunk, so that neighbouring chunks are answered later without a call.
  std::span<Fid> fids = std::span(room).first(lookup.isUpdate ? 1 : room.size());
  const uint64_t chunk = lookup.chunkIndex();
  const int err = lookup.isUpdate ? AllocateFid(*lookup.inode, chunk, fids.data(), creds)
                                  : FetchFidsForChunks(*lookup.inode, Fidmap::FidEntryAlign(chunk),
                                                       &fids, creds);
  // Reached on failure too, because the map handed this fill to the caller and has to learn that
  // it is over.
  map_.EndFill(lookup, err, fids);
  return err;
}

int ChunkFids::FetchFidsForChunks(const Inode& inode, uint64_t chunkIndex, std::span<Fid>* fids,
                                  const CredentialsMsg* creds) {
  return core_.calls().Run(FetchFidsOp{&inode, chunkIndex, fids, creds}, core_.GetCidCache());
}

int ChunkFids::AllocateFid(const Inode& inode, uint64_t chunkIndex, Fid* newFid,
                           const CredentialsMsg* creds) {
  return core_.calls().Run(AllocateFidOp{&core_, &inode, chunkIndex, newFid, creds},
                           core_.GetCidCache());
}

bool ChunkFids::LookupForIndex(const Inode& inode, uint64_t idx, FidLookup* lookup) {
  *lookup = LookupFor(inode, 0);
  const FileLayout& layout = lookup->layout;
  if (layout.chunkSize == 0 || layout.isFilelet) {
    // The one chunk of a file that keeps nothing in its primary fid also answers to index 1.
    return idx <= (layout.InPrimaryFid(0) ? 0 : 1);
  }
  // With chunks of 256 MiB, index 3 becomes offset 768 MiB. An index whose offset does not fit in
  // 64 bits is reported as not found.
  return !__builtin_mul_overflow(idx, layout.chunkSize, &lookup->offset);
}

int ChunkFids::GetIdxFid(const Inode& inode, uint64_t idx, Fid* fid) {
  FidLookup lookup;
  if (!LookupForIndex(inode, idx, &lookup)) return ENOENT;
  if (const int err = GetFidForOffset(lookup)) return err;
  *fid = lookup.fid;
  // At end of file `*fid` has already been written, so callers must go by the result.
  return lookup.eof ? ENOENT : 0;
}

int ChunkFids::GetFidMap(const Inode& inode, uint64_t start, std::vector<HostPort>* hosts,
                         HostPort* master, bool populatePrimaryFid, Fid* fid) {
  VEKT_TRACE(Client, Debug, "GetFidMap: %s, %llu.%llu.%llu  getting fid for offset %llu",
             inode.name(), VEKT_FID(inode.primaryFid()), start);
  FidLookup lookup = LookupFor(inode, start);
  // The primary fid is handed out for offset 0 without asking the map.
  if (start == 0 && populatePrimaryFid) {
    lookup.fid = inode.primaryFid();
  } else if (const int err = GetFidForOffset(lookup)) {
    VEKT_TRACE(Client, Err,
               "GetFidMap failed for file %s, Could not get fid for offset %llu, err %lldfor fid "
               "%llu.%llu.%llu",
               inode.name(), start, err, VEKT_FID(*fid));
    return err;
  }
  VEKT_TRACE(Client, Debug, "GetFidMap: %s, %llu.%llu.%llu  looking up offset %llu", inode.name(),
             VEKT_FID(lookup.fid), start);
  // End of file counts as success but leaves `*fid`, `*hosts` and `*master` untouched.
  if (lookup.eof) {
    VEKT_TRACE(Client, Warn, "Received EOF when trying to get fidmap from offset %lu for %lld",
               start, inode.primaryFid().cid);
    return 0;
  }
  *fid = lookup.fid;
  // Container 0 has no servers to look up: the fid is returned without hosts.
  if (fid->cid == 0) return 0;
  return PositiveError(core_.GetCidCache().GetHostsPortsForCid(fid->cid, hosts, master));
}

}  // namespace vekt::fs
