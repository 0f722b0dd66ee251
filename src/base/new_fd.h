#pragma once

#include <dirent.h>
#include <sys/types.h>

// Every descriptor that the library makes passes through here at its making.
//
// A daemon may close 0, 1 and 2 after it starts, and the next descriptor anyone makes takes the
// lowest free number. A socket of ours at 2 would then carry whatever the process writes to
// standard error, our own trace lines among them, onto the wire; one at 0 would be read as the
// program's input. So no descriptor of ours is ever 0, 1 or 2, but for /dev/null holding a free one
// while a descriptor is made, and each is close-on-exec.
// Descriptors that a caller hands in are the caller's and never pass through here. Thread-safe.

namespace vekt::fs {

// While it lives, the standard numbers that were free hold /dev/null, so that what is made
// meanwhile lands above 2 and text written to them goes nowhere. Makers on several threads hold at
// once without waiting for each other, since each closes only the numbers its own opens took: a
// maker may wait in its call (the open of a FIFO) for as long as it likes. When all three are open
// it costs three fcntl calls and holds nothing. errno is left as it was at its end.
class StandardNumbersHeld {
 public:
  StandardNumbersHeld();
  ~StandardNumbersHeld();
  StandardNumbersHeld(const StandardNumbersHeld&) = delete;
  StandardNumbersHeld& operator=(const StandardNumbersHeld&) = delete;

 private:
  int held_[3] = {-1, -1, -1};
};

// Takes the result of a call that made a descriptor: a descriptor above 2 comes back as it is, one
// at 0, 1 or 2 is moved to the lowest free number above 2, close-on-exec, and the low number is
// freed. A negative value, or a failed move, gives -1 with errno set, and nothing stays open. Only
// a number that another thread freed after StandardNumbersHeld looked needs the move.
[[nodiscard]] int AboveStdio(int fd);

// Runs `make`, a call that returns a new descriptor or -1 with errno, with the standard numbers
// held, and keeps its result above 2.
template <typename Make>
[[nodiscard]] int MakeAboveStdio(Make make) {
  const StandardNumbersHeld held;
  return AboveStdio(make());
}

// open(2), retried on EINTR, and pipe2(2), kept above standard error, with O_CLOEXEC always added.
// Each fails as its system call does.
[[nodiscard]] int OpenAboveStdio(const char* path, int flags, mode_t mode = 0);
[[nodiscard]] int PipeAboveStdio(int ends[2], int flags);
// mkostemp(3) with O_CLOEXEC, kept above standard error; a file made whose descriptor cannot be
// kept is removed again.
[[nodiscard]] int TempFileAboveStdio(char* pattern);
// opendir(3), whose descriptor is kept above standard error; closedir() ends it.
[[nodiscard]] DIR* OpenDirAboveStdio(const char* path);

}  // namespace vekt::fs
