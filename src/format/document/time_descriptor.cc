/*
 * Packs the times of a node, and the header at the start of a document, into bytes and back.
 * ParseFromRowCol makes the row time the base in the context, so it has to run before ReadTimes
 * resolves the times of any node against that base. WriteTimes and ReadTimes walk the types in the
 * same order, since the bytes of the external times follow each other without tags.
 */
#include "format/document/time_descriptor.h"

namespace vekt::fs {
namespace {

enum TimeStampState : uint32_t { NotValid = 0, ValidWithRefTime = 1, ValidWithExternalTime = 2 };

constexpr int kStateBits = 2;

uint32_t StateOf(uint32_t states, int type) { return states >> (type * kStateBits) & 3; }

uint32_t CodeOf(uint32_t codes, int type) {
  return codes >> (type * RelativeTime::kCodeBits) & RelativeTime::kCodeMask;
}

}  // namespace

int TimeDescriptor::WriteTimes(ByteWriter* out, const DocumentSerializeContext& ctx) const {
  uint32_t states = 0;
  uint32_t codes = 0;
  for (int type = 0; type < TimeStampTypeMax; ++type) {
    const TimeAndUniq& time = times_[type];
    if (!time.IsValid()) continue;
    const uint32_t code = ctx.storeFullTs_ ? RelativeTime::Code(time, ctx.parentTs) : 0;
    // A time equal to the parent's has code 0 as well, and is stored as inherited. With an
    // external create time and an inherited update time, states is 2 | 1 << 2 = 6.
    states |= (code == 0 ? ValidWithRefTime : ValidWithExternalTime) << (type * kStateBits);
    codes |= code << (type * RelativeTime::kCodeBits);
  }
  out->WriteInt(states, 1);
  if (codes == 0) return 0;
  if (!ctx.parentTs.IsValid()) return EINVAL;
  out->WriteInt(codes, 2);
  for (int type = 0; type < TimeStampTypeMax; ++type) {
    // Unset and inherited times have code 0 here, and add no bytes.
    if (int err = RelativeTime::Write(times_[type], ctx.parentTs, CodeOf(codes, type), out)) {
      return err;
    }
  }
  return 0;
}

int TimeDescriptor::ReadTimes(ByteReader* in, const DocumentSerializeContext& ctx) {
  uint8_t states = 0;
  if (int err = in->ReadInt(&states)) return err;
  bool anyExternal = false;
  for (int type = 0; type < TimeStampTypeMax; ++type) {
    const uint32_t state = StateOf(states, type);
    // Two bits can also hold 3, which names no state.
    if (state > ValidWithExternalTime) return EINVAL;
    // An external time is cleared for now; the second loop fills it once the codes are known.
    times_[type] = state == ValidWithRefTime ? kRefTime.ResolvedUnder(ctx.parentTs) : TimeAndUniq();
    anyExternal |= state == ValidWithExternalTime;
  }
  if (!anyExternal) return 0;
  if (!ctx.parentTs.IsValid()) return EINVAL;
  uint16_t codes = 0;
  if (int err = in->ReadInt(&codes)) return err;
  for (int type = 0; type < TimeStampTypeMax; ++type) {
    if (StateOf(states, type) != ValidWithExternalTime) continue;
    if (int err = RelativeTime::Read(CodeOf(codes, type), ctx.parentTs, in, &times_[type])) {
      return err;
    }
  }
  return 0;
}

int RootTimeDescriptor::RowColSerialize(ByteWriter* out) const {
  const auto [time, uniq] = timeStamp_;
  // The time has six bytes on disk, so a larger one would lose its top bits.
  if (time > kMaxAbsoluteTime) return EINVAL;
  const uint32_t uniqSize = uniq == 0 ? 0 : GetUint32Size(uniq);
  // With a time, a uniquifier of 300 (two bytes, width code 2), version 1 and no other flag, this
  // is 1 | 2 << 1 | 1 << 5 = 37.
  out->WriteInt((time != 0 ? TimeStampMask : 0) | EncodeWidth(uniqSize) << UniqSizeShift |
                    (hasDeletes_ ? HasDeletesMask : 0) |
                    (hasCompression_ ? HasCompressionMask : 0) | version_ << VersionShift,
                1);
  out->WriteInt(time, time != 0 ? kAbsoluteTimeSize : 0);
  out->WriteInt(uniq, uniqSize);
  return 0;
}

int RootTimeDescriptor::ParseFromRowCol(ByteReader* in, DocumentSerializeContext* ctx) {
  uint8_t flags = 0;
  if (int err = in->ReadInt(&flags)) return err;
  hasDeletes_ = (flags & HasDeletesMask) != 0;
  hasCompression_ = (flags & HasCompressionMask) != 0;
  version_ = flags >> VersionShift;
  if (HasValidTimeDescriptor(flags)) {
    if (int err = in->ReadInt(&timeStamp_.time_, kAbsoluteTimeSize)) return err;
  }
  if (const uint32_t uniqSize = DecodeWidth(flags >> UniqSizeShift & 3)) {
    if (int err = in->ReadInt(&timeStamp_.uniq_, uniqSize)) return err;
  }
  // Top-level nodes inherit from the row time; NestedLevel later changes only parentTs.
  ctx->rowTs = ctx->parentTs = timeStamp_;
  return 0;
}

}  // namespace vekt::fs
