/*
 * Measures, writes and reads back a decimal in its packed form; measuring runs Serialize itself on
 * a writer without a buffer, so the size cannot drift from the bytes written.
 */
#include "format/document/record_layout.h"

#include <algorithm>

#include "format/in_arena.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kLengthFollows = 15;

}  // namespace

uint32_t DecimalSizeDescriptor::GetSerializedSize(const DecimalValue& decimal) {
  ByteWriter counter;
  Serialize(decimal, &counter);
  return counter.getWriterOffset();
}

void DecimalSizeDescriptor::Serialize(const DecimalValue& decimal, ByteWriter* out) {
  const uint32_t precisionSize = GetUint32Size(decimal.precision);
  const uint32_t scaleSize = GetUint32Size(decimal.scale);
  // Lengths up to 14 fit the four bits. Anything from 15 up is capped to 15, so a length of
  // exactly 15 also takes the long form.
  const uint32_t lengthField = std::min(decimal.len, kLengthFollows);
  out->WriteInt(EncodeWidth(precisionSize) | EncodeWidth(scaleSize) << 2 | lengthField << 4, 1);
  if (lengthField == kLengthFollows) out->WriteInt(decimal.len, 4);
  out->WriteInt(decimal.precision, precisionSize);
  out->WriteInt(decimal.scale, scaleSize);
  out->WriteBytes(decimal.data, decimal.len);
}

int DecimalSizeDescriptor::Deserialize(ByteReader* in, DecimalValue* decimal, Arena* arena) {
  uint8_t header = 0;
  if (int err = in->ReadInt(&header)) return err;
  uint32_t len = header >> 4;
  if (int err = len == kLengthFollows ? in->ReadInt(&len) : 0) return err;
  // Tested after the long form is read, so neither form can yield an empty value.
  if (len == 0) return EINVAL;
  if (int err = in->ReadInt(&decimal->precision, DecodeWidth(header & 3))) return err;
  if (int err = in->ReadInt(&decimal->scale, DecodeWidth(header >> 2 & 3))) return err;
  const int8_t* data = nullptr;
  if (int err = in->ReadInPlace(&data, len)) return err;
  decimal->data = CopyBytesToArena(arena, data, len);
  decimal->len = len;
  return 0;
}

}  // namespace vekt::fs
