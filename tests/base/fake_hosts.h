#pragma once

#include <sys/mount.h>

#include <string>
#include <string_view>

#include "tests/support/sandbox/sandbox.h"

namespace vekt::test {

// Makes `hosts` all that the resolver knows. Needs an isolated process.
inline bool UseHostsFile(std::string_view hosts) {
  const std::string dir = MakeTempDir();
  const auto replace = [&](const std::string& name, std::string_view contents) {
    PutFile(dir + name, contents);
    return mount((dir + name).c_str(), name.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  setenv("RESOLV_MULTI", "on", 1);
  return replace("/etc/hosts", hosts) &&
         replace("/etc/nsswitch.conf", "hosts: files\npasswd: files\ngroup: files\n");
}

}  // namespace vekt::test
