#include "objectstore/bucket/error_text.h"

#include <cstring>

#include "trace/trace.h"

namespace vekt::fs {

void WriteErrorText(char* buffer, size_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

void ReportErrorText(char* buffer, std::string_view text) {
  WriteErrorText(buffer, text);
  VEKT_TRACE(Client, Err, "%s", text);
}

}  // namespace vekt::fs
