// How the compiler shows a value in a trace: its first bytes, made printable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "trace/printable.h"

namespace vekt::fs {

inline constexpr size_t kMaxTraceStrLen = 64;

// A value that is there but empty shows as nothing; a missing one (null) as "(nil)".
class TraceBytes {
 public:
  TraceBytes(const char* data, size_t size) : data_(data), size_(std::min(size, kMaxTraceStrLen)) {}
  explicit TraceBytes(std::string_view bytes) : TraceBytes(bytes.data(), bytes.size()) {}

  friend size_t FormatForTrace(const TraceBytes& bytes, char* buffer, size_t size) {
    if (bytes.data_ != nullptr && bytes.size_ == 0) {
      if (size > 0) buffer[0] = '\0';
      return 0;
    }
    return FormatForTrace(Printable(bytes.data_, bytes.size_), buffer, size);
  }

 private:
  const char* data_;
  size_t size_;
};

}  // namespace vekt::fs
