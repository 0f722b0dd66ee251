/*
 * Formats a long line once on the stack, then copies it out in slices, each short enough for a
 * trace record to keep whole. A process-wide atomic counter numbers the lines, so that the pieces
 * of one can be matched up among those of other threads.
 */
#include "api/jni/runtime/long_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kLineSize = 4096;
constexpr size_t kThird = 63;  // The longest string a trace record keeps whole.
constexpr size_t kPiece = 3 * kThird;
// 21 pieces of 189 characters make 3969, so the tail of a longer line is not recorded.
constexpr size_t kMaxPieces = 21;

constinit std::atomic<uint64_t> g_callId = 0;

}  // namespace

void JniLongTrace(TraceLevel::Value when, const char* format, ...) {
  if (!TraceEnabled(Module::JniCommon, when)) return;
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  const uint64_t callId = g_callId.fetch_add(1, std::memory_order_relaxed) + 1;
  // Tested after the id is taken, so LastJniCallId advances even when nothing is recorded.
  if (written < 0 || !VEKT_TRACE_ON(JniCommon, Info)) return;

  char id[2 * sizeof(uint64_t) + 1];
  std::snprintf(id, sizeof(id), "%llx", static_cast<unsigned long long>(callId));
  const size_t length = std::min(static_cast<size_t>(written), sizeof(line) - 1);
  for (size_t start = 0, piece = 0; start < length && piece < kMaxPieces;
       start += kPiece, ++piece) {
    // Zeroed to end each string: a line of 200 characters leaves 11 in its second piece, followed
    // by two empty thirds.
    char thirds[3][kThird + 1] = {};
    for (size_t t = 0; t < 3; ++t) {
      const size_t from = start + t * kThird;
      if (from < length) std::memcpy(thirds[t], line + from, std::min(kThird, length - from));
    }
    VEKT_TRACE(JniCommon, Info, "%s:%s%s%s", id, thirds[0], thirds[1], thirds[2]);
  }
}

void DumpThreadTrace() { GT().DumpCurrentThread(); }

uint64_t LastJniCallId() { return g_callId.load(std::memory_order_relaxed); }

}  // namespace vekt::fs
