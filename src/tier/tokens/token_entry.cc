/*
 * Decides whether a cached entry may still serve a lookup, and resets entries so that they serve
 * none until filled again.
 */
#include "tier/tokens/token_entry.h"

namespace vekt::fs {

bool StripeletTokenEntry::Usable(uint64_t nowSecs, uint64_t wallMillis) const {
  // This has to come first: during a fill only the filler may touch info, which the checks below
  // read.
  if (state == State::kFilling) return true;
  if (lastModified == 0 || state == State::kInvalid) return false;
  if (lastModified + kTokenEntryLifeSecs < nowSecs) return false;
  const auto now = static_cast<uint32_t>(wallMillis / 1000);
  if (!info.has_vcdtokenexpirytime() || info.vcdtokenexpirytime() / 1000 < now) return false;
  if (info.has_iscorradirectread() && info.iscorradirectread()) return true;
  // Expiry in the current second still passes.
  return info.has_accesstokenexpirytime() && info.accesstokenexpirytime() / 1000 >= now;
}

void StripeletTokenEntry::Initialize() {
  next = nullptr;
  state = State::kInvalid;
  refCount = 0;
  chunkIdx = ~0u;
  baseClusterIdx = ~0u;
  fid = {};
  knownEnd = kWholeChunk;
  lastModified = 0;
  info.Clear();
}

void StripeletTokenEntry::Invalidate() {
  lastModified = 0;
  state = State::kInvalid;
  info.Clear();
}

}  // namespace vekt::fs
