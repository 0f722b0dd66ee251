// What the ONC paths of the transport need of the RPC server: the anonymous binding that stands for
// an ONC peer's RDMA connection, and the input that takes a call which arrived on one. Filled with
// the RPC server's own entries; a host that embeds its own ONC server, or a test that plays one,
// may put others in before any ONC connection is accepted.
#pragma once

#include <cstdint>

namespace vekt::fs {

class RpcConnection;

struct OncRdmaRpc {
  // The connection of a new anonymous binding for the peer at `ip` (IPv4, host order) and
  // `destPort`, known to the RPC server of (`iid`, `moduleIdx`) by the local placeholder socket
  // `sockfd`, which it then owns. Null when there is no RPC server to serve the peer: the request
  // is then refused.
  RpcConnection* (*createAnonConnection)(int sockfd, uint32_t ip, uint16_t listenPort,
                                         uint16_t destPort, int moduleIdx, int iid) = nullptr;
  // Hands one call to the RPC server of (`iid`, `qid`): 0 when it took the call, the work area and
  // both buffers; anything else refuses the call, which stays the caller's to release.
  int (*callArrived)(int iid, int qid, int sock, void* recvBuf, int recvBufLen, void* replyBuf,
                     uint32_t replyBufSize, uint32_t rdmaHeaderSize, void* rdmaWA) = nullptr;
  // The peer of `sockfd` has gone: the RPC server of (`iid`, `moduleIdx`) forgets the placeholder
  // socket, closes it, and lets the binding go once those who still point at it are done. Calls
  // that it still serves may reply, and hear that the connection is gone. Null: the transport
  // closes the socket itself.
  void (*releaseAnonConnection)(int sockfd, int moduleIdx, int iid) = nullptr;
};

extern constinit OncRdmaRpc g_OncRdmaRpc;

}  // namespace vekt::fs
