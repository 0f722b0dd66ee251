/*
 * Decodes the little-endian words of a key entry and finds where its parts begin and end. Parse
 * walks the parts once, front to back, and records their bounds as offsets into the caller's
 * bytes. The accessors then slice by those offsets without checking again, so they need a Parse
 * that returned true and bytes that are still alive.
 */
#include "format/spill/key_entry.h"

#include "base/byte_order.h"

namespace vekt::fs {

namespace {

constexpr uint32_t kIdMask = (1u << 30) - 1;
constexpr uint32_t kTenBits = (1u << 10) - 1;

}  // namespace

FamilyValue FamilyValue::Load(const char* from) {
  const auto word = LoadLittleEndian<uint32_t>(from);
  return {.id = word & kIdMask,
          .hasRowIndex = (word >> 30 & 1) != 0,
          .inlined = (word >> 31) != 0,
          .offset = LoadLittleEndian<uint32_t>(from + 4),
          .length = LoadLittleEndian<uint32_t>(from + 8)};
}

uint32_t SpillKeyEntryDesc::nFam() const { return LoadLittleEndian<uint32_t>(bytes) & kTenBits; }

uint32_t SpillKeyEntryDesc::inlineBufLen() const {
  return LoadLittleEndian<uint32_t>(bytes) >> 10 & kTenBits;
}

bool KeyEntryView::Parse(StringRef bytes, bool hasInlineArea) {
  bytes_ = bytes;
  const size_t size = bytes.size();
  if (size < kKeyEntryHeaderSize) return Fail("no header");
  const auto header = LoadLittleEndian<uint32_t>(bytes.data());
  nFam_ = header & kTenBits;
  // Without an inline area the header's length bits are ignored, and the row indexes start right
  // behind the values: at 28 for two values, 4 + 2 × 12.
  inlineLen_ = hasInlineArea ? header >> 10 & kTenBits : 0;
  if (nFam_ > kMaxRowValues) return Fail("more than 64 values");
  if (inlineLen_ > kInlineBufSize) return Fail("an inline area beyond 160 bytes");
  valuesEnd_ = SpillKeyEntryDesc::EstimateSize(nFam_);
  rowIndexStart_ = valuesEnd_ + inlineLen_;
  if (size < rowIndexStart_) return Fail("values or inline area past the end");

  // Lengths are summed in 64 bits, so no number of them wraps.
  uint64_t at = rowIndexStart_;
  uint64_t bodies = 0;
  for (uint32_t i = 0; i < nFam_; ++i) {
    if (!value(i).hasRowIndex) continue;
    // `at` never passes `size`, here or below, so these unsigned subtractions cannot wrap.
    if (size - at < 4) return Fail("row-index lengths past the end");
    bodies += LoadLittleEndian<uint32_t>(bytes.data() + at);
    at += 4;
  }
  if (bodies > size - at) return Fail("row indexes past the end");
  rowIndexEnd_ = at + bodies;
  metaEnd_ = rowIndexEnd_;
  // No bytes left over means no meta part; metaEnd_ already equals rowIndexEnd_, which HasMeta
  // reads as absent.
  if (rowIndexEnd_ == size) return true;

  at = rowIndexEnd_;
  if (size - at < 4 * uint64_t{nFam_}) return Fail("meta lengths past the end");
  bodies = 0;
  for (uint32_t i = 0; i < nFam_; ++i, at += 4)
    bodies += LoadLittleEndian<uint32_t>(bytes.data() + at);
  if (bodies > size - at) return Fail("meta infos past the end");
  metaEnd_ = at + bodies;
  return true;
}

FamilyValue KeyEntryView::value(int i) const {
  return FamilyValue::Load(bytes_.data() + SpillKeyEntryDesc::EstimateSize(i));
}

StringRef KeyEntryView::RowIndexPart() const {
  return {bytes_.data() + rowIndexStart_, rowIndexEnd_ - rowIndexStart_};
}

StringRef KeyEntryView::MetaPart() const {
  return {bytes_.data() + rowIndexEnd_, metaEnd_ - rowIndexEnd_};
}

StringRef KeyEntryView::Meta(int i) const {
  if (!HasMeta()) return {};
  const char* lengths = bytes_.data() + rowIndexEnd_;
  size_t at = rowIndexEnd_ + 4 * size_t{nFam_};
  // Only lengths are stored, so the earlier ones are summed: with lengths 5, 0 and 7, value 2
  // starts 12 + 5 bytes past rowIndexEnd_.
  for (int k = 0; k < i; ++k) at += LoadLittleEndian<uint32_t>(lengths + 4 * k);
  return {bytes_.data() + at, LoadLittleEndian<uint32_t>(lengths + 4 * i)};
}

}  // namespace vekt::fs
