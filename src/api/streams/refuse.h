// What the functions of the C streams API share: the guard around their bodies, the refusal of a
// bad argument, which explains itself in one fixed line on standard error, and the test of a
// handle's kind.
#pragma once

#include <cerrno>
#include <cstdio>

#include "api/common/entry.h"
#include "stream/client/runnel_magic.h"

namespace vekt::fs::streams_api {

// The guard of every function that reaches the streams client: an exception becomes its error.
inline constexpr Entry kStreamsApi = {.module = Module::StreamsClient,
                                      .convention = Convention::kErrorNumber};

// Callers read these lines; they are printed exactly as given.
inline int Refuse(const char* line) {
  std::fputs(line, stderr);
  return EINVAL;
}

// The object behind `handle` if it is live and of kind `magic`, else null. A handle is looked up
// in the table of live ones: neither a destroyed object nor a stray pointer is read.
template <typename T>
T* AsHandle(const void* handle, int32_t magic) {
  int32_t kind = RunnelMagic::kAdmin;
  RunnelMagic* object = RunnelMagic::Behind(handle, &kind);
  if (object == nullptr || kind != magic) return nullptr;
  return static_cast<T*>(object);
}

}  // namespace vekt::fs::streams_api
