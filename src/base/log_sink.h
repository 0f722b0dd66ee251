#pragma once

#include <source_location>
#include <string>

// How this folder, which lies below the text log, writes to it. Thread-safe.

namespace vekt::fs {

// Writes one log line. `text` ends in a newline and has no time prefix yet.
using LogSink = void (*)(const char* file, int line, const char* text);

// Until a sink is set, and after null is, lines go to standard error as they are.
void SetLogSink(LogSink sink);

void LogToSink(const std::string& text,
               std::source_location where = std::source_location::current());

}  // namespace vekt::fs
