#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/ip_addr.h"
#include "base/unique_fd.h"
#include "rpc/net/listen_sockets.h"
#include "rpc/net/subnet_list.h"

namespace vekt::fs {

class RpcServer;

// The accept thread of one server: it admits new connections and adds them to the event loop.
// Thread-safe.
class Acceptor {
 public:
  explicit Acceptor(RpcServer& server) : server_(server) {}

  // Returns 0 or an errno.
  [[nodiscard]] int Open();

  // Listens as ListenSockets::Listen does, and watches the socket.
  [[nodiscard]] int Listen(uint16_t port, PortType portType, int portIdx);

  // The thread's body.
  [[noreturn]] void AcceptRequests();

  // From now on only loopback peers and those in `subnets`, a list that starts with a comma, may
  // connect to the RPC ports.
  void InitWhiteList(std::string_view subnets);

  // The peers that may connect to the ONC port; all if empty.
  void SetOncSubnets(const SubnetList& subnets);

 private:
  void HandleEvent(int sock, uint32_t events);
  void Accept(int sock, uint16_t srcPort, bool isONC);
  bool Admits(const IpAddr& peer, bool isONC);

  RpcServer& server_;
  UniqueFd epollAcceptFd_;
  std::mutex mutex_;  // Guards the lists.
  SubnetList whiteList_;
  SubnetList oncSubnets_;
};

}  // namespace vekt::fs
