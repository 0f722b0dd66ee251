#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fork_safe_mutex.h"
#include "base/new_fd.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace vekt::fs {
namespace {

// A forked child gets it back unlocked: the root is set once, at start-up.
constinit ForkSafeMutex g_systemRootMutex;
// Under g_systemRootMutex; null for the real root. Never freed: paths are still read at exit.
constinit std::string* g_systemRoot = nullptr;

}  // namespace

std::string VektHome() {
  const char* home = getenv("VEKT_HOME");
  return home != nullptr ? home : "/opt/vekt";
}

std::string VektHomePath(std::string_view suffix) { return VektHome().append(suffix); }

std::string SystemPath(std::string_view path) {
  const std::lock_guard lock(g_systemRootMutex);
  return g_systemRoot != nullptr ? std::string(*g_systemRoot).append(path) : std::string(path);
}

std::unique_lock<ForkSafeMutex> LockSystemRootForTest() {
  return std::unique_lock(g_systemRootMutex);
}

void SetSystemRoot(std::string_view root) {
  const std::lock_guard lock(g_systemRootMutex);
  if (g_systemRoot == nullptr) g_systemRoot = new std::string();
  *g_systemRoot = root;
}

int OpenRegularFile(const char* path, UniqueFd* fd) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer; O_NOCTTY keeps a terminal from
  // becoming ours.
  UniqueFd opened(OpenAboveStdio(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!opened) return errno;
  struct stat status;
  if (fstat(opened.get(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  // Reads of a regular file never wait in any case; later users of the descriptor see plain flags.
  const int flags = fcntl(opened.get(), F_GETFL);
  if (flags < 0 || fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  *fd = std::move(opened);
  return 0;
}

int OpenRegularStream(const char* path, FILE** stream) {
  UniqueFd fd;
  if (const int err = OpenRegularFile(path, &fd)) return err;
  *stream = fdopen(fd.get(), "r");
  if (*stream == nullptr) return errno;
  (void)fd.release();
  return 0;
}

int ReadSmallFile(const std::string& path, std::string* contents, size_t maxSize) {
  contents->clear();
  UniqueFd fd;
  if (const int err = OpenRegularFile(path.c_str(), &fd)) return err;
  return ReadAll(fd.get(), contents, maxSize);
}

int ReadAll(int fd, std::string* contents, size_t maxSize) {
  contents->clear();
  for (char chunk[4096];;) {
    const ssize_t count = TEMP_FAILURE_RETRY(read(fd, chunk, sizeof(chunk)));
    if (count <= 0) return count == 0 ? 0 : errno;
    if (static_cast<size_t>(count) > maxSize - contents->size()) return EFBIG;
    contents->append(chunk, count);
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = TEMP_FAILURE_RETRY(write(fd, data.data(), data.size()));
    if (count < 0) return errno;
    data.remove_prefix(count);
  }
  return 0;
}

int ReplaceFile(const std::string& path, std::string_view contents, mode_t mode,
                const FileCheck& check) {
  std::string tempPath = path + ".XXXXXX";
  const UniqueFd fd(TempFileAboveStdio(tempPath.data()));
  if (!fd) return errno;
  ScopeExit removeTemp([&] { unlink(tempPath.c_str()); });

  if (int err = WriteAll(fd.get(), contents)) return err;
  if (fsync(fd.get()) != 0) return errno;
  if (int err = check ? check(tempPath) : 0) return err;
  if (fchmod(fd.get(), mode) != 0 || rename(tempPath.c_str(), path.c_str()) != 0) return errno;
  removeTemp.Cancel();
  return 0;
}

}  // namespace vekt::fs
