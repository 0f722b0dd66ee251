// What the functions of the C table API share: the guard around their bodies, which returns error
// numbers, and the refusal of a bad argument.
#pragma once

#include <cerrno>

#include "api/common/entry.h"
#include "trace/trace.h"

namespace vekt::db {

inline constexpr fs::Entry kTableApi = {.module = fs::Module::LibHdfsApi,
                                        .convention = fs::Convention::kErrorNumber};

}  // namespace vekt::db

// Traces a bad argument at ERROR, and is EINVAL.
#define VDB_REFUSE(...)                       \
  [&] {                                       \
    VEKT_TRACE(LibHdfsApi, Err, __VA_ARGS__); \
    return EINVAL;                            \
  }()
