// Which fid holds a given part of a file, and on which servers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "file/data/fidmap.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;
class DataHooks;
struct HostPort;

// The blocking driver of the Fidmap. Thread-safe. Null `creds` mean the calling thread's user.
class VEKT_EXPORT ChunkFids {
 public:
  ChunkFids(ClientCore& core, Fidmap& map, const DataHooks& hooks)
      : core_(core), map_(map), hooks_(hooks) {}

  static FidLookup LookupFor(const Inode& inode, uint64_t offset, bool isUpdate = false,
                             SecondaryFid* sfid = nullptr) {
    return {FileLayout::Of(inode), &inode, offset, isUpdate, sfid};
  }

  // The lookup for the start of chunk `idx`; false if the file can have no such chunk.
  static bool LookupForIndex(const Inode& inode, uint64_t idx, FidLookup* lookup);

  // Answers `lookup`, which comes from LookupFor.
  [[nodiscard]] int GetFidForOffset(FidLookup& lookup, const CredentialsMsg* creds = nullptr);
  // After a server has called the lookup's fid stale.
  void ForgetFid(const FidLookup& lookup) { map_.ClearEntryForOffset(lookup); }

  // The fid at the start of chunk `idx`; ENOENT beyond the last chunk.
  [[nodiscard]] int GetIdxFid(const Inode& inode, uint64_t idx, Fid* fid);

  // The fid that holds `start`, and the servers of its container: none for a hole or beyond the
  // end. With `populatePrimaryFid` offset 0 means the primary fid. `master` may be null.
  [[nodiscard]] int GetFidMap(const Inode& inode, uint64_t start, std::vector<HostPort>* hosts,
                              HostPort* master, bool populatePrimaryFid, Fid* fid);

  // These two always ask a server, and leave the map alone.

  // `fids` is cut to the chunks that the file has.
  [[nodiscard]] int FetchFidsForChunks(const Inode& inode, uint64_t chunkIndex,
                                       std::span<Fid>* fids, const CredentialsMsg* creds = nullptr);
  [[nodiscard]] int AllocateFid(const Inode& inode, uint64_t chunkIndex, Fid* newFid,
                                const CredentialsMsg* creds = nullptr);

 private:
  int Fill(FidLookup& lookup, const CredentialsMsg* creds);

  ClientCore& core_;
  Fidmap& map_;
  const DataHooks& hooks_;
};

}  // namespace vekt::fs
