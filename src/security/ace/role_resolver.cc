/*
 * Loads a shared library that decides role membership, finds its functions by name and passes
 * questions on to it. The constructor tries the given path, then the default one; the load that
 * succeeds fills `library_`, which the queries and the destructor work from. If both fail,
 * `library_` keeps its null pointers and the queries answer false without a call.
 */
#include "security/ace/role_resolver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "base/shared_library.h"

namespace vekt::fs {
namespace {

constexpr const char* kDefaultLibrary = "/opt/vekt/server/permissions/libvekt_roles_refimpl.so";

template <typename Function>
bool Resolve(void* handle, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(utils::ResolveFunction(handle, name));
  return function != nullptr;
}

}  // namespace

RoleResolver::RoleResolver(const char* roleLibPath) {
  if (roleLibPath != nullptr && *roleLibPath != '\0') {
    if (LoadRolesParser(roleLibPath)) return;
    std::fprintf(stderr,
                 "Error loading roles library: %s, Will try to load default role library instead",
                 roleLibPath);
  }
  if (!LoadRolesParser(kDefaultLibrary)) {
    std::fprintf(stderr,
                 "Error loading roles from default library from %s, All roles in permission "
                 "expressions will evaluate as false",
                 kDefaultLibrary);
  }
}

RoleResolver::~RoleResolver() {
  // `cleanup` is code inside the library, so it has to run before `dlclose` can unmap it.
  if (library_.cleanup != nullptr) library_.cleanup(library_.roleMapHandle);
  if (library_.soHandle != nullptr) dlclose(library_.soHandle);
}

bool RoleResolver::LoadRolesParser(const char* libPath) {
  // Gathered in a local, so that a load that fails halfway leaves `library_` empty for the next
  // try, and the destructor does not close the handle a second time.
  Library library = {utils::LoadSO(libPath)};
  if (library.soHandle == nullptr) {
    std::fprintf(stderr, "Library '%s' failed to load", libPath);
    return false;
  }
  auto expect = [&](const char* name, auto*& function) {
    if (Resolve(library.soHandle, name, function)) return true;
    std::fprintf(stderr, "Library '%s' does not export '%s' function.\n", libPath, name);
    return false;
  };
  void* (*getRoleMapInstance)() = nullptr;
  if (!expect("getRoleMapInstance", getRoleMapInstance) ||
      !expect("getSecurityMembership", library.getSecurityMembership)) {
    dlclose(library.soHandle);
    return false;
  }
  // The result is dropped on purpose: without this function the library still loads, and
  // `ValidateRolePresence` answers false.
  expect("validateRolePresence", library.validateRolePresence);
  if (!Resolve(library.soHandle, "cleanup", library.cleanup)) {
    std::printf("Library '%s' does not export '%s' function, Variables will not be cleaned.\n",
                libPath, "cleanup");
  }
  library.roleMapHandle = getRoleMapInstance();
  // Has to come before the probe, which reaches the library through this member.
  library_ = library;

  // A library may put off reading its roles until the first question.
  const char* probe = "admin";
  bool ignored = false;
  GetSecurityMembership(0, &probe, 1, &ignored);
  return true;
}

void RoleResolver::GetSecurityMembership(uid_t uid, const char** roles, int count, bool* isMember) {
  // Clearing first makes false the answer when no library is loaded, and for entries that the
  // library leaves unset.
  std::fill_n(isMember, count, false);
  if (library_.getSecurityMembership != nullptr) {
    library_.getSecurityMembership(library_.roleMapHandle, uid, roles, count, isMember);
  }
}

bool RoleResolver::ValidateRolePresence(const char* role) {
  return library_.validateRolePresence != nullptr &&
         library_.validateRolePresence(library_.roleMapHandle, role);
}

}  // namespace vekt::fs
