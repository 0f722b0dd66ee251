#pragma once

#include <cstdint>
#include <span>

#include "format/document/serialize_context.h"
#include "format/in_arena.h"
#include "vekt/export.h"

namespace vekt::fs {

enum ArrayIndexType : uint32_t { ArrayIndexTypeAbsolute = 0, ArrayIndexTypeAssociative = 1 };

// The bytes needed to number the elements of an array.
constexpr uint32_t GetUniqSize(uint32_t numElements) {
  return numElements < 1 << 8 ? 1 : numElements < 1 << 16 ? 2 : numElements < 1 << 24 ? 3 : 4;
}

// Where an element stands in its array: at a position, or (associative) at the time of the write
// that added it and 1 to 4 bytes that order the elements of that write.
class VEKT_EXPORT ArrayIndexDescriptor {
 public:
  static constexpr uint32_t kMaxUniqSize = 4;

  static ArrayIndexDescriptor* Alloc(Arena* arena) {
    return NewInArena<ArrayIndexDescriptor>(arena);
  }
  ArrayIndexDescriptor* CopyToArena(Arena* arena) const {
    return NewInArena<ArrayIndexDescriptor>(arena, *this);
  }

  ArrayIndexType GetIndexType() const { return type_; }
  bool IsAssociative() const { return type_ == ArrayIndexTypeAssociative; }
  uint32_t GetAbsIndex() const { return static_cast<uint32_t>(index_.time_); }
  const TimeAndUniq* GetAssocTimestamp() const { return &index_; }
  std::span<const uint8_t> GetAssocIndexUniq() const { return {uniq_, uniqSize_}; }

  void SetAbsIndex(uint32_t position);
  // Takes at most kMaxUniqSize bytes of `uniq`.
  void SetAssocIndex(const TimeAndUniq& time, std::span<const uint8_t> uniq);
  // An associative index that takes its bytes from `position` when it is first sized or written.
  void SetAssocIndexWithAbsIndex(uint32_t position);

  int Cmp(const ArrayIndexDescriptor* other) const;
  bool Equals(const ArrayIndexDescriptor* other) const { return Cmp(other) == 0; }

  [[nodiscard]] int RowColSerialize(ByteWriter* out, const DocumentSerializeContext& ctx);
  [[nodiscard]] int ParseFromRowCol(ByteReader* in, const DocumentSerializeContext& ctx);

 private:
  TimeAndUniq index_;
  ArrayIndexType type_ = ArrayIndexTypeAbsolute;
  uint8_t uniq_[kMaxUniqSize] = {};
  uint8_t uniqSize_ = 0;
  bool assocIndexAsAbsIndex_ = false;
};

}  // namespace vekt::fs
