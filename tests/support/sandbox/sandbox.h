#pragma once

#include <string>
#include <string_view>

namespace vekt::test {

// The address that is not loopback which an isolated process has. Every other address of its /24
// reaches the same listeners without counting as local.
inline constexpr char kLocalAddress[] = "10.9.0.1";

// Gives the process an install directory (VEKT_HOME) of its own and, where the kernel allows,
// private mount, IPC and network namespaces, an empty /tmp and uid 0. Call before any thread
// starts. A process started from inside a sandbox stays in that one.
void EnterSandbox();

// Whether the namespaces were granted. Without them /tmp, System V keys and ports are shared with
// the rest of the machine, and a test that needs them to itself skips.
bool Isolated();

// Whether this process may give a file to other users (uids 1001 and 54321), and so act as them,
// as root may. Tried once, on a file of its own: inside a user namespace the uid can be 0 while
// only one uid is mapped.
bool CanGiveFilesAway();

// The install directory: conf/, logs/ and a core-site.xml without keys.
std::string HomeDir();

// A new empty directory that goes away with the sandbox.
std::string MakeTempDir();

// Adds an IPv4 address to the private loopback interface. Returns 0 or an errno.
[[nodiscard]] int AddLocalAddress(const char* address, int prefixLength);
// Gives an IPv4 address to an alias of the private loopback interface, such as "lo:1", which then
// reports it as its own address. Returns 0 or an errno.
[[nodiscard]] int AddLocalAlias(const char* alias, const char* address);

// Whole-file access for fixtures. PutFile makes missing directories; both throw on failure.
void PutFile(const std::string& path, std::string_view contents);
std::string GetFile(const std::string& path);

}  // namespace vekt::test

#define SKIP_UNLESS_ISOLATED()    \
  if (::vekt::test::Isolated()) { \
  } else                          \
    GTEST_SKIP() << "needs private namespaces, which this kernel refuses"

#define SKIP_UNLESS_FILES_CAN_BE_GIVEN_AWAY() \
  if (::vekt::test::CanGiveFilesAway()) {     \
  } else                                      \
    GTEST_SKIP() << "needs root, to give files to other users, and may not chown here"
