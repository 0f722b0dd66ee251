// How the attributes of a file's sync replies add up to the file's.
#pragma once

#include "proto/common.pb.h"

namespace vekt::fs {

// Milliseconds of a server's time.
inline uint64_t MillisOf(const FileTimeMsg& time) {
  return uint64_t{time.sec()} * 1000 + time.husec() / 10;
}

// Block counts and sizes add up over the chunks; the primary fid's size counts only when no chunk
// gave one. The latest time wins; an equal one keeps the earlier.
inline void MergeSyncReply(const AttrMsg& reply, bool primary, AttrMsg& merged) {
  if (reply.has_lblocks()) merged.set_lblocks(merged.lblocks() + reply.lblocks());
  if (reply.has_nblocks()) merged.set_nblocks(merged.nblocks() + reply.nblocks());
  if (reply.has_size() && !(primary && merged.has_size())) {
    merged.set_size(merged.size() + reply.size());
  }
  if (reply.has_mtime() &&
      (!merged.has_mtime() || MillisOf(reply.mtime()) > MillisOf(merged.mtime()))) {
    *merged.mutable_mtime() = reply.mtime();
  }
}

}  // namespace vekt::fs
