// What the functions of the C file API share.
#pragma once

#include <algorithm>
#include <cstdint>

#include "api/common/entry.h"
#include "api/common/path_argument.h"

namespace vekt::fs {

inline constexpr Entry kHdfs = {Module::LibHdfsApi};
inline constexpr Entry kHdfsEbadf = {.module = Module::LibHdfsApi, .badHandleIsEbadf = true};

// A size for a result of 32 bits.
inline tSize Saturated(uint64_t size) {
  return static_cast<tSize>(std::min<uint64_t>(size, INT32_MAX));
}

}  // namespace vekt::fs
