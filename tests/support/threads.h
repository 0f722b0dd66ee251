#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vekt::test {

// Waits in real time until `done()`. False if that takes unreasonably long.
template <typename Predicate>
[[nodiscard]] bool Eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits for `future` for up to `bound`. Past it, says which wait `what` was and ends the test
// program at once: the thread that would make the future ready is stuck, so neither it nor this
// test can be unwound, and a test left waiting would sit until the runner's own time-out.
template <typename T>
void AwaitOrEnd(std::future<T>& future, std::chrono::milliseconds bound, const char* what) {
  if (future.wait_for(bound) == std::future_status::ready) return;
  std::fprintf(stderr, "Still waiting, after %lld ms, for %s\n",
               static_cast<long long>(bound.count()), what);
  std::fflush(nullptr);
  _exit(1);
}

// Forks a child that runs `use`, if given, and exits through exit(), which ends the forking
// thread's own thread-local objects first; the handlers registered at exit are then cut short, so
// that a sanitizer's wait at exit does not slow the child. True when the child exited cleanly
// within `bound`; one that hangs is killed. False, too, when fork() fails.
inline bool ForkedChildExitsPromptly(const std::function<void()>& use = {},
                                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const pid_t child = fork();
  if (child == 0) {
    if (use) use();
    (void)atexit([] { _exit(0); });
    exit(0);
  }
  // Not forked: there is no child to wait for, and kill() below would signal every process.
  if (child < 0) return false;
  int status = -1;
  for (const auto end = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < end;) {
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGKILL);
  (void)waitpid(child, &status, 0);
  return false;
}

// ForkedChildExitsPromptly while another thread holds, over the fork, what `hold()` returns: a
// lock that the child's exit, or its `use`, may take.
template <typename Hold>
bool ForkedChildExitsPromptlyWhileHeld(Hold hold,
                                       std::chrono::milliseconds bound = std::chrono::seconds(10),
                                       const std::function<void()>& use = {}) {
  std::promise<void> held, forked;
  std::thread holder([&] {
    const auto kept = hold();
    held.set_value();
    forked.get_future().wait();
  });
  held.get_future().wait();
  const bool exited = ForkedChildExitsPromptly(use, bound);
  forked.set_value();
  holder.join();
  return exited;
}

// The names of this process's threads that contain `part`, sorted.
inline std::vector<std::string> ThreadNames(std::string_view part) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// While one exists, starting a thread of the default stack size fails.
class FailThreadStarts {
 public:
  FailThreadStarts() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 47);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  FailThreadStarts(const FailThreadStarts&) = delete;
  FailThreadStarts& operator=(const FailThreadStarts&) = delete;
  ~FailThreadStarts() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

}  // namespace vekt::test
