// A row's key entry: where each family's value of the row lies.
//
// Format 2, little-endian, part after part:
//
//   header     uint32: bits 0-9 nFam, bits 10-19 inline length, the rest 0
//   values     nFam × 12: uint32 id | hasRowIndex << 30 | inlined << 31, offset, length
//   inline     the inlined values' bytes
//   row index  uint32 length per value with hasRowIndex, then those row indexes
//   meta       uint32 length per value, then the row meta infos; only in rows finished after
//              the spill's first row meta info, so a reader knows it by the bytes left over
//
// Format 0 is a SpillKeyEntry message without row indexes or meta.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"
#include "base/string_ref.h"

namespace vekt::fs {

inline constexpr int kMaxRowValues = 64;
inline constexpr uint32_t kInlineBufSize = 160;
inline constexpr size_t kKeyEntryHeaderSize = 4;
inline constexpr size_t kFamilyValueSize = 12;

struct FamilyValue {
  static FamilyValue Load(const char* from);
  void Store(char* to) const {
    StoreLittleEndian<uint32_t>(
        to, (id & ((1u << 30) - 1)) | uint32_t{hasRowIndex} << 30 | uint32_t{inlined} << 31);
    StoreLittleEndian(to + 4, offset);
    StoreLittleEndian(to + 8, length);
  }

  uint32_t id = 0;  // 30 bits
  bool hasRowIndex = false;
  bool inlined = false;
  uint32_t offset = 0;  // in the inline area, or in the family's data
  uint32_t length = 0;
};

// The working form of a key entry in bytes that its user owns: the head of a format-2 entry
// (header word and values). A parsed descriptor may carry the row-index and meta parts directly
// behind its values. `used` is how many of the bytes are valid.
struct SpillKeyEntryDesc {
  static constexpr size_t EstimateSize(int nf) {
    return kKeyEntryHeaderSize + kFamilyValueSize * nf;
  }

  uint32_t nFam() const;
  uint32_t inlineBufLen() const;
  void SetHeader(uint32_t nFam, uint32_t inlineBufLen) {
    constexpr uint32_t kTenBits = (1u << 10) - 1;
    StoreLittleEndian<uint32_t>(bytes, (nFam & kTenBits) | (inlineBufLen & kTenBits) << 10);
  }
  FamilyValue value(int i) const { return FamilyValue::Load(ValueAt(i)); }
  void SetValue(int i, const FamilyValue& value) { value.Store(ValueAt(i)); }
  char* ValueAt(int i) const { return bytes + EstimateSize(i); }

  char* bytes = nullptr;
  size_t capacity = 0;
  size_t used = 0;
};

// A checked reading of the parts of a format-2 key entry, or of a descriptor parsed from one (no
// inline area). Every length inside is held against the bytes before anything is trusted.
class KeyEntryView {
 public:
  // False, with the reason in `Error`, when the parts do not fit.
  bool Parse(StringRef bytes, bool hasInlineArea);
  const char* Error() const { return error_; }

  uint32_t nFam() const { return nFam_; }
  FamilyValue value(int i) const;
  StringRef InlineArea() const { return {bytes_.data() + valuesEnd_, inlineLen_}; }
  // The part of the row indexes, lengths included, and the meta part (empty when absent).
  StringRef RowIndexPart() const;
  StringRef MetaPart() const;
  bool HasMeta() const { return metaEnd_ > rowIndexEnd_; }
  // The meta info of value i; empty when it has none or the entry has no meta part.
  StringRef Meta(int i) const;

 private:
  bool Fail(const char* why) {
    error_ = why;
    return false;
  }

  StringRef bytes_;
  uint32_t nFam_ = 0;
  uint32_t inlineLen_ = 0;
  size_t valuesEnd_ = 0;
  size_t rowIndexStart_ = 0;
  size_t rowIndexEnd_ = 0;
  size_t metaEnd_ = 0;
  const char* error_ = nullptr;
};

}  // namespace vekt::fs
