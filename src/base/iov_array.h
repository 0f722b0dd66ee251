#pragma once

#include <sys/uio.h>

#include <memory>
#include <span>

namespace vekt::fs {

// A growing list of iovecs whose first eight need no heap. One thread at a time.
class IovArray {
 public:
  static constexpr int kMinIovs = 8;

  // With `allocMem` the destructor frees the entries' buffers, as Clear does.
  explicit IovArray(bool allocMem = false) : allocMem_(allocMem) {}
  IovArray(const IovArray&) = delete;
  IovArray& operator=(const IovArray&) = delete;
  ~IovArray();

  void AddIov(char* buffer, int length);

  // Appends a new, uninitialised buffer.
  void AddIov(int length);

  // Frees every entry's buffer, which must have come from new char[], and empties the list.
  void Clear();

  // Forget buffers without freeing them; the entries stay, null and empty.
  void Reset();
  void ResetIov(int index) { iovs_[index] = iovec{}; }

  iovec* iov(int index) { return &iovs_[index]; }
  iovec* iovs() { return iovs_; }
  int niovs() const { return niovs_; }
  std::span<iovec> span() { return {iovs_, static_cast<size_t>(niovs_)}; }

 private:
  iovec inlineIovs_[kMinIovs];
  std::unique_ptr<iovec[]> heapIovs_;
  iovec* iovs_ = inlineIovs_;
  int nallocIovs_ = kMinIovs;
  int niovs_ = 0;
  const bool allocMem_;
};

// The bytes that a list of iovecs describes.
inline size_t IovLength(std::span<const iovec> iovs) {
  size_t length = 0;
  for (const iovec& iov : iovs) length += iov.iov_len;
  return length;
}

}  // namespace vekt::fs
