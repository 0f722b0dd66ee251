/*
 * Orders the places of array elements and converts them to and from their stored bytes. A place is
 * a position, kept in `index_.time_`, or a write time with up to four ordering bytes in `uniq_`.
 * An associative index made from a position gets those bytes only when RowColSerialize is told the
 * element count, so writing can change the object.
 */
#include "format/document/array_index_descriptor.h"

#include <algorithm>

namespace vekt::fs {
namespace {

// The first byte: the type in bit 0, then a RelativeTime code, then the uniq bytes less one.
constexpr int kTimeCodeShift = 1;
// The size code takes the top two bits, which leaves bits 1 to 5 for the time code.
constexpr int kUniqSizeShift = 6;
// The last size code is an escape: a count of length bytes follows, then the length.
constexpr uint32_t kEscapeCode = 3;

int ReadEscapedSize(ByteReader* in, uint32_t* size) {
  uint8_t count = 0;
  if (int err = in->ReadInt(&count)) return err;
  if (int err = in->ReadInt(size, count)) return err;
  // A count of 0 reads nothing and leaves the size 0, which is refused here; a count above 4 has
  // already failed in ReadInt.
  return *size >= 1 && *size <= ArrayIndexDescriptor::kMaxUniqSize ? 0 : EINVAL;
}

}  // namespace

void ArrayIndexDescriptor::SetAbsIndex(uint32_t position) {
  *this = {};
  index_ = {position, 0};
}

void ArrayIndexDescriptor::SetAssocIndex(const TimeAndUniq& time, std::span<const uint8_t> uniq) {
  type_ = ArrayIndexTypeAssociative;
  assocIndexAsAbsIndex_ = false;
  index_ = time;
  uniqSize_ = std::min<size_t>(uniq.size(), kMaxUniqSize);
  std::copy_n(uniq.begin(), uniqSize_, uniq_);
}

void ArrayIndexDescriptor::SetAssocIndexWithAbsIndex(uint32_t position) {
  // This resets every field, so it must come before the type and the flag are set.
  SetAbsIndex(position);
  type_ = ArrayIndexTypeAssociative;
  assocIndexAsAbsIndex_ = true;
}

int ArrayIndexDescriptor::Cmp(const ArrayIndexDescriptor* other) const {
  if (type_ != other->type_) return type_ < other->type_ ? -1 : 1;
  if (index_.time_ != other->index_.time_) return index_.time_ < other->index_.time_ ? -1 : 1;
  if (index_.uniq_ != other->index_.uniq_) return index_.uniq_ < other->index_.uniq_ ? -1 : 1;
  // Absolute indexes end here as equal, their positions having been compared as times. So does a
  // pair in which either side has no bytes yet.
  if (uniqSize_ == 0 || other->uniqSize_ == 0) return 0;
  const int order = memcmp(uniq_, other->uniq_, std::min(uniqSize_, other->uniqSize_));
  return order != 0 ? order : uniqSize_ - other->uniqSize_;
}

int ArrayIndexDescriptor::RowColSerialize(ByteWriter* out, const DocumentSerializeContext& ctx) {
  if (!IsAssociative()) {
    out->WriteInt(ArrayIndexTypeAbsolute, 1);
    out->WriteInt(GetAbsIndex(), 4);
    return 0;
  }
  if (assocIndexAsAbsIndex_) {
    uint8_t position[kMaxUniqSize];
    StoreBigEndian(position, GetAbsIndex());
    // Big-endian bytes let memcmp follow the numeric order. With 300 elements, position 258 is 00
    // 00 01 02 and keeps 01 02. The call also clears the flag, so a later write repeats these
    // bytes whatever its element count.
    SetAssocIndex({}, std::span(position).last(GetUniqSize(ctx.numElementsInArray)));
  }
  if (uniqSize_ == 0) return EINVAL;
  const uint32_t timeCode = RelativeTime::Code(index_, ctx.rowTs);
  const uint32_t sizeCode = uniqSize_ - 1;
  out->WriteInt(type_ | timeCode << kTimeCodeShift | sizeCode << kUniqSizeShift, 1);
  if (int err = RelativeTime::Write(index_, ctx.rowTs, timeCode, out)) return err;
  // Four bytes give size code 3, so the bytes 1 and 4 go out ahead of them.
  if (sizeCode == kEscapeCode) {
    const uint8_t escape[] = {1, uniqSize_};
    out->WriteBytes(escape, sizeof(escape));
  }
  out->WriteBytes(uniq_, uniqSize_);
  return 0;
}

int ArrayIndexDescriptor::ParseFromRowCol(ByteReader* in, const DocumentSerializeContext& ctx) {
  *this = {};
  uint8_t bits = 0;
  if (int err = in->ReadInt(&bits)) return err;
  type_ = static_cast<ArrayIndexType>(bits & 1);
  if (!IsAssociative()) return in->ReadInt(&index_.time_, 4);

  const uint32_t timeCode = bits >> kTimeCodeShift & RelativeTime::kCodeMask;
  if (int err = RelativeTime::Read(timeCode, ctx.rowTs, in, &index_)) return err;
  const uint32_t sizeCode = bits >> kUniqSizeShift;
  uint32_t size = sizeCode + 1;
  if (int err = sizeCode == kEscapeCode ? ReadEscapedSize(in, &size) : 0) return err;
  uniqSize_ = size;
  return in->ReadBytes(uniq_, size);
}

}  // namespace vekt::fs
