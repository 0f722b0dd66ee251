// Text log lines: written at once, whole and unfiltered, behind the local time and the source line.
//
//   VEKT_LOG("Accept error %d", err);    2024-03-05 14:07:09,1234 : 266 Accept error 24
//
// Formats and arguments are those of the trace call (trace/arguments.h), but strings are not cut.
// A missing final newline is added. Any thread may log; errno is left alone and nothing is flushed.
#pragma once

#include <cstdio>

#include "trace/arguments.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/throttle.h"

#define VEKT_LOG(...) VEKT_LOG_TO(::vekt::fs::CurrentLogStream(), __VA_ARGS__)

// Logs to `stream`; null means standard error.
#define VEKT_LOG_TO(stream, ...) \
  ::vekt::fs::trace_internal::Log(stream, {.line = __LINE__}, __VA_ARGS__)

// The same without the source line.
#define VEKT_LOG_STAMPED(stream, ...) ::vekt::fs::trace_internal::Log(stream, {}, __VA_ARGS__)

// For an event that can repeat quickly: see LogThrottle. A summary ends in " hit <n> times", and
// a suppressed call evaluates no argument.
#define VEKT_LOG_THROTTLED(...)                                                            \
  do {                                                                                     \
    static constinit ::vekt::fs::LogThrottle vektThrottle;                                 \
    if (const std::optional<int> vektHits = vektThrottle.Hit()) {                          \
      ::vekt::fs::trace_internal::Log(::vekt::fs::CurrentLogStream(),                      \
                                      {.line = __LINE__, .hits = *vektHits}, __VA_ARGS__); \
    }                                                                                      \
  } while (false)

namespace vekt::fs {

// RPC servers are numbered instance * 4 + RPC queue.
inline constexpr int kMaxLogStreams = 128;

// Sends the lines of the threads that serve an RPC server to `stream`, or back to standard error
// if it is null. The caller keeps the stream open for as long as those threads may log.
void SetServerLogStream(int serverIndex, FILE* stream);

// The stream of the RPC server that the calling thread serves, or standard error.
FILE* CurrentLogStream();

// Gives the lines that base/ writes the same prefix and stream as all others. SetServerLogStream
// and GTrace::Initialize call it.
void InstallLogSink();

namespace trace_internal {

struct LogSite {
  int line = 0;  // 0 leaves it out.
  int hits = 0;  // 0 unless the line is a throttle's summary.
};

[[gnu::cold]] void WriteLine(FILE* stream, LogSite site, const char* format, Signature signature,
                             ...);

template <typename... Args>
[[gnu::always_inline]] inline void Log(FILE* stream, LogSite site, FormatFor<Args...> format,
                                       const Args&... args) {
  WriteLine(stream, site, format.text, kSignature<Args...>, Lower(args)...);
}

}  // namespace trace_internal
}  // namespace vekt::fs
