#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fork_safe_mutex.h"

// Small local files. Everything here blocks, and returns 0 or an errno.

namespace vekt::fs {

// The install directory: $VEKT_HOME, or "/opt/vekt" when that is not set.
std::string VektHome();

// A path under the install directory: VektHomePath("/conf/fsrv.conf").
std::string VektHomePath(std::string_view suffix);

// A path under /proc or /sys. Tests move the root to a tree of their own; "" is the real one.
std::string SystemPath(std::string_view path);
void SetSystemRoot(std::string_view root);
// The lock that both hold, for as long as the result lives.
std::unique_lock<ForkSafeMutex> LockSystemRootForTest();

inline constexpr size_t kMaxSmallFileSize = 64 << 20;

class UniqueFd;

// Opens `path`, through any links, for reading a file that must be a regular one. A FIFO or device
// put in its place is refused with EINVAL at once, a directory with EISDIR, and a socket, which
// cannot be opened at all, fails its open with ENXIO: a FIFO is never waited on for a writer, nor a
// device read. The test is made on the open descriptor, so nothing
// can be swapped in between.
[[nodiscard]] int OpenRegularFile(const char* path, UniqueFd* fd);
// The same as a stream for reading, which the caller closes.
[[nodiscard]] int OpenRegularStream(const char* path, FILE** stream);

// Reads a regular file (see OpenRegularFile) to its end, whatever size it claims; EFBIG beyond
// `maxSize`. After a failure `contents` holds what was read before it.
[[nodiscard]] int ReadSmallFile(const std::string& path, std::string* contents,
                                size_t maxSize = kMaxSmallFileSize);
[[nodiscard]] int ReadAll(int fd, std::string* contents, size_t maxSize = kMaxSmallFileSize);

// Carries on after short and interrupted writes.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// Looks at a finished temporary file; a non-zero result keeps it from being installed.
using FileCheck = std::function<int(const std::string& tempPath)>;

// Replaces `path` so that readers see the old contents or the new, never a part. The data goes to a
// fresh private file beside it (safe in /tmp), which is synced, checked, given `mode` and renamed.
// After a failure `path` is as it was and the temporary file is gone.
[[nodiscard]] int ReplaceFile(const std::string& path, std::string_view contents,
                              mode_t mode = 0600, const FileCheck& check = nullptr);

}  // namespace vekt::fs
