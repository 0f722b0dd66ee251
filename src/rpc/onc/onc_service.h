#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "base/callback.h"

namespace vekt::fs {

class RpcConnection;
class RpcServer;
struct RpcWorkArea;

// What a server offers an embedding NFS gateway, so that its ONC RPC programs run on the server's
// event loop, program table and dispatch: the ONC port and who may use it, a datagram socket, and
// the calls that its RDMA transport receives. An ONC program is exported under its ONC program
// number. Any thread.
class OncService {
 public:
  explicit OncService(RpcServer& server) : server_(server) {}

  // Listens for ONC connections on `port`, 0 for any, and with an RDMA port starts the RDMA ONC
  // server too. Returns the port, a negative errno, or -1 when RDMA has no local address.
  [[nodiscard]] int ListenONC(uint16_t port, uint16_t rdmaPort);

  // From now on only peers in `subnetStr`, up to four "address/prefix" separated by commas, may
  // connect to the ONC port; null means loopback alone. Calls `cb` with 0 before it returns.
  void AcceptONCRequestsOnlyFrom(const char* subnetStr, CallbackFunc* cb, void* cbarg,
                                 RpcWorkArea* wa);

  // Watches a bound datagram socket, which the server then owns. Its datagrams are read as the
  // stream of frames that a connection carries: no ONC datagram reader exists.
  void ListenOnUdpSocket(int sock);

  // A call that the RDMA transport received on the connection of `sock`, in `recvBuf` past the
  // transport's own header, with room for the reply in `replyBuf`. The buffers are the transport's
  // until it gets the reply. Returns 0 once the call is on its way to its program; -1, having
  // kept nothing, for a call shorter than its header, an unknown program or an unknown connection.
  static int HandleDataArrivedOnRdmaOnc(int iid, int qid, int sock, void* recvBuf, int recvBufLen,
                                        void* replyBuf, uint32_t replyBufSize,
                                        uint32_t rdmaHeaderSize, void* rdmaWA);
  int DataArrivedOnRdmaOnc(int sock, void* recvBuf, int recvBufLen, void* replyBuf,
                           uint32_t replyBufSize, uint32_t rdmaHeaderSize, void* rdmaWA);

  // The connection of a new anonymous binding of the server of (`iid`, `moduleIdx`) for an ONC
  // peer over RDMA at `ip` (IPv4, host order) and `destPort`, known by the local placeholder
  // socket `sockfd`, which the server then owns. Null, owning nothing, without such a server. The
  // RDMA transport's thread.
  static RpcConnection* CreateAnonRdmaOnc(int sockfd, uint32_t ip, uint16_t listenPort,
                                          uint16_t destPort, int moduleIdx, int iid);
  // The peer of `sockfd` has gone: the socket is forgotten and closed, and the binding made
  // unusable, to be recycled once those who still point at it are done. The RDMA transport's
  // thread.
  static void ReleaseAnonRdmaOnc(int sockfd, int moduleIdx, int iid);

 private:
  RpcConnection* FindRdmaConnection(int sock);

  RpcServer& server_;
  std::mutex rdmaMutex_;                           // Guards rdmaConnections_.
  std::map<int, RpcConnection*> rdmaConnections_;  // By placeholder socket, while its peer is.
};

}  // namespace vekt::fs
