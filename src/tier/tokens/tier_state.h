// What tiering keeps on a file's inode: its stripelet tokens and the backend containers found
// offline. Made on first use; the inode table destroys it under its mutex when the inode is
// discarded or recycled, so it holds no inode and calls nothing of the table.
#pragma once

#include "file/inode/inode_state.h"
#include "tier/tokens/token_cache.h"

namespace vekt::fs {

class Inode;

class TierState final : public InodeTierState {
 public:
  StripeletTokenCache& tokens() { return tokens_; }
  OfflineCidCache& offlineCids() { return tokens_.offlineCids(); }

  // The inode's state, made if it has none.
  static TierState& Of(Inode& inode);

 private:
  StripeletTokenCache tokens_;
};

}  // namespace vekt::fs
