#include "rdma/trace/rdma_trace.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "trace/message.h"

namespace vekt::fs::rdma_trace_internal {

namespace {

// A text line has no slot to fit, so strings are cut only where no reader would miss the rest.
constexpr size_t kMaxStringLength = 4096;

}  // namespace

void WriteText(unsigned line, const char* format, trace_internal::Signature signature, ...) {
  const int savedErrno = errno;
  timeval now{};
  CurrentTimeMillis(&now);
  tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);

  std::string text;
  AppendPrintf(text, "%04u-%02u-%02u %02u:%02u:%02u,%04lu :%4u ",
               static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
               static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
               static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
               static_cast<unsigned long>(now.tv_usec) / 100, line);
  if (signature == 0) {
    text += format;  // A message without arguments stands as written, as a trace record's does.
  } else {
    va_list varargs;
    va_start(varargs, signature);
    {
      const CallArguments arguments(signature, varargs, kMaxStringLength);
      AppendMessage(text, format, arguments.View());
    }
    va_end(varargs);
  }
  text += '\n';
  // One write per line, so lines of different threads do not interleave.
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  errno = savedErrno;
}

}  // namespace vekt::fs::rdma_trace_internal
