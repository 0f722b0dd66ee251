#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vekt::fs {

using byte_t = uint8_t;

// Treats a list of iovecs as one run of bytes. A cursor remembers where the last call ended, so a
// pass from front to back costs only its bytes. One thread at a time.
//
// A range outside the data stops the process: check what a peer supplied with Contains first.
class IOVHandler {
 public:
  static constexpr int kBufferSize = 8192;

  IOVHandler() = default;
  IOVHandler(iovec* iov, int niov, int totalLen) { Init(iov, niov, totalLen); }
  IOVHandler(const IOVHandler&) = delete;
  IOVHandler& operator=(const IOVHandler&) = delete;

  // Works on the caller's list, whose lengths add up to at least `totalLen`.
  void Init(iovec* iov, int niov, int totalLen);

  // Works on uninitialised buffers of its own, until ReleaseMem, another Init or destruction.
  void AllocInit(int byteCount);
  void ReleaseMem();

  iovec* Vecs() const { return iov_; }
  int NVecs() const { return niov_; }

  bool Contains(int offset, int byteCount) const {
    return offset >= 0 && byteCount >= 0 && byteCount <= totalLen_ - offset;
  }

  void SeekToOffset(int offset);
  void CopyIn(const void* source, int byteCount, int offset);
  void CopyOut(void* destination, int byteCount, int offset);

  // Returns the bytes copied, fewer than `byteCount` if the destination is shorter.
  int CopyOutIovec(const iovec* destination, int count, int offset, int byteCount);

  // Describes a range by entries that point into the data, without copying. E2BIG when `capacity`
  // entries, all filled, are not enough.
  [[nodiscard]] int Map(int offset, int byteCount, iovec* out, int capacity, int* filled);

 private:
  // Hands each non-empty piece of a range to `visit`, until that returns false.
  template <typename Visitor>
  bool Walk(int offset, int byteCount, Visitor visit);
  template <typename Visitor>
  bool Advance(int byteCount, Visitor visit);

  iovec* iov_ = nullptr;
  int niov_ = 0;
  int totalLen_ = 0;

  // The cursor: as an offset into the data, and as an entry and an offset into that.
  int curOff_ = 0;
  int curIdx_ = 0;
  size_t curoffInIov_ = 0;

  std::vector<iovec> ownIovs_;
  std::vector<std::unique_ptr<byte_t[]>> ownBuffers_;
};

}  // namespace vekt::fs
