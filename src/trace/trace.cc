#include "trace/trace.h"

#include <pthread.h>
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

namespace {

constinit thread_local uint64_t t_threadId = 0;

// The child of a fork runs on a copy of the forking thread, whose cached id is its parent's.
[[maybe_unused]] const int g_forgetIdInChild =
    pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });

}  // namespace

uint64_t GetMyThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<uint64_t>(gettid());
  return t_threadId;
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
