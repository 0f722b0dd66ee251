#include "format/spill/key_index/fixed_iov_writer.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace vekt::fs {

void FixedIOVWriter::CopyIn(const void* bytes, size_t length) {
  const auto* from = static_cast<const char*>(bytes);
  while (length > 0) {
    int last = vecs_.niovs() - 1;
    if (last < 0 || vecs_.iov(last)->iov_len == allocSz_) {
      VEKT_CHECK(allocSz_ > 0 && allocSz_ <= INT32_MAX);
      vecs_.AddIov(static_cast<int>(allocSz_));
      ++last;
      vecs_.iov(last)->iov_len = 0;
    }
    iovec* chunk = vecs_.iov(last);
    const size_t n = std::min<size_t>(length, allocSz_ - chunk->iov_len);
    memcpy(static_cast<char*>(chunk->iov_base) + chunk->iov_len, from, n);
    chunk->iov_len += n;
    from += n;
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
