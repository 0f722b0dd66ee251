#include "api/embed/prologue.h"

#include <cerrno>

#include "api/embed/handles.h"
#include "dispatch/task_executor.h"

namespace vekt::fs {

void Refuse(const char* entry, int err, CallbackFunc* cb, void* cbArg) {
  const char* why = err == EBADF   ? "no such handle"
                    : err == ESRCH ? "no executor thread runs"
                                   : "a 0 handle, a null pointer or a bad value";
  VEKT_TRACE(Client, Err, "%s: %s", entry, why);
  if (cb != nullptr) cb(cbArg, err);
}

int ExecutorRuns() { return AsyncTaskExecutor::Running() ? 0 : ESRCH; }

int ClientOf(uint64_t fs, VekClient** client) {
  if (fs == 0) return EINVAL;
  *client = EmbedHandles::Client(fs);
  return *client == nullptr ? EBADF : 0;
}

int StreamOf(uint64_t fh, StreamUse* use) {
  if (fh == 0) return EINVAL;
  *use = EmbedHandles::UseStream(fh);
  return *use ? 0 : EBADF;
}

}  // namespace vekt::fs
