#pragma once

#include <cstdint>
#include <memory>

#include "trace/record.h"

namespace vekt::fs {

// Records back to back, linked both ways. It never wraps: the owner prints and clears it when the
// next record does not fit. Holds no memory until the first record. Not thread-safe.
class RecordBuffer {
 public:
  explicit RecordBuffer(uint32_t size = 0) : size_(size) {}

  uint32_t size() const { return size_; }
  uint32_t used() const { return current_; }

  // A record may not end exactly at the end of the buffer.
  bool HasRoomFor(uint8_t length) const {
    return uint64_t{current_} + TraceEntry::SizeFor(length) < size_;
  }

  // Gets the memory now. False if there is none.
  [[nodiscard]] bool Allocate();

  // Reserves a record and sets its length and links. The buffer has room for it or is empty, in
  // which case it grows as needed. Null if there is no memory.
  TraceEntry* AllocEntry(uint8_t length);

  void Clear() { current_ = prev_ = 0; }

  template <typename Visit>
  void ForEachOldestFirst(Visit visit) const {
    for (uint32_t offset = 0; offset < current_; offset = At(offset).nextEntry) visit(At(offset));
  }

  // Stops, and returns false, when `visit` returns false.
  template <typename Visit>
  bool ForEachNewestFirst(Visit visit) const {
    for (uint32_t offset = prev_; offset < current_; offset = At(offset).prevEntry) {
      if (!visit(At(offset))) return false;
      if (offset == 0) break;
    }
    return true;
  }

 private:
  const TraceEntry& At(uint32_t offset) const {
    return *reinterpret_cast<const TraceEntry*>(&bytes_[offset]);
  }

  std::unique_ptr<std::byte[]> bytes_;
  uint32_t size_;
  uint32_t current_ = 0;  // The first free byte.
  uint32_t prev_ = 0;     // The newest record.
};

}  // namespace vekt::fs
