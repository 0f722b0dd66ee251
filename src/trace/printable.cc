/*
 * Escapes bytes into the caller's buffer in a single pass, one whole piece at a time, so that a
 * cut never splits an escape.
 */
#include "trace/printable.h"

#include <cctype>

namespace vekt::fs {

char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen) {
  constexpr char kHex[] = "0123456789abcdef";
  if (dstLen == 0) return dst;
  const std::string_view bytes =
      src == nullptr || srcLen == 0 ? "(nil)" : std::string_view(src, srcLen);

  size_t used = 0;
  for (const char c : bytes) {
    // A plain char may be negative, which neither isprint nor the table index allows.
    const auto byte = static_cast<unsigned char>(c);
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    const std::string_view piece = isprint(byte) && c != '\\'
                                       ? std::string_view(&c, 1)
                                       : std::string_view(escape, sizeof(escape));
    // Keeps one byte for the terminator: a four-character escape needs a dstLen of 5.
    if (used + piece.size() >= dstLen) break;
    used += piece.copy(dst + used, piece.size());
  }
  dst[used] = '\0';
  return dst;
}

}  // namespace vekt::fs
