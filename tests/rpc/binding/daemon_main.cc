// A program that treats its standard descriptors as daemons do, run by the tests against a mini
// cluster. It links only the shared object.
//
//   rpc_daemon_program stderr   connects, then closes 0 to 2 and opens 0 and 1 again on /dev/null
//   rpc_daemon_program all      connects, then closes 0 to 2 and leaves them closed
//
// It then connects three new instances, writes and reads back a file through each, and connects to
// a cluster that the list does not name. Through all of it, 0 to 2 must stay what it left them, and
// every other descriptor must be close-on-exec. It reports on the descriptor that was its standard
// output when it started: "ok", or what was wrong, and exits 0 or 1; SIGALRM ends it after 30 s.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Far above what the library makes in a run, so that it never takes a number the check looks at.
constexpr int kReportFd = 200;

FILE* g_report = nullptr;
// What the program was started with, which is not the library's.
std::set<int> g_inherited;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(g_report, "%s (errno %d)\n", what.c_str(), errno);
  std::exit(1);
}

using Identity = std::optional<std::pair<dev_t, ino_t>>;  // Empty: closed.

Identity IdentityOf(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return std::nullopt;
  return std::pair(status.st_dev, status.st_ino);
}

struct Standard {
  Identity fds[3];
};

Standard Now() { return {{IdentityOf(0), IdentityOf(1), IdentityOf(2)}}; }

void CheckStandard(const Standard& expected, std::string_view step) {
  const Standard now = Now();
  for (int fd = 0; fd < 3; ++fd) {
    if (now.fds[fd] != expected.fds[fd]) {
      Fail("after " + std::string(step) + ", descriptor " + std::to_string(fd) +
           " is the library's");
    }
  }
}

std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) Fail("opendir /proc/self/fd");
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
  }
  open.erase(dirfd(dir));
  closedir(dir);
  return open;
}

void CheckCloseOnExec(std::string_view step) {
  for (const int fd : OpenDescriptors()) {
    if (fd <= 2 || fd == kReportFd || g_inherited.contains(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      char target[256] = {};
      if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1) <
          0) {
        std::strcpy(target, "?");
      }
      Fail("after " + std::string(step) + ", descriptor " + std::to_string(fd) + " (" + target +
           ") is not close-on-exec");
    }
  }
}

void WriteAndReadBack(hdfsFS fs, const std::string& path) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  hdfsFile file = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
  if (file == nullptr) Fail("create " + path);
  if (hdfsWrite(fs, file, data.data(), static_cast<tSize>(data.size())) !=
      static_cast<tSize>(data.size())) {
    Fail("write " + path);
  }
  if (hdfsCloseFile(fs, file) != 0) Fail("close " + path);
  file = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
  if (file == nullptr) Fail("open " + path);
  std::string got(data.size(), '\0');
  for (size_t done = 0; done < got.size();) {
    const tSize count =
        hdfsRead(fs, file, got.data() + done, static_cast<tSize>(got.size() - done));
    if (count <= 0) Fail("read " + path);
    done += static_cast<size_t>(count);
  }
  if (got != data) Fail("read back other bytes from " + path);
  if (hdfsCloseFile(fs, file) != 0) Fail("close after reading " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, kReportFd) != kReportFd) return 2;
  g_report = fdopen(kReportFd, "w");
  if (g_report == nullptr || (mode != "stderr" && mode != "all")) return 2;
  setvbuf(g_report, nullptr, _IONBF, 0);
  g_inherited = OpenDescriptors();
  // The work takes well under a second; a call that waits for a server that keeps dropping its
  // connection would otherwise hold the test until its time-out.
  alarm(30);

  hdfsFS first = hdfsConnect("default", 0);
  if (first == nullptr) Fail("connect");
  for (int fd = 0; fd < 3; ++fd) close(fd);
  if (mode == "stderr" && (open("/dev/null", O_RDONLY) != 0 || open("/dev/null", O_WRONLY) != 1)) {
    Fail("reopen 0 and 1 on /dev/null");
  }
  const Standard left = Now();

  WriteAndReadBack(first, "/daemon/first");
  CheckStandard(left, "work on the first connection");
  for (int i = 0; i < 3; ++i) {
    const std::string step = "new instance " + std::to_string(i);
    hdfsFS fs = hdfsConnectNewInstance("default", 0);
    if (fs == nullptr) Fail(step);
    CheckStandard(left, step);
    WriteAndReadBack(fs, "/daemon/instance" + std::to_string(i));
    CheckStandard(left, "work on " + step);
    CheckCloseOnExec(step);
    if (hdfsDisconnect(fs) != 0) Fail("disconnect " + step);
  }
  if (hdfsConnect("unlisted", 0) != nullptr) Fail("connect to a cluster that is not listed");
  CheckStandard(left, "connect to a cluster that is not listed");
  CheckCloseOnExec("the last connect");
  if (hdfsDisconnect(first) != 0) Fail("disconnect");
  std::fputs("ok\n", g_report);
  return 0;
}
