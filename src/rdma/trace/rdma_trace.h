// The transport's trace call. Every message of the transport goes through it.
//
//   RdmaTrace(Err, "rdma_bind_addr(rdmaCmId=0x%llx) failed with errno: %d", Hex(id), errno);
//
// The level is one of TraceLevel. When start-up asked for text lines, the message is printed on
// standard error, time and source line first, if g_TraceLevel is at least its level; otherwise it
// is an ordinary trace record of module RDMA, filtered by that module's level alone. The format
// and its arguments are checked as VEKT_TRACE checks them.
#pragma once

#include <cstdint>

#include "trace/trace.h"

namespace vekt::fs {

// Trace settings of the transport, set by a complete start-up: whether its messages are printed
// as text lines on standard error in place of trace records, and up to which level they are.
inline constinit bool g_UseStdErrForTrace = false;
inline constinit int g_TraceLevel = 0;

namespace rdma_trace_internal {

[[gnu::cold]] void WriteText(unsigned line, const char* format, trace_internal::Signature signature,
                             ...);

template <typename... Args>
[[gnu::always_inline]] inline void Text(unsigned line, trace_internal::FormatFor<Args...> format,
                                        const Args&... args) {
  WriteText(line, format.text, trace_internal::kSignature<Args...>, trace_internal::Lower(args)...);
}

}  // namespace rdma_trace_internal

// A pointer as the number that a message prints with %llx.
inline unsigned long long Hex(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}

// Whether a message of `level` would be written by whichever form is in use.
inline bool RdmaTraceEnabled(TraceLevel::Value level) {
  if (g_UseStdErrForTrace) return g_TraceLevel >= static_cast<int>(level);
  return TraceEnabled(Module::RDMA, level);
}

}  // namespace vekt::fs

#define RdmaTrace(level, ...) RdmaTraceAt(::vekt::fs::TraceLevel::level, __VA_ARGS__)

// The same for a level that is computed: an expression of type TraceLevel::Value, which may be
// evaluated twice.
#define RdmaTraceAt(level, ...)                                       \
  do {                                                                \
    if (::vekt::fs::g_UseStdErrForTrace) [[unlikely]] {               \
      if (::vekt::fs::g_TraceLevel >= static_cast<int>(level))        \
        ::vekt::fs::rdma_trace_internal::Text(__LINE__, __VA_ARGS__); \
    } else {                                                          \
      VEKT_TRACE_AT(::vekt::fs::Module::RDMA, level, __VA_ARGS__);    \
    }                                                                 \
  } while (false)

// Guards work that only a message of `level` needs.
#define RdmaTraceOn(level) ::vekt::fs::RdmaTraceEnabled(::vekt::fs::TraceLevel::level)
