// How a client process sets its trace up. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vekt::fs {

// Gives the process a client's trace buffer, unless it has one. VEKT_GTRACE_DEFAULT_PATH outranks
// `logFile`, which may be null. `maxstrlen` bounds a record's string arguments.
int InitGT(const char* logFile = nullptr, uint32_t maxstrlen = 64);

// Sets every client-side module to the named level, "FATAL" to "DEBUG" or "DEFAULT", and makes the
// trace print as it goes. Any other text changes nothing.
void SetTracing(std::string_view levelName);

}  // namespace vekt::fs
