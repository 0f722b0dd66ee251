#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vekt::fs {

// The byte sink of every row and document writer. It takes every run that it is given.
using PrinterCB = void (*)(void* arg, const char* bytes, size_t len);

// A buffer of fixed size behind the sink CopyEncBytes.
struct WriterContext {
  char* buf = nullptr;
  uint32_t i = 0;
  uint32_t len = 0;
  bool overflowed = false;  // A run did not fit; it and all later ones were dropped.
};

inline void CopyEncBytes(void* arg, const char* bytes, size_t len) {
  auto* out = static_cast<WriterContext*>(arg);
  if (len > out->len - out->i) out->overflowed = true;
  if (out->overflowed || len == 0) return;
  memcpy(out->buf + out->i, bytes, len);
  out->i += len;
}

}  // namespace vekt::fs
