// The error texts that object-store administration hands back in a caller's C buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace vekt::fs {

// The size of the error buffers that the object-store calls take and hand down.
inline constexpr size_t kObjectStoreErrorLen = 200;

// Writes as much of `text` as fits in `size` bytes, always NUL-terminated. Nothing for a null
// buffer or a size of 0.
void WriteErrorText(char* buffer, size_t size, std::string_view text);

// The same into a caller's buffer of kObjectStoreErrorLen bytes.
inline void WriteErrorText(char* buffer, std::string_view text) {
  WriteErrorText(buffer, kObjectStoreErrorLen, text);
}

// Writes `text` so and traces it at error level.
void ReportErrorText(char* buffer, std::string_view text);

}  // namespace vekt::fs
