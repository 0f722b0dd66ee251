#pragma once

#include <atomic>
#include <cerrno>
#include <string_view>

#include "base/thread.h"

namespace vekt::test {

// While one exists, the library's starts of threads whose name begins with `prefix` fail with
// `err`, as they do when the process has no memory or tasks left for one, after the first
// `allowed` of them; every other thread starts as usual. One at a time. Link vekt_base.
class FailThreadStartsNamed {
 public:
  explicit FailThreadStartsNamed(const char* prefix, int allowed = 0, int err = EAGAIN) {
    Allowed().store(allowed, std::memory_order_relaxed);
    Err().store(err, std::memory_order_relaxed);
    Prefix().store(prefix, std::memory_order_relaxed);
    fs::SetThreadStartCheck(Check);
  }
  FailThreadStartsNamed(const FailThreadStartsNamed&) = delete;
  FailThreadStartsNamed& operator=(const FailThreadStartsNamed&) = delete;
  ~FailThreadStartsNamed() { fs::SetThreadStartCheck(nullptr); }

 private:
  static std::atomic<const char*>& Prefix() {
    static std::atomic<const char*> prefix = "";
    return prefix;
  }
  static std::atomic<int>& Allowed() {
    static std::atomic<int> allowed = 0;
    return allowed;
  }
  static std::atomic<int>& Err() {
    static std::atomic<int> err = 0;
    return err;
  }
  static int Check(std::string_view name) {
    if (!name.starts_with(Prefix().load(std::memory_order_relaxed))) return 0;
    if (Allowed().fetch_sub(1, std::memory_order_relaxed) > 0) return 0;
    return Err().load(std::memory_order_relaxed);
  }
};

}  // namespace vekt::test
