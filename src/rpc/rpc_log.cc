/*
 * Turns an errno value into text and writes it to the current log stream.
 */
#include "rpc/rpc_log.h"

#include <cstdio>

#include "base/strings.h"

namespace vekt::fs {

void ReportSystemError(const char* operation, int err) {
  std::fprintf(CurrentLogStream(), "%s: %s\n", operation, ErrnoText(err).c_str());
}

}  // namespace vekt::fs
