#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace vekt::fs {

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
