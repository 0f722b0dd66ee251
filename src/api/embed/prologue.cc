#include "api/embed/prologue.h"

#include <cerrno>

#include "api/embed/handles.h"

namespace vekt::fs {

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
