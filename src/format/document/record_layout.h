// The pieces of a node record that the writer and the reader share.
#pragma once

#include <cstdint>

#include "format/byte_io.h"
#include "format/document/field_type.h"

namespace vekt::fs {

class Arena;

// The first byte of a record: the type below, the operation above. Writers leave the operation 0.
inline constexpr int OPTYPE_SHIFT = 5;
inline constexpr uint8_t kRecordTypeMask = (1 << OPTYPE_SHIFT) - 1;

inline constexpr const char* kInvalidTypeText = "Invalid type (%u) in the json document\n";

// How the values of one type are stored.
struct ValueLayout {
  enum Form : uint8_t {
    kInvalid,
    kNothing,
    kFlag,   // In place of the value length.
    kFixed,  // `width` bytes as held in memory.
    kCount,  // The low 1, 2, 4 or 8 bytes of a 64-bit count.
    kBytes,
    kDecimal,
    kBody,  // The records of a map or array, and an end byte.
  };

  static ValueLayout Of(FIELDTYPE type) {
    static constexpr ValueLayout kByType[NUM_OF_TYPES] = {
        {kInvalid, 4},  {kNothing, 0},  {kFlag, 1},     {kBytes, 4},    {kFixed, 0, 1},
        {kFixed, 0, 2}, {kFixed, 0, 4}, {kFixed, 0, 8}, {kFixed, 0, 4}, {kFixed, 0, 8},
        {kDecimal, 4},  {kCount, 4},    {kCount, 4},    {kCount, 4},    {kCount, 4},
        {kBytes, 4},    {kBody, 4},     {kBody, 4},
    };
    return kByType[type <= FIELD_TYPE_ARRAY ? type : FIELD_TYPE_EOD];
  }

  Form form;
  uint8_t valueBits;  // Of the size descriptor, in a map member.
  uint8_t width;
};

// A key length and a value length in one byte, of which the value takes the high `valueBits`. The
// four highest codes of a field are escapes: the length follows in 1 to 4 bytes, the key's first.
// A field of one bit has no escapes, and a field of none reads as 0.
class KeyValueSizeDescriptor {
 public:
  static constexpr int kArrayElement = 8;
  static constexpr int kKeyOnly = 0;

  explicit KeyValueSizeDescriptor(int valueBits) : valueBits_(valueBits), keyBits_(8 - valueBits) {}

  void Serialize(uint32_t keySize, uint32_t valueSize, ByteWriter* out) const {
    const uint32_t keyEscape = EscapeSize(keySize, keyBits_);
    const uint32_t valueEscape = EscapeSize(valueSize, valueBits_);
    out->WriteInt(Field(keySize, keyEscape, keyBits_) | Field(valueSize, valueEscape, valueBits_)
                                                            << keyBits_,
                  1);
    out->WriteInt(keySize, keyEscape);
    out->WriteInt(valueSize, valueEscape);
  }

  [[nodiscard]] int Deserialize(uint32_t* keySize, uint32_t* valueSize, ByteReader* in) const {
    uint8_t byte = 0;
    if (int err = in->ReadInt(&byte)) return err;
    if (int err = ReadField(byte & Mask(keyBits_), keyBits_, in, keySize)) return err;
    return ReadField(byte >> keyBits_, valueBits_, in, valueSize);
  }

 private:
  static uint32_t Mask(int bits) { return (1u << bits) - 1; }
  static uint32_t MaxInline(int bits) { return bits <= 1 ? UINT32_MAX : Mask(bits) - 4; }

  static uint32_t EscapeSize(uint32_t size, int bits) {
    return size <= MaxInline(bits) ? 0 : GetUint32Size(size);
  }
  static uint32_t Field(uint32_t size, uint32_t escapeSize, int bits) {
    return escapeSize == 0 ? size & Mask(bits) : MaxInline(bits) + escapeSize;
  }
  static int ReadField(uint32_t field, int bits, ByteReader* in, uint32_t* size) {
    *size = field;
    return field <= MaxInline(bits) ? 0 : in->ReadInt(size, field - MaxInline(bits));
  }

  const int valueBits_;
  const int keyBits_;
};

// A decimal: one byte with the width codes of precision and scale and, above them, the length of
// the unscaled value (15: it follows in 4 bytes); then precision, scale and that value.
struct DecimalSizeDescriptor {
  static uint32_t GetSerializedSize(const DecimalValue& decimal);
  static void Serialize(const DecimalValue& decimal, ByteWriter* out);
  // Copies the unscaled value into `arena`.
  [[nodiscard]] static int Deserialize(ByteReader* in, DecimalValue* decimal, Arena* arena);
};

}  // namespace vekt::fs
