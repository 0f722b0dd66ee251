#include "format/spill/key_index/fixed_iov_writer.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace vekt::fs {

void FixedIOVWriter::CopyInChunks(const char* bytes, size_t length) {
  while (length > 0) {
    if (room_ == 0) {
      VEKT_CHECK(allocSz_ > 0 && allocSz_ <= INT32_MAX);
      vecs_.AddIov(static_cast<int>(allocSz_));
      // Growing the list may have moved it.
      curVec_ = vecs_.iov(vecs_.niovs() - 1);
      curVec_->iov_len = 0;
      cur_ = static_cast<char*>(curVec_->iov_base);
      room_ = allocSz_;
    }
    const size_t n = std::min(length, room_);
    memcpy(cur_, bytes, n);
    Advance(n);
    bytes += n;
    length -= n;
  }
}

void FixedIOVWriter::CopyOut(uint64_t offset, void* to, size_t length) const {
  VEKT_CHECK(offset <= CurrentOffset() && length <= CurrentOffset() - offset);
  auto* out = static_cast<char*>(to);
  while (length > 0) {
    const iovec& chunk = vecs()[offset / allocSz_];
    const size_t within = offset % allocSz_;
    const size_t n = std::min(length, chunk.iov_len - within);
    memcpy(out, static_cast<const char*>(chunk.iov_base) + within, n);
    out += n;
    offset += n;
    length -= n;
  }
}

}  // namespace vekt::fs
