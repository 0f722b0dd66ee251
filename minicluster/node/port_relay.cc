#include "minicluster/node/port_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace vekt::fs::minicluster {
namespace {

constexpr uint32_t kThisMachine = 0x7f000001;

sockaddr_in At(uint32_t address, uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(address)}};
}

// The two ends of a relayed connection, closed when both directions are done.
struct Joined {
  UniqueFd caller;
  UniqueFd server;
};

bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = TEMP_FAILURE_RETRY(send(fd, bytes, length, MSG_NOSIGNAL));
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// One direction. Its end, by either side, is passed on as the end of what the other side reads, so
// that the other direction ends too once that side closes.
void Pass(std::shared_ptr<Joined> joined, bool fromCaller) {
  const int from = fromCaller ? joined->caller.get() : joined->server.get();
  const int to = fromCaller ? joined->server.get() : joined->caller.get();
  char buffer[64 << 10];
  for (;;) {
    const ssize_t got = TEMP_FAILURE_RETRY(recv(from, buffer, sizeof(buffer), 0));
    if (got <= 0 || !WriteAll(to, buffer, static_cast<size_t>(got))) break;
  }
  shutdown(to, SHUT_WR);
  shutdown(from, SHUT_RD);
}

void Accept(UniqueFd listener, uint16_t port) {
  for (;;) {
    UniqueFd caller(TEMP_FAILURE_RETRY(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    if (!caller) {
      // As after running out of descriptors: the connection waits to be taken.
      if (errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto joined = std::make_shared<Joined>(Joined{std::move(caller), {}});
    joined->server.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in server = At(kThisMachine, port);
    if (!joined->server || connect(joined->server.get(), reinterpret_cast<const sockaddr*>(&server),
                                   sizeof(server)) != 0) {
      continue;  // The caller sees its connection closed.
    }
    const int on = 1;
    for (const UniqueFd* end : {&joined->caller, &joined->server}) {
      setsockopt(end->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    std::thread(Pass, joined, true).detach();
    std::thread(Pass, std::move(joined), false).detach();
  }
}

}  // namespace

UniqueFd ListenAtAddress(uint32_t address, uint16_t port) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connections of the node's last life may linger on the port.
  const int on = 1;
  const sockaddr_in at = At(address, port);
  if (!listener || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &at.sin_addr, text, sizeof(text));
    throw std::system_error(errno, std::generic_category(),
                            "cannot listen at " + std::string(text) + ":" + std::to_string(port));
  }
  return listener;
}

void RelayTo(UniqueFd listener, uint16_t port) {
  std::thread(Accept, std::move(listener), port).detach();
}

}  // namespace vekt::fs::minicluster
