#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/document/field_type.h"
#include "vekt/export.h"

namespace vekt::fs {

// A decimal as sign and magnitude, for comparing and printing. Below 2^128 it needs no heap.
class VEKT_EXPORT Decimal {
 public:
  explicit Decimal(int64_t number) { SetValue(number); }
  explicit Decimal(const DecimalValue* stored) { SetValue(stored); }

  void SetValue(int64_t number);
  void SetValue(const DecimalValue* stored);  // No bytes are zero.

  // The unscaled value in hexadecimal, such as "-0xff". The scale is not part of the text.
  const char* AsCStr();
  int SPrint(char* buf, size_t size) const;  // Like snprintf.
  // The exact value in decimal digits with its scale, in the grammar of a JSON number: 123.45,
  // -0.05, 0. A negative scale, or one far beyond the digits, takes an exponent: 12e3, 5e-900.
  std::string DecimalText() const;

  // The numeric order; a null `other` sorts first. Sets `*notCompact`, and never clears it, if the
  // signs agree and the scales differ or a magnitude takes more than one word.
  int CompareTo(const Decimal* other, bool* notCompact = nullptr) const;

 private:
  static constexpr size_t kNumInlineUInt64s = 2;

  // Least significant word first, without leading zero words.
  std::span<const uint64_t> Magnitude() const {
    return {heapVals_.empty() ? inlineVals_ : heapVals_.data(), magnitudeLen_};
  }
  std::string Text() const;

  int32_t scale_ = 0;
  int signum_ = 0;
  size_t magnitudeLen_ = 0;
  uint64_t inlineVals_[kNumInlineUInt64s] = {};
  std::vector<uint64_t> heapVals_;
  std::string strVal_;
};

}  // namespace vekt::fs
