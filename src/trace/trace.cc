#include "trace/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "trace/gtrace.h"
#include "trace/message.h"

namespace vekt::fs {
namespace {

// Call sites are cold, but this must not inherit that and be compiled for size.
[[gnu::hot, gnu::noinline]] void WriteRecord(TraceSite site, uint64_t id, const char* format,
                                             trace_internal::Signature signature, va_list varargs) {
  GTraceSingleThread* buffer = GT().GetMyGT();
  if (buffer == nullptr) return;
  const int savedErrno = errno;
  const CallArguments arguments(signature, varargs, buffer->maxStringLength());
  buffer->Gtrace(site, id, format, arguments.View());
  errno = savedErrno;
}

}  // namespace

uint64_t GetMyThreadId() {
  static constinit thread_local uint64_t id = 0;
  if (id == 0) id = static_cast<uint64_t>(gettid());
  return id;
}

namespace trace_internal {

void Write(TraceSite site, const char* format, Signature signature, ...) {
  va_list varargs;
  va_start(varargs, signature);
  WriteRecord(site, GetMyThreadId(), format, signature, varargs);
  va_end(varargs);
}

void WriteWithId(TraceSite site, uint64_t id, const char* format, Signature signature, ...) {
  if (!TraceEnabled(site.module, site.level)) return;
  va_list varargs;
  va_start(varargs, signature);
  WriteRecord(site, id, format, signature, varargs);
  va_end(varargs);
}

}  // namespace trace_internal
}  // namespace vekt::fs
