// The grammar of one printf conversion, shared by the compile-time check of a call and by the
// printer, so that the two cannot disagree.
#pragma once

#include <cstdint>

namespace vekt::fs::trace_internal {

// %[flags][width][.precision][length]letter
struct Conversion {
  enum Takes : uint8_t { kInvalid, kNothing, kInteger, kFloat, kString };

  Takes takes = kInvalid;
  const char* length = nullptr;  // The length modifier; equal to `letter` when there is none.
  const char* letter = nullptr;
};

// Parses the conversion whose '%' is at `percent`. "%n", "*", positional arguments and absurd
// widths are invalid.
constexpr Conversion ParseConversion(const char* percent) {
  constexpr int kMaxFlags = 5;
  constexpr int kMaxDigits = 3;
  constexpr int kMaxLength = 2;
  const char* p = percent + 1;
  if (*p == '%') return {Conversion::kNothing, p, p};

  const auto skip = [&p](const char* set, int most) {
    for (; most > 0; --most, ++p) {
      const char* member = set;
      while (*member != '\0' && *member != *p) ++member;
      if (*member == '\0') return;
    }
  };
  skip("-+ #0", kMaxFlags);
  skip("0123456789", kMaxDigits);
  if (*p == '.') {
    ++p;
    skip("0123456789", kMaxDigits);
  }
  const char* length = p;
  skip("hlLqjzt", kMaxLength);

  switch (*p) {
    case 'c':
    case 'd':
    case 'i':
    case 'o':
    case 'p':
    case 'u':
    case 'x':
    case 'X':
      return {Conversion::kInteger, length, p};
    case 'e':
    case 'f':
    case 'g':
      return {Conversion::kFloat, length, p};
    case 's':
      return {Conversion::kString, length, p};
    default:
      return {Conversion::kInvalid, length, p};
  }
}

}  // namespace vekt::fs::trace_internal
