/*
 * Makes descriptors in two steps: free standard numbers are first filled with /dev/null, then the
 * result is passed through AboveStdio, which moves it if it still landed low. The holder must
 * outlive both steps, so each maker keeps it as a local. Failure paths save errno around their
 * cleanup, so the caller sees the error of the call that failed.
 */
#include "base/new_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vekt::fs {
namespace {

bool IsFree(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

StandardNumbersHeld::StandardNumbersHeld() {
  const int saved = errno;
  if (IsFree(STDIN_FILENO) || IsFree(STDOUT_FILENO) || IsFree(STDERR_FILENO)) {
    // Each open takes the lowest free number, until the next would be above 2. Without /dev/null
    // the move of AboveStdio still keeps what is made off the standard numbers.
    for (int& held : held_) {
      const int standIn = open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (standIn < 0) break;
      // The low numbers are all taken now. With only 1 free, the first open gets 1, and the second
      // lands above 2, is closed and ends the loop.
      if (standIn > STDERR_FILENO) {
        close(standIn);
        break;
      }
      held = standIn;
    }
  }
  errno = saved;
}

StandardNumbersHeld::~StandardNumbersHeld() {
  const int saved = errno;
  for (const int held : held_) {
    if (held >= 0) close(held);
  }
  errno = saved;
}

int AboveStdio(int fd) {
  if (fd < 0) return -1;
  if (fd > STDERR_FILENO) return fd;
  // The third argument is the lowest number allowed, so the duplicate cannot land on another free
  // standard number.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

int OpenAboveStdio(const char* path, int flags, mode_t mode) {
  return MakeAboveStdio([&] { return TEMP_FAILURE_RETRY(open(path, flags | O_CLOEXEC, mode)); });
}

int PipeAboveStdio(int ends[2], int flags) {
  const StandardNumbersHeld held;
  int made[2];
  if (pipe2(made, flags | O_CLOEXEC) != 0) return -1;
  const int readEnd = AboveStdio(made[0]);
  // Kept before the second move, which may overwrite errno; the read end's error is the one
  // reported when both fail.
  const int saved = errno;
  const int writeEnd = AboveStdio(made[1]);
  if (readEnd < 0 || writeEnd < 0) {
    // Neither end is handed out alone.
    const int err = readEnd < 0 ? saved : errno;
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
    errno = err;
    return -1;
  }
  ends[0] = readEnd;
  ends[1] = writeEnd;
  return 0;
}

int TempFileAboveStdio(char* pattern) {
  const StandardNumbersHeld held;
  const int made = mkostemp(pattern, O_CLOEXEC);
  if (made < 0) return -1;
  const int fd = AboveStdio(made);
  if (fd < 0) {
    const int saved = errno;
    // mkostemp has written the chosen name into `pattern`, so this removes the file just made.
    unlink(pattern);
    errno = saved;
  }
  return fd;
}

DIR* OpenDirAboveStdio(const char* path) {
  const int fd = OpenAboveStdio(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return nullptr;
  // On success the stream owns the descriptor; only on failure is it closed here.
  DIR* const dir = fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return dir;
}

}  // namespace vekt::fs
