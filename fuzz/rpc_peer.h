// A server in the fuzz target's own process, and a peer that hands it a stream of bytes: the
// stream is sent on a fresh connection, whose sending side is then shut. Whatever the bytes, the
// server must close the connection once it has read them, and give back every call context.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz/fuzz.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"

namespace vekt::fs::fuzz {

inline constexpr auto kPatience = std::chrono::seconds(20);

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
}

}  // namespace vekt::fs::fuzz
