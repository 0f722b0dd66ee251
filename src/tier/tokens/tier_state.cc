/*
 * Reaches an inode's tier state through the slot it carries.
 */
#include "tier/tokens/tier_state.h"

#include "file/inode/inode.h"

namespace vekt::fs {

TierState& TierState::Of(Inode& inode) { return inode.tierState.GetOrCreate<TierState>(); }

}  // namespace vekt::fs
