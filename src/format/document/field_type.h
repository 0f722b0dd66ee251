#pragma once

#include <cstdint>

namespace vekt::fs {

// The type of a value. The numbers are stored, and equal those of the message type JsonValueType.
enum FIELDTYPE : uint32_t {
  FIELD_TYPE_EOD = 0,  // No value yet; stored, the end of a body.
  FIELD_TYPE_NULL = 1,
  FIELD_TYPE_BOOL = 2,
  FIELD_TYPE_UTF8 = 3,
  FIELD_TYPE_INT8 = 4,
  FIELD_TYPE_INT16 = 5,
  FIELD_TYPE_INT32 = 6,
  FIELD_TYPE_INT64 = 7,
  FIELD_TYPE_FLOAT = 8,
  FIELD_TYPE_DOUBLE = 9,
  FIELD_TYPE_DECIMAL = 10,
  FIELD_TYPE_DATE = 11,       // Days since 1970-01-01.
  FIELD_TYPE_TIME = 12,       // Milliseconds since midnight.
  FIELD_TYPE_TIMESTAMP = 13,  // Milliseconds since the epoch.
  FIELD_TYPE_INTERVAL = 14,
  FIELD_TYPE_BINARY = 15,
  FIELD_TYPE_DOCUMENT = 16,  // A map.
  FIELD_TYPE_ARRAY = 17,
};

inline constexpr int NUM_OF_TYPES = FIELD_TYPE_ARRAY + 1;

// What a value in a mutation document does.
enum OPTYPE : uint32_t {
  OP_NONE = 0,
  OP_SET_OR_REPLACE = 1,
  OP_SET = 2,
  OP_DELETE = 3,
  OP_APPEND = 4,
  OP_INCREMENT = 5,
  OP_MERGE = 6,
};

// Bytes that somebody else owns, without a terminator. `data` may be null if there are none.
struct StringValue {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
};

using BinaryValue = StringValue;

// The number `data` * 10^-`scale`, where `data` is big-endian two's complement and not empty.
struct DecimalValue {
  uint32_t scale = 0;
  uint32_t precision = 0;
  uint32_t len = 0;
  const int8_t* data = nullptr;
};

}  // namespace vekt::fs
