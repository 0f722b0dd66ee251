// A server in the fuzz target's own process, and a peer that hands it a stream of bytes: the
// stream is sent on a fresh connection, whose sending side is then shut. Whatever the bytes, the
// server must close the connection once it has read them, and give back every call context.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "fuzz/fuzz.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_directory.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs::fuzz {

inline constexpr auto kPatience = std::chrono::seconds(20);

// The library's clock: the system's, but one whose monotonic time can leap ahead. A server keeps
// the binding of every closed connection for a quarter of an hour before it uses it again, and a
// target that opens a connection per input would hold hundreds of thousands of them by then.
class LeapingClock final : public Clock {
 public:
  uint64_t WallMicros() override { return Read(CLOCK_REALTIME); }
  uint64_t MonotonicMicros() override { return Read(CLOCK_MONOTONIC) + ahead_.load(); }

  bool Wait(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint64_t deadline,
            const std::function<bool()>& done) override {
    // In short slices, so that a leap ends a wait soon.
    constexpr uint64_t kSlice = 100'000;
    while (!done()) {
      const uint64_t now = MonotonicMicros();
      if (now >= deadline) return false;
      cond.wait_for(lock, std::chrono::microseconds(std::min(deadline - now, kSlice)));
    }
    return true;
  }

  int PollTimeoutMillis(int millis) override { return millis; }

  void Leap(std::chrono::seconds by) { ahead_ += static_cast<uint64_t>(by.count()) * 1'000'000; }

 private:
  static uint64_t Read(clockid_t id) {
    timespec now;
    clock_gettime(id, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
  }

  std::atomic<uint64_t> ahead_ = 0;
};

inline LeapingClock& TheClock() {
  static LeapingClock* const clock = new LeapingClock;
  return *clock;
}

// Before the server starts.
inline void InstallClock() { SetClock(&TheClock()); }

// Between inputs, once a second: lets the server take back the bindings of the connections that
// closed some twenty seconds ago, as it would a quarter of an hour later. Not at once: work posted
// for a binding before it closed may still be on its way.
inline void RecycleClosedBindings() {
  using std::chrono::steady_clock;
  static steady_clock::time_point last = steady_clock::now();
  if (steady_clock::now() - last < std::chrono::seconds(1)) return;
  last = steady_clock::now();
  TheClock().Leap(std::chrono::seconds(BindingDirectory::kRecycleSeconds / 20));
}

// A connection to the port on loopback.
inline int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    fprintf(stderr, "connect to port %u: %s\n", port, strerror(errno));
    FUZZ_CHECK(false);
  }
  return fd;
}

// Sends `bytes` on the connection and reads until the server closes it.
inline void Exchange(int fd, const std::string& bytes) {
  // Sending and reading in turn, so that neither side waits on a full buffer.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  size_t sent = 0;
  bool shut = false;
  char sink[65536];
  for (;;) {
    if (sent == bytes.size() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd events = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // The server never closed.
    if (poll(&events, 1, 100) <= 0) continue;
    if (events.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (!shut && (events.revents & POLLOUT)) {
      const ssize_t put =
          send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put > 0) sent += put;
      if (put < 0 && errno != EAGAIN && errno != EINTR) shut = true;  // Closed under us.
    }
  }
}

inline void Exchange(uint16_t port, const std::string& bytes) {
  const int fd = Connect(port);
  Exchange(fd, bytes);
  close(fd);
}

// Every context that the connection took is given back.
inline void ExpectIdle(RpcServer* server) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (server->bindings().contexts().counts().active != 0) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  RecycleClosedBindings();
}

}  // namespace vekt::fs::fuzz
