// What tiering keeps on a file's inode: its stripelet tokens, the backend containers found
// offline, and the pattern of its tiered reads that read-ahead follows. Made on first use; the
// inode table destroys it under its mutex when the inode is discarded or recycled, so it holds no
// inode and calls nothing of the table.
#pragma once

#include <mutex>

#include "file/inode/inode_state.h"
#include "tier/readahead/read_pattern.h"
#include "tier/tokens/token_cache.h"

namespace vekt::fs {

class Inode;

class TierState final : public InodeTierState {
 public:
  StripeletTokenCache& tokens() { return tokens_; }
  OfflineCidCache& offlineCids() { return tokens_.offlineCids(); }
  // The pattern is guarded by the lock, held only while its fields change.
  std::mutex& raLock() { return raLock_; }
  TierReadPattern& raState() { return raState_; }

  // The inode's state, made if it has none.
  static TierState& Of(Inode& inode);

 private:
  StripeletTokenCache tokens_;
  std::mutex raLock_;
  TierReadPattern raState_;  // Guarded by raLock_.
};

}  // namespace vekt::fs
