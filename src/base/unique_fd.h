/*
 * Closes the descriptor it holds when it is destroyed or given another, and hands it on only by
 * move; a negative number stands for none.
 */
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vekt::fs {

// Owns a file descriptor. Closing it leaves errno alone.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Released first, so moving an object into itself closes nothing and keeps the descriptor.
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (valid()) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vekt::fs
