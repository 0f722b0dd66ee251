// Asks a file's server in advance what a user may do with it.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;

// Access bits as the file server defines them.
inline constexpr uint32_t kAccessRead = 0x1;
inline constexpr uint32_t kAccessSearch = 0x2;
inline constexpr uint32_t kAccessWrite = 0x4;
inline constexpr uint32_t kAccessExecute = 0x20;

// A facet of VekClient. Thread-safe; blocks. Null `creds` means the calling thread's user.
class VEKT_EXPORT AccessChecks {
 public:
  explicit AccessChecks(ClientCore& core) : core_(core) {}

  // On success, `granted` holds those of the requested bits that the user has.
  [[nodiscard]] int GetUserPermission(Fid fid, uint32_t requested, uint32_t* granted,
                                      const CredentialsMsg* creds = nullptr);

  // EACCES unless every requested bit is granted.
  [[nodiscard]] int hasAccess(Fid fid, uint32_t requested, const CredentialsMsg* creds = nullptr);

  // Whether the kernel has already checked a FUSE client's change of these attributes.
  bool SkipOwnerAccessCheck(uint32_t attributeMask) const;

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs
