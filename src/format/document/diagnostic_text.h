#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format/document/array_index_descriptor.h"
#include "format/document/time_and_uniq.h"

namespace vekt::fs {

// A time as diagnostics show it: the time and its uniquifier in hexadecimal, "18b2c.3".
struct HexTime {
  explicit HexTime(const TimeAndUniq& time) {
    snprintf(text, sizeof text, "%lx.%x", time.time_, time.uniq_);
  }
  char text[32];
};

// The bytes that order the elements of an associative index, as one little-endian number.
inline uint32_t AssocUniqNumber(const ArrayIndexDescriptor& index) {
  const auto bytes = index.GetAssocIndexUniq();
  uint32_t uniq = 0;
  memcpy(&uniq, bytes.data(), bytes.size());
  return uniq;
}

// Appends diagnostic text to a caller's buffer, and cuts what does not fit.
class DiagnosticText {
 public:
  DiagnosticText(char* buf, uint32_t len, uint32_t* offset)
      : buf_(buf), len_(len), offset_(offset) {}

  uint32_t Room() const { return len_ - std::min(*offset_, len_); }
  bool HasRoomToBegin() const { return Room() >= 512; }

  [[gnu::format(printf, 2, 3)]] void Append(const char* format, ...) {
    if (Room() == 0) return;
    va_list args;
    va_start(args, format);
    const int wanted = vsnprintf(buf_ + *offset_, Room(), format, args);
    va_end(args);
    *offset_ += std::min<uint32_t>(std::max(wanted, 0), Room() - 1);
  }

 private:
  char* const buf_;
  const uint32_t len_;
  uint32_t* const offset_;
};

}  // namespace vekt::fs
