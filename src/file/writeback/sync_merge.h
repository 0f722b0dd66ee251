// How the attributes of a file's sync replies add up to the file's.
#pragma once

#include "proto/common.pb.h"

namespace vekt::fs {

// Milliseconds of a server's time.
inline uint64_t MillisOf(const FileTimeMsg& time) {
  return uint64_t{time.sec()} * 1000 + time.husec() / 10;
}

// Block counts and sizes add up over the chunks, each of which answers for its own share. The
// primary fid answers for the whole file, the chunks' shares included, so what it gives is the
// file's. The latest time wins; an equal one keeps the earlier.
inline void MergeSyncReply(const AttrMsg& reply, bool primary, AttrMsg& merged) {
  const uint64_t keep = primary ? 0 : 1;
  if (reply.has_lblocks()) merged.set_lblocks(keep * merged.lblocks() + reply.lblocks());
  if (reply.has_nblocks()) merged.set_nblocks(keep * merged.nblocks() + reply.nblocks());
  if (reply.has_size()) merged.set_size(keep * merged.size() + reply.size());
  if (reply.has_mtime() &&
      (!merged.has_mtime() || MillisOf(reply.mtime()) > MillisOf(merged.mtime()))) {
    *merged.mutable_mtime() = reply.mtime();
  }
}

}  // namespace vekt::fs
