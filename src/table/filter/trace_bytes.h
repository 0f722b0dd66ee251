// How the compiler shows a value in a trace: its first bytes, made printable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "trace/printable.h"

namespace vekt::fs {

inline constexpr size_t kMaxTraceStrLen = 64;

inline Printable TraceBytes(const char* data, size_t size) {
  return Printable(data, std::min(size, kMaxTraceStrLen));
}

inline Printable TraceBytes(std::string_view bytes) {
  return TraceBytes(bytes.data(), bytes.size());
}

}  // namespace vekt::fs
