/*
 * Builds the environment that a test process runs in and offers helpers to change it.
 * EnterSandbox() clears inherited library settings, tries to obtain private namespaces, and then
 * creates a root directory that holds the install directory and temporary directories. Two
 * environment variables carry the outcome: one names the root, the other says whether isolation
 * was granted, and the helpers read them on each call. The order matters, because the address
 * helpers refuse to act until isolation is recorded, and the directory helpers need the root to be
 * set.
 */
#include "tests/support/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tests/support/sandbox/paths.h"

namespace vekt::test {
namespace {

// Both are inherited, which is how a child process knows that it is already inside.
constexpr char kRootVariable[] = "VEKT_TEST_ROOT";
constexpr char kIsolatedVariable[] = "VEKT_TEST_ISOLATED";

// Reports the current errno, so it has to directly follow the call that it judges.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

bool WriteProcFile(const char* path, const std::string& text) {
  // The flush forces the write to happen here, so that the result includes a refusal by the
  // kernel.
  std::ofstream file(path);
  return static_cast<bool>(file << text << std::flush);
}

// Root stays outside a user namespace if it can, so that its tests may become other users.
bool Unshare() {
  constexpr int kNamespaces = CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET;
  if (getenv("VEKT_TEST_NO_NAMESPACES")) return false;
  if (unshare(kNamespaces) == 0) return true;
  // Read before unshare, because inside a new user namespace without a mapping these calls return
  // the overflow ids. With uid 1000 the map becomes "0 1000 1": uid 0 inside is 1000 outside, and
  // no other uid is mapped. An unprivileged process must deny setgroups before it may write
  // gid_map.
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  return unshare(CLONE_NEWUSER | kNamespaces) == 0 &&
         WriteProcFile("/proc/self/setgroups", "deny") &&
         WriteProcFile("/proc/self/uid_map", "0 " + uid + " 1") &&
         WriteProcFile("/proc/self/gid_map", "0 " + gid + " 1");
}

// The checkout may itself lie under /tmp; it is mounted back at the same place.
void MountPrivateTmp() {
  // Without this, the mounts below could propagate back to the namespace that the process came
  // from.
  Check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  std::vector<std::pair<std::string, int>> kept;
  for (const std::string& dir : {SourceDir(), BuildDir()}) {
    // Opened before the tmpfs hides the directory; the descriptor still refers to the original
    // afterwards, and /proc/self/fd gives it a path that can be bind-mounted.
    if (dir.starts_with("/tmp/")) kept.emplace_back(dir, open(dir.c_str(), O_PATH | O_CLOEXEC));
  }
  Check(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0, "mount /tmp");
  for (const auto& [dir, fd] : kept) {
    std::filesystem::create_directories(dir);
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    Check(mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, dir);
    close(fd);
  }
  // It could name a directory that the new /tmp hides, and temp_directory_path() would follow it.
  unsetenv("TMPDIR");
}

void RaiseLoopback() {
  // A new network namespace starts with its loopback interface down. The socket serves only as a
  // handle for the ioctl.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  Check(ioctl(fd, SIOCSIFFLAGS, &request) == 0, "loopback up");
  close(fd);
}

// A developer's own settings must not reach the library under test. A test's mode may ask for one.
void ForgetLibrarySettings() {
  // Names are collected first, since unsetenv changes the array that the loop walks.
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("VEKT") && !text.starts_with("VEKT_TEST_")) {
      names.emplace_back(text.substr(0, text.find('=')));
    }
  }
  for (const std::string& name : names) unsetenv(name.c_str());
  if (const char* mode = getenv("VEKT_TEST_USE_ASYNC_DATA_PROCS")) {
    setenv("VEKT_USE_ASYNC_DATA_PROCS", mode, /*overwrite=*/1);
  }
}

std::string MakeDirIn(const std::string& parent) {
  std::string path = parent + "/vekt.XXXXXX";
  Check(mkdtemp(path.data()) != nullptr, path);
  // mkdtemp creates the directory with mode 0700; other users must be able to enter it when tests
  // act as them.
  std::filesystem::permissions(path, std::filesystem::perms{0755});
  return path;
}

void RemoveAtExit(const std::string& root) {
  // Static, because an atexit handler can't capture. The pid check keeps a forked child, which
  // inherits the handler, from deleting the root while its parent still uses it.
  static const pid_t owner = getpid();
  static const std::string path = root;
  atexit([] {
    std::error_code ignored;
    if (getpid() == owner) std::filesystem::remove_all(path, ignored);
  });
}

// Requires EnterSandbox() to have run here or in an ancestor, since the variable must be set.
std::string Root() { return getenv(kRootVariable); }

}  // namespace

void EnterSandbox() {
  if (getenv(kRootVariable)) return;
  ForgetLibrarySettings();
  if (Unshare()) {
    // Set before the address is added, because AddLocalAddress() returns EPERM unless Isolated()
    // is true.
    setenv(kIsolatedVariable, "1", 1);
    MountPrivateTmp();
    RaiseLoopback();
    // AddLocalAddress() returns its error, while Check() reads errno.
    errno = AddLocalAddress(kLocalAddress, 24);
    Check(errno == 0, kLocalAddress);
  }
  const std::string root = MakeDirIn(std::filesystem::temp_directory_path());
  setenv(kRootVariable, root.c_str(), 1);
  // When isolated, the root lies on the private tmpfs and vanishes with the mount namespace, so
  // only a shared /tmp needs cleaning up.
  if (!Isolated()) {
    RemoveAtExit(root);
    setenv("VEKT_TICKETFILE_LOCATION", (root + "/ticket").c_str(), 1);
  }

  const std::string home = HomeDir();
  std::filesystem::create_directories(home + "/conf");
  std::filesystem::create_directories(home + "/logs");
  PutFile(home + "/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml",
          "<configuration>\n</configuration>\n");
  setenv("VEKT_HOME", home.c_str(), 1);
}

bool Isolated() { return getenv(kIsolatedVariable) != nullptr; }

bool CanGiveFilesAway() {
  static const bool can = [] {
    if (geteuid() != 0) return false;
    const std::string probe = MakeTempDir() + "/owner";
    PutFile(probe, "");
    // The users whom the tests act as or give files to.
    bool given = true;
    for (const uid_t other : {1001, 54321}) given &= chown(probe.c_str(), other, other) == 0;
    std::filesystem::remove(probe);
    return given;
  }();
  return can;
}

std::string HomeDir() { return Root() + "/home"; }

std::string MakeTempDir() { return MakeDirIn(Root()); }

int AddLocalAddress(const char* address, int prefixLength) {
  // Keeps the machine's real interfaces from being changed when the namespaces were refused.
  if (!Isolated()) return EPERM;
  // The members need no padding between them, so the struct is the netlink message itself: 16 + 8
  // + 4 + 4 = 32 bytes.
  struct {
    nlmsghdr header;
    ifaddrmsg body;
    rtattr attribute;
    in_addr address;
  } request{};
  // NLM_F_ACK makes the kernel answer on success too, with error 0; otherwise recv would block.
  request.header = {sizeof(request), RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, 1, 0};
  request.body = {AF_INET, static_cast<uint8_t>(prefixLength), 0, RT_SCOPE_UNIVERSE,
                  if_nametoindex("lo")};
  request.attribute = {RTA_LENGTH(sizeof(in_addr)), IFA_LOCAL};
  if (inet_pton(AF_INET, address, &request.address) != 1) return EINVAL;

  struct {
    nlmsghdr header;
    nlmsgerr result;
  } answer{};
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  const bool answered =
      send(fd, &request, sizeof(request), 0) > 0 && recv(fd, &answer, sizeof(answer), 0) > 0;
  // The kernel sends negated errno values, so -17 becomes 17 (EEXIST). The value is taken before
  // close, which may change errno.
  const int err = answered ? -answer.result.error : errno;
  close(fd);
  return err;
}

int AddLocalAlias(const char* alias, const char* address) {
  if (!Isolated()) return EPERM;
  ifreq request{};
  // Leaves room for the terminating null: the field has 16 bytes, so 15 characters fit.
  if (strlen(alias) >= sizeof(request.ifr_name)) return EINVAL;
  strcpy(request.ifr_name, alias);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &in.sin_addr) != 1) return EINVAL;
  memcpy(&request.ifr_addr, &in, sizeof(in));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int err = ioctl(fd, SIOCSIFADDR, &request) == 0 ? 0 : errno;
  close(fd);
  return err;
}

void PutFile(const std::string& path, std::string_view contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary);
  Check(static_cast<bool>(file << contents << std::flush), path);
}

std::string GetFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Check(file.is_open(), path);
  std::ostringstream contents;
  // An empty file sets the fail bit on `contents`, but str() still returns the empty string.
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace vekt::test
