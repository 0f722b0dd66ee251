// What every entry of the embedding interface does first: check its handle and pointers, refuse
// on the caller's thread (api/common/async_launch.h, traced to the client's module), and launch its
// operation without starting an executor of its own.
#pragma once

#include <cstdint>

#include "api/common/async_launch.h"
#include "api/embed/handles.h"
#include "base/callback.h"
#include "trace/trace.h"

namespace vekt::fs {

class VekClient;

// Traces the refusal and calls back with `err`, before the entry returns. Nothing without `cb`.
inline void Refuse(const char* entry, int err, CallbackFunc* cb, void* cbArg) {
  Refuse(Module::Client, entry, err, Reply::kErrorNumber, cb, cbArg);
}

// 0 and the client of a file-system handle that GetFileSystem delivered; EINVAL for 0, EBADF for
// any other value.
[[nodiscard]] int ClientOf(uint64_t fs, VekClient** client);
// The same for an open-file handle that an open delivered and no close has taken; `use` then keeps
// the handle's close waiting until it ends.
[[nodiscard]] int StreamOf(uint64_t fh, StreamUse* use);

// Runs `operation` with the caller's callback hearing its code.
inline void Start(Async operation, CallbackFunc* cb, void* cbArg, WAPool pool) {
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(std::move(operation), Reply::kErrorNumber, cb, cbArg, pool, StartExecutor::kNever);
  });
}

}  // namespace vekt::fs
