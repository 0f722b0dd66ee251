// The trace call. Any thread may use it, at any time; it never fails and leaves errno alone.
//
//   VEKT_TRACE(Client, Err, "Unlink of %s in %s failed, %s(%d)", name, parent, STRERROR(err), err);
//
// The module is an enumerator of Module and the level one of TraceLevel. A call that the module's
// level filters out costs a load and a branch, and evaluates no argument. One that passes copies
// its arguments into a buffer, each string cut to the buffer's slot (63 characters by default);
// the line is formatted when the buffer is printed. Calls made before GTrace::Initialize are
// dropped.
//
// The format is a literal without a newline; trace/arguments.h lists what it accepts. Without
// arguments it is printed as it stands, "%%" included.
#pragma once

#include <cstdint>

#include "trace/arguments.h"
#include "trace/error_text.h"
#include "trace/modules.h"
#include "trace/printable.h"
#include "trace/source_files.h"
#include "trace/throttle.h"

#define VEKT_TRACE(module, level, ...) \
  VEKT_TRACE_AT(::vekt::fs::Module::module, ::vekt::fs::TraceLevel::level, __VA_ARGS__)

// Whether such a call would be written; guards work that only a trace needs.
#define VEKT_TRACE_ON(module, level) \
  ::vekt::fs::TraceEnabled(::vekt::fs::Module::module, ::vekt::fs::TraceLevel::level)

// For a module or level that is computed. Both are expressions and may be evaluated twice.
#define VEKT_TRACE_AT(module, level, ...)                                             \
  do {                                                                                \
    if (::vekt::fs::TraceEnabled(module, level)) [[unlikely]] {                       \
      ::vekt::fs::trace_internal::Trace(VEKT_TRACE_SITE(module, level), __VA_ARGS__); \
    }                                                                                 \
  } while (false)

// Records `id`, which names a request or a peer, in place of the calling thread's id.
#define VEKT_TRACE_ID(module, level, id, ...)                                             \
  do {                                                                                    \
    if (VEKT_TRACE_ON(module, level)) [[unlikely]] {                                      \
      ::vekt::fs::Gtrace(                                                                 \
          VEKT_TRACE_SITE(::vekt::fs::Module::module, ::vekt::fs::TraceLevel::level), id, \
          __VA_ARGS__);                                                                   \
    }                                                                                     \
  } while (false)

// For an event that can repeat quickly: see LogThrottle. A summary ends in " hit <n> times".
#define VEKT_TRACE_THROTTLED(module, level, format, ...)                                        \
  do {                                                                                          \
    static constinit ::vekt::fs::LogThrottle vektThrottle;                                      \
    if (!VEKT_TRACE_ON(module, level)) break;                                                   \
    const std::optional<int> vektHits = vektThrottle.Hit();                                     \
    if (vektHits == 0) {                                                                        \
      VEKT_TRACE(module, level, format __VA_OPT__(, ) __VA_ARGS__);                             \
    } else if (vektHits) {                                                                      \
      VEKT_TRACE(module, level, format " hit %d times", __VA_ARGS__ __VA_OPT__(, ) * vektHits); \
    }                                                                                           \
  } while (false)

// The TraceSite of the line that it stands on.
#define VEKT_TRACE_SITE(module, level) \
  (::vekt::fs::TraceSite{VEKT_FILE_ID, __LINE__, module, level})

namespace vekt::fs {

// Where a record comes from. Fits one register.
struct alignas(8) TraceSite {
  uint16_t fileId;
  uint16_t line;
  uint8_t module;
  uint8_t level;
};

// The calling thread's kernel id, cached.
uint64_t GetMyThreadId();

namespace trace_internal {

[[gnu::cold]] void Write(TraceSite site, const char* format, Signature signature, ...);
[[gnu::cold]] void WriteWithId(TraceSite site, uint64_t id, const char* format, Signature signature,
                               ...);

template <typename... Args>
[[gnu::always_inline]] inline void Trace(TraceSite site, FormatFor<Args...> format,
                                         const Args&... args) {
  Write(site, format.text, kSignature<Args...>, Lower(args)...);
}

}  // namespace trace_internal

// The writer for callers that learn the site at run time. Filters like the macros.
template <typename... Args>
[[gnu::always_inline]] inline void Gtrace(TraceSite site, uint64_t id,
                                          trace_internal::FormatFor<Args...> format,
                                          const Args&... args) {
  trace_internal::WriteWithId(site, id, format.text, trace_internal::kSignature<Args...>,
                              trace_internal::Lower(args)...);
}

}  // namespace vekt::fs
