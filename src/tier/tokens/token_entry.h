// An entry of the stripelet token cache: one access group's information for one user, and the
// lookups that wait for it without a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cluster/fid.h"
#include "proto/ferrygateway.pb.h"
#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

// A lookup that waits without a thread for an entry's fill: the token it wants and what to call
// once that is built.
struct TokenWaiter {
  uint32_t clusterIdx = 0;
  StripeletTokenParam* token = nullptr;
  std::function<void(int err)> done;
};

// One group's access information for one user. All of it is guarded by the cache's mutex, but
// for `info` while the entry is being filled, which only its filler touches.
struct StripeletTokenEntry {
  enum class State { kReady, kFilling, kInvalid };

  // Whether it may serve a lookup at `nowSecs` (CoarseMonotonicSeconds), with the wall clock at
  // `wallMillis`: one being filled is waited for; a filled one serves for 600 seconds, and only
  // while its tokens, whose expiries the gateway gives on the wall clock, have not expired, in
  // whole seconds.
  bool Usable(uint64_t nowSecs, uint64_t wallMillis) const;
  // Of the group and user; with `chunkFid`, of that fid too, for the entries of a chunk that was
  // replaced by another describe clusters that are not its.
  bool Equals(uint32_t chunk, uint32_t base, uint32_t user, const Fid* chunkFid) const {
    return chunkIdx == chunk && baseClusterIdx == base && uid == user &&
           (chunkFid == nullptr || fid == *chunkFid);
  }
  void Initialize();
  void Invalidate();

  StripeletTokenEntry* next = nullptr;  // In a bucket's chain or the free pool.
  State state = State::kInvalid;
  uint32_t refCount = 0;  // Lookups waiting for its fill, with or without a thread.
  std::vector<TokenWaiter> asyncWaiters;
  uint32_t chunkIdx = ~0u;
  uint32_t baseClusterIdx = ~0u;
  uint32_t uid = 0;
  Fid fid;
  uint64_t knownEnd = kWholeChunk;  // What the filler knew of the chunk's bytes (describedEnd).
  uint64_t lastModified = 0;        // CoarseMonotonicSeconds of the last fill; 0 for none.
  ferrygateway::ClusterAccessInfo info;
};

}  // namespace vekt::fs
