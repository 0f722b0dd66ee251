#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

// Who the process ran as when this object was made. Thread-safe.
class VEKT_EXPORT ProcessIdentity {
 public:
  ProcessIdentity();

  uid_t uid() const { return uid_; }
  uid_t euid() const { return euid_; }

  // The real user, with the administrators' group (0 until set), the effective group and then the
  // other groups.
  void GetProcessCredentials(CredentialsMsg* creds) const;
  void SetAdminGid(int gid) { adminGid_ = static_cast<gid_t>(gid); }

 private:
  const uid_t uid_;
  const uid_t euid_;
  const gid_t egid_;
  const std::vector<gid_t> gids_;
  const std::optional<std::string> username_;
  std::atomic<gid_t> adminGid_{0};
};

}  // namespace vekt::fs
