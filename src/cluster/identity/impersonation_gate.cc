#include "cluster/identity/impersonation_gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/coarse_clock.h"
#include "base/files.h"
#include "cluster/identity/id_names.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr char kSwitch[] = "VEKT_IMPERSONATION_ENABLED";
constexpr uint64_t kRecheckSeconds = 300;
constexpr mode_t kProxyDirectoryMode = 0755;

// Permission bits regrouped so that "%x" prints their octal digits.
constexpr unsigned OctalAsHex(mode_t mode) {
  return (mode >> 6 & 7) << 8 | (mode >> 3 & 7) << 4 | (mode & 7);
}

bool IsTrustedDirectory(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    VEKT_TRACE(Client, Debug, "CheckImpersonation: Unable to stat the directory %s, errno %d", path,
               err);
  } else if (info.st_uid != 0) {
    VEKT_TRACE(Client, Err, "CheckImpersonation: The directory %s is not owned by root", path);
  } else if (S_ISLNK(info.st_mode)) {
    VEKT_TRACE(Client, Err,
               "CheckImpersonation: The directory %s is invalid, it is a symbolic link", path);
  } else if ((info.st_mode & 0777) != kProxyDirectoryMode) {
    VEKT_TRACE(Client, Err,
               "CheckImpersonation: The permissions for directory %s are not valid; permissions "
               "are %04x but should be %04x",
               path, OctalAsHex(info.st_mode), OctalAsHex(kProxyDirectoryMode));
  } else if (access(path.c_str(), R_OK | X_OK) != 0) {
    const int err = errno;
    VEKT_TRACE(Client, Debug,
               "CheckImpersonation: Access to %s is not allowed for this user, rc = %lld", path,
               err);
  } else {
    VEKT_TRACE(Client, Debug, "CheckImpersonation: Access to %s is allowed for this user", path);
    return true;
  }
  return false;
}

bool IsGrant(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    VEKT_TRACE(Client, Debug, "CheckImpersonation: Unable to stat the file %s. errno %d", path,
               err);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    VEKT_TRACE(Client, Err, "CheckImpersonation: The file %s is invalid, it is a symbolic link",
               path);
    return false;
  }
  return true;
}

}  // namespace

void ImpersonationGate::CheckImpersonation(const std::string& processUserName) {
  const char* value = getenv(kSwitch);
  if (value == nullptr) {
    VEKT_TRACE(Client, Debug,
               "CheckImpersonation: Impersonation is disabled; all attempts at impersonation will "
               "use the process user");
    performCheck_ = false;
    enabled_ = false;
    return;
  }
  VEKT_TRACE(Client, Debug, "CheckImpersonation: environment variable %s=%s", kSwitch, value);
  const std::string directory = VektHomePath("/conf/proxy");
  // An empty name would name the directory itself.
  const bool allowed = IsTrustedDirectory(directory) && !processUserName.empty() &&
                       IsGrant(directory + "/" + processUserName);
  if (!allowed) VEKT_TRACE(Client, Debug, "Impersonation not allowed for this process");
  enabled_ = allowed;
  performCheck_ = true;
  lastCheckSeconds_ = CoarseMonotonicSeconds();
}

bool ImpersonationGate::UserValidForOperation(uint32_t clientUid, uint32_t uid,
                                              const char* userName) {
  if (!performCheck_) {
    VEKT_TRACE(Client, Debug, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  if (uid == clientUid) {
    VEKT_TRACE(Client, Debug,
               "UserValidForOperation: userID passed, %u, is the same as default userID %u; "
               "impersonation not in effect",
               uid, clientUid);
    return true;
  }
  if (userName == nullptr) {
    VEKT_TRACE(Client, Err,
               "User %d is attempting to impersonate user %u but no user name was found for user "
               "ID %u",
               clientUid, uid, uid);
    return false;
  }
  if (CoarseMonotonicSeconds() > lastCheckSeconds_ + kRecheckSeconds) {
    CheckImpersonation(apiCommonGetUserName(clientUid));
  }
  if (enabled_) return true;
  VEKT_TRACE(Client, Err,
             "User %d is attempting to impersonate user %d but impersonation is not enabled for "
             "%u.  Check your configuration to ensure that impersonation is enabled for %u",
             clientUid, uid, clientUid, clientUid);
  return false;
}

}  // namespace vekt::fs
