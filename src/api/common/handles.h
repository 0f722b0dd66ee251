// What lies behind the opaque handles of the C surfaces. The functions that make and read an hdfsFS
// are declared in vekt/hdfs_extensions.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vekt/hdfs_extensions.h"

namespace vekt::fs {
class InodePlus;
}

// Only read between its connect and its disconnect, so any thread may use it.
struct hdfs_internal {
  vekt::fs::VekClient* clnt = nullptr;  // Shared, never owned.
  uint32_t uid = 0;
  std::vector<uint32_t> gids = {};
  std::string encryptedImpersonationMsg = {};  // Empty unless the user is impersonated.
  bool isValid = true;
  hdfsHandleType type = C_CLIENT;
};
using hdfsFSInternal = hdfs_internal;

// Made with new. Whoever closes it deletes both the stream and the handle.
struct hdfsFile_internal {
  static constexpr int kDirectRead = 1;

  vekt::fs::InodePlus* file = nullptr;
  hdfsStreamType type = UNINITIALIZED;
  int flags = 0;
};
static_assert(sizeof(hdfsFile_internal) == 16 && offsetof(hdfsFile_internal, type) == 8 &&
              offsetof(hdfsFile_internal, flags) == 12);

namespace vekt::fs {

inline constexpr uint32_t kNoUid = 0xFFFFFFFF;

}  // namespace vekt::fs
