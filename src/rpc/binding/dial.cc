/*
 * Starts non-blocking TCP connects and sets the options of their sockets. ConnectTo either lets
 * the system choose the source address or, when the server honours source subnets, tries the
 * permitted local addresses in turn. Both ways end in ConnectFrom, which makes, binds and connects
 * one socket. A result of 0 means that the connect has started, not that the peer has answered.
 */
#include "rpc/binding/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/new_fd.h"
#include "rpc/binding/binding_settings.h"
#include "rpc/net/socket_address.h"
#include "rpc/rpc_log.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

// Below this no keepalive is set; at 100 the first probe would go out after 50 idle seconds.
constexpr int kMinKeepaliveTimeoutSeconds = 100;

// With several routes to a peer, one that stops answering is given up this soon.
constexpr int kSubnetUserTimeoutMillis = 10000;

// Returns 0 or the errno. ConnectFrom ignores the result, so a refused option does not stop a
// connect.
int SetOption(int sock, int level, int option, int value) {
  return setsockopt(sock, level, option, &value, sizeof(value)) == 0 ? 0 : errno;
}

// Writes `*sock` only on success, so after an error the caller's descriptor is as it was.
int ConnectFrom(const RpcServer& server, const SocketAddress& from, const SocketAddress& to,
                UniqueFd* sock) {
  const bool ipv4 = to.family() == AF_INET;
  const char* family = ipv4 ? "IPv4" : "IPv6";
  UniqueFd fd(MakeAboveStdio([&] {
    return socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  }));
  if (!fd) {
    // Saved before logging, which may itself change errno.
    const int err = errno;
    VEKT_LOG("ConnectTo: socket error %d", err);
    return err;
  }
  // Has to come before bind: a fixed port may still be held by an old connection in TIME_WAIT, and
  // bind would then fail with EADDRINUSE. With port 0 the system picks a free one.
  if (from.port() != 0) SetOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (server.honourSourceSubnets()) {
    SetOption(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, kSubnetUserTimeoutMillis);
  }
  VEKT_RPC_LOG(server, 3, "Binding to local %s socket %s%s%s:%d (%d)", family, ipv4 ? "" : "[",
               from.ip(), ipv4 ? "" : "]", from.port(), fd.get());
  if (bind(fd.get(), from.get(), from.size()) != 0) {
    const int err = errno;
    VEKT_LOG("Failed to bind to %s [%s]:%u error: %d sock: %d", family, to.ip(), from.port(), err,
             fd.get());
    return err;
  }
  StartKeepalive(fd.get());
  // EINPROGRESS is the usual answer on a non-blocking socket; the outcome shows later, when the
  // socket becomes writable.
  if (connect(fd.get(), to.get(), to.size()) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    VEKT_LOG("Failed to connect to %s [%s]:%u error: %d sock: %d", family, to.ip(), to.port(), err,
             fd.get());
    return err;
  }
  // Turns off Nagle's algorithm, so that a small frame does not wait for the acknowledgement of an
  // earlier one.
  SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  *sock = std::move(fd);
  return 0;
}

int ConnectFromSubnets(const RpcServer& server, const SocketAddress& to, uint16_t bindPort,
                       UniqueFd* sock) {
  const std::vector<IpAddr> sources = server.GetLocalIpSources(to.ip());
  if (sources.empty()) {
    // A library must not end its host over an address plan: the peer is unreachable from here.
    VEKT_LOG("ConnectTo: No local client found to connect to server [%s]:%u", to.ip(), to.port());
    return EHOSTUNREACH;
  }
  // The first source whose connect starts wins. A connect that fails later, after EINPROGRESS,
  // does not bring the loop back to the next source.
  for (const IpAddr& source : sources) {
    VEKT_RPC_LOG(server, 3, "ConnectTo: Trying local client [%s]:%u to connect to server [%s]:%u",
                 source, bindPort, to.ip(), to.port());
    if (!server.IsIpOperational(source)) {
      VEKT_RPC_LOG(server, 3, "ConnectTo: Skipping local client [%s]:%u as interface is down",
                   source, bindPort);
      continue;
    }
    const int err = ConnectFrom(server, SocketAddress(source, bindPort), to, sock);
    if (err == 0) {
      VEKT_RPC_LOG(
          server, 3,
          "ConnectTo: Success connect from local client [%s]:%u to server [%s]:%u at sock: %d",
          source, bindPort, to.ip(), to.port(), sock->get());
      return 0;
    }
    VEKT_RPC_LOG(
        server, 3,
        "ConnectTo: Failed to connect from local client [%s]:%u to server [%s]:%u with err: %d",
        source, bindPort, to.ip(), to.port(), err);
  }
  VEKT_LOG("ConnectTo: Failed to connect to server [%s]:%u with clients: %d", to.ip(), to.port(),
           sources.size());
  // Stands for all the failures together; the errno of each source appears only in the trace.
  return EHOSTUNREACH;
}

}  // namespace

int ConnectTo(const RpcServer& server, const IpAddr& serverIp, uint16_t port,
              uint16_t clientBindPort, UniqueFd* sock) {
  if (!serverIp.isValid()) {
    VEKT_LOG("ConnectTo: invalid server, error %d", EFAULT);
    return EFAULT;
  }
  const SocketAddress to(serverIp, port);
  if (server.honourSourceSubnets()) return ConnectFromSubnets(server, to, clientBindPort, sock);
  VEKT_RPC_LOG(server, 3, "ConnectTo: Trying any local client to connect to server [%s]:%u",
               serverIp, port);
  // The wildcard address must be of the server's family, since the socket is made for that family.
  return ConnectFrom(server, SocketAddress::Any(to.family(), clientBindPort), to, sock);
}

void StartKeepalive(int sock) {
  const int timeout = BindingSettings::TimeoutSeconds();
  if (timeout < kMinKeepaliveTimeoutSeconds) return;
  // With a time-out of 300 seconds, a probe goes out after 150 idle seconds, and a single
  // unanswered one ends the connection. The wait for that answer is not set here, so the system's
  // probe interval applies.
  const struct {
    const char* label;
    int level, option, value;
  } options[] = {
      {"keepalive", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"keep IDLE", IPPROTO_TCP, TCP_KEEPIDLE, timeout / 2},
      {"keep CNT", IPPROTO_TCP, TCP_KEEPCNT, 1},
  };
  for (const auto& [label, level, option, value] : options) {
    // A failed option is reported and the others are still tried.
    if (const int err = SetOption(sock, level, option, value)) ReportSystemError(label, err);
  }
}

}  // namespace vekt::fs
