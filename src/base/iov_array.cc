/*
 * Appends through iovs_, which points at the inline entries until they are full and from then on
 * at a heap array that doubles, 8 to 16 to 32.
 */
#include "base/iov_array.h"

#include <algorithm>

#include "base/check.h"

namespace vekt::fs {

IovArray::~IovArray() {
  if (allocMem_) Clear();
}

void IovArray::AddIov(char* buffer, int length) {
  VEKT_CHECK(length >= 0);
  if (niovs_ == nallocIovs_) {
    auto grown = std::make_unique_for_overwrite<iovec[]>(2 * static_cast<size_t>(nallocIovs_));
    // Comes before the move below, which frees the heap array that span() may still read.
    std::ranges::copy(span(), grown.get());
    heapIovs_ = std::move(grown);
    iovs_ = heapIovs_.get();
    nallocIovs_ *= 2;
  }
  iovs_[niovs_++] = iovec{buffer, static_cast<size_t>(length)};
}

void IovArray::AddIov(int length) {
  auto buffer = std::make_unique_for_overwrite<char[]>(length);
  AddIov(buffer.get(), length);
  // Let go only now, so that the buffer is still freed if growing the list throws.
  static_cast<void>(buffer.release());
}

void IovArray::Clear() {
  for (const iovec& iov : span()) delete[] static_cast<char*>(iov.iov_base);
  niovs_ = 0;
}

void IovArray::Reset() { std::ranges::fill(span(), iovec{}); }

}  // namespace vekt::fs
