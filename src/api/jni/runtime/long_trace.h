// The long lines of the file-system natives: a path or a whole failure does not fit one trace
// record, so the line is formatted in full and recorded in numbered pieces. Any thread.
#pragma once

#include <cstdint>

#include "trace/modules.h"

namespace vekt::fs {

// Formats the line when `JniCommon` is at `when` (Debug for enter and exit lines, Err for
// failures) and records it at INFO in pieces of 189 characters, at most 21 of them, each piece
// led by the line's call id in hexadecimal. Each line takes a new call id.
[[gnu::format(printf, 2, 3)]] void JniLongTrace(TraceLevel::Value when, const char* format, ...);

// Writes the calling thread's trace buffer to the trace log, whatever the level.
void DumpThreadTrace();

// The call id of the last long line made by any thread.
uint64_t LastJniCallId();

}  // namespace vekt::fs
