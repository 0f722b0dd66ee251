#pragma once

#include <sys/types.h>

#include "vekt/export.h"

namespace vekt::fs {

// Answers the role terms of access control expressions through a site's own role library, loaded
// for the life of this object. Without a usable library every answer is false. One thread at a
// time.
class VEKT_EXPORT RoleResolver {
 public:
  // Tries `roleLibPath`, unless it is null or empty, and then the default library.
  explicit RoleResolver(const char* roleLibPath);
  RoleResolver(const RoleResolver&) = delete;
  RoleResolver& operator=(const RoleResolver&) = delete;
  ~RoleResolver();

  // Sets `isMember[i]` to whether the user holds `roles[i]`.
  void GetSecurityMembership(uid_t uid, const char** roles, int count, bool* isMember);
  bool ValidateRolePresence(const char* role);

 private:
  struct Library {
    void* soHandle = nullptr;
    void* roleMapHandle = nullptr;
    void (*getSecurityMembership)(void*, uid_t, const char**, int, bool*) = nullptr;
    bool (*validateRolePresence)(void*, const char*) = nullptr;  // Optional.
    void (*cleanup)(void*) = nullptr;                            // Optional.
  };

  bool LoadRolesParser(const char* libPath);

  Library library_;
};

}  // namespace vekt::fs
