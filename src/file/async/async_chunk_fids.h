// Finding the chunk fid of a file offset without blocking.
#pragma once

#include <cstdint>

#include "cluster/call/async.h"
#include "file/data/fidmap.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;

// The asynchronous driver of the Fidmap; it shares the map, its entries and its fills with the
// blocking one, so a waiter of either kind is woken by a fill of the other. Thread-safe. Null
// `creds` mean the operation's user.
class VEKT_EXPORT AsyncChunkFids {
 public:
  AsyncChunkFids(ClientCore& core, Fidmap& map) : core_(core), map_(map) {}

  // Answers `*lookup` (from ChunkFids::LookupFor), which must outlive the operation. An answer
  // that the map or the memo already holds ends at once, on the caller's thread; a fill runs on
  // the file's queue.
  Async GetFidForOffsetAsync(FidLookup* lookup, const CredentialsMsg* creds = nullptr);

  // As ChunkFids::GetIdxFid: the fid at the start of chunk `idx`, ENOENT beyond the last chunk.
  // `inode` must stay open until the end.
  Async GetFidForIndexAsync(const Inode* inode, uint64_t idx, Fid* fid);

 private:
  Async FidForIndexAsync(FidLookup lookup, Fid* fid);
  Async FillAsync(FidLookup* lookup, const CredentialsMsg* creds);

  ClientCore& core_;
  Fidmap& map_;
};

}  // namespace vekt::fs
