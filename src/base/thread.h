#pragma once

#include <pthread.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace vekt::fs {

// A named thread that is joined at the latest when this object goes. Unlike std::thread it reports
// a failed start as an error code. The object itself is used by one thread at a time.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { Join(); }

  // Runs `body` on a new thread. The kernel keeps 15 characters of `name`. A `stackSize` of 0 is
  // the default size. Returns EBUSY if this object still holds a thread.
  [[nodiscard]] int Start(std::string_view name, std::function<void()> body, size_t stackSize = 0);

  // Both do nothing unless joinable. A thread that joins itself is detached instead.
  void Join();
  void Detach();

  bool joinable() const { return handle_.has_value(); }
  pthread_t handle() const { return *handle_; }

 private:
  std::optional<pthread_t> handle_;
};

// Starts a thread that nobody will join; what `body` uses must never be destroyed under it.
[[nodiscard]] int StartDetachedThread(std::string_view name, std::function<void()> body,
                                      size_t stackSize = 0);

void SetCurrentThreadName(std::string_view name);

// For tests only, like SetClock: a check that every start above makes first, with the thread's
// name. A nonzero answer fails that start with it, as pthread_create would; null, the default,
// removes the check. It is not exported from the library. Any thread may install it; a start
// made while one is installed or removed sees either.
using ThreadStartCheck = int (*)(std::string_view name);
void SetThreadStartCheck(ThreadStartCheck check);

}  // namespace vekt::fs
