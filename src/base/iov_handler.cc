/*
 * Maps byte ranges onto a list of buffers. The copying calls and Map give Walk a visitor; Walk
 * checks the range and puts the cursor at its start, and Advance hands over the pieces and moves
 * the cursor along. After a full pass the cursor stays at the end of the range, so a call that
 * begins there needs no seek.
 */
#include "base/iov_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"

namespace vekt::fs {

template <typename Visitor>
bool IOVHandler::Advance(int byteCount, Visitor visit) {
  for (size_t left = byteCount; left > 0;) {
    VEKT_CHECK(curIdx_ < niov_);
    const iovec& entry = iov_[curIdx_];
    // With entries of 5 and 10 bytes and the cursor at 3, a range of 6 becomes steps of 2 and 4.
    const size_t step = std::min(left, entry.iov_len - curoffInIov_);
    // An empty entry gives no step and is passed over; a refused piece leaves the cursor at its
    // start.
    if (step > 0 && !visit(static_cast<byte_t*>(entry.iov_base) + curoffInIov_, step)) return false;
    left -= step;
    curOff_ += static_cast<int>(step);
    curoffInIov_ += step;
    if (curoffInIov_ == entry.iov_len) {
      ++curIdx_;
      curoffInIov_ = 0;
    }
  }
  return true;
}

template <typename Visitor>
bool IOVHandler::Walk(int offset, int byteCount, Visitor visit) {
  VEKT_CHECK(Contains(offset, byteCount));
  // Must come before the seek: SeekToOffset stops on an offset equal to totalLen_, where an empty
  // range may begin.
  if (byteCount == 0) return true;
  if (offset != curOff_) SeekToOffset(offset);
  return Advance(byteCount, visit);
}

void IOVHandler::Init(iovec* iov, int niov, int totalLen) {
  // Spares the handler's own buffers when AllocInit or a backward seek passes their list.
  if (iov != ownIovs_.data()) ReleaseMem();
  iov_ = iov;
  niov_ = niov;
  totalLen_ = totalLen;
  curOff_ = curIdx_ = 0;
  curoffInIov_ = 0;
}

void IOVHandler::AllocInit(int byteCount) {
  VEKT_CHECK(byteCount >= 0);
  ReleaseMem();
  // For 20000 bytes the entries describe 8192, 8192 and 3616, though each buffer has the full
  // size.
  for (int left = byteCount; left > 0; left -= kBufferSize) {
    ownBuffers_.push_back(std::make_unique_for_overwrite<byte_t[]>(kBufferSize));
    ownIovs_.push_back(
        {ownBuffers_.back().get(), static_cast<size_t>(std::min(left, kBufferSize))});
  }
  Init(ownIovs_.data(), static_cast<int>(ownIovs_.size()), byteCount);
}

void IOVHandler::ReleaseMem() {
  // Ends the recursion, as Init below can call back here once the list is empty.
  if (ownIovs_.empty()) return;
  ownIovs_.clear();
  ownBuffers_.clear();
  Init(nullptr, 0, 0);
}

void IOVHandler::SeekToOffset(int offset) {
  VEKT_CHECK(offset >= 0 && offset < totalLen_);
  // Advance only goes forward, so an earlier offset is reached from the first entry.
  if (offset < curOff_) Init(iov_, niov_, totalLen_);
  Advance(offset - curOff_, [](byte_t*, size_t) { return true; });
}

void IOVHandler::CopyIn(const void* source, int byteCount, int offset) {
  const auto* from = static_cast<const byte_t*>(source);
  Walk(offset, byteCount, [&](byte_t* piece, size_t length) {
    memcpy(piece, from, length);
    from += length;
    return true;
  });
}

void IOVHandler::CopyOut(void* destination, int byteCount, int offset) {
  auto* to = static_cast<byte_t*>(destination);
  Walk(offset, byteCount, [&](byte_t* piece, size_t length) {
    memcpy(to, piece, length);
    to += length;
    return true;
  });
}

int IOVHandler::CopyOutIovec(const iovec* destination, int count, int offset, int byteCount) {
  VEKT_CHECK(Contains(offset, byteCount));
  int copied = 0;
  for (int i = 0; i < count && copied < byteCount; ++i) {
    const int step = static_cast<int>(std::min<size_t>(destination[i].iov_len, byteCount - copied));
    CopyOut(destination[i].iov_base, step, offset + copied);
    copied += step;
  }
  return copied;
}

int IOVHandler::Map(int offset, int byteCount, iovec* out, int capacity, int* filled) {
  *filled = 0;
  const bool complete = Walk(offset, byteCount, [&](byte_t* piece, size_t length) {
    // Tested before writing, so a range of exactly `capacity` pieces still succeeds.
    if (*filled >= capacity) return false;
    out[(*filled)++] = iovec{piece, length};
    return true;
  });
  return complete ? 0 : E2BIG;
}

}  // namespace vekt::fs
