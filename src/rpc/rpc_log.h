#pragma once

#include "trace/log.h"

// Writes a text log line when the trace level of `server` (VEKT_RPCTRACE) is at least `level`.
// Otherwise no argument is evaluated.
#define VEKT_RPC_LOG(server, level, ...)               \
  do {                                                 \
    if ((server).tracelevel() >= (level)) [[unlikely]] \
      VEKT_LOG(__VA_ARGS__);                           \
  } while (false)

namespace vekt::fs {

// Writes "operation: the text of err" to the log, without the usual prefix.
void ReportSystemError(const char* operation, int err);

}  // namespace vekt::fs
