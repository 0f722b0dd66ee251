#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/net/host_addresses.h"
#include "rpc/net/listen_sockets.h"
#include "rpc/net/poker.h"
#include "rpc/onc/onc_service.h"
#include "rpc/server/acceptor.h"
#include "rpc/server/event_loop.h"
#include "rpc/server/ip_stats.h"
#include "rpc/server/program.h"
#include "rpc/server/program_registry.h"
#include "rpc/server/server_settings.h"

namespace vekt::fs {

class RpcBindingInstance;

// One RPC thread and all that it needs: it serves the exported programs, and carries the calls of
// the bindings with its index. A process that only makes calls runs one too.
//
//   auto* server = new RpcServer(options);
//   server->ExportProgram(program, GetRPCQid(options.moduleIdx));
//   if (server->ListenOn(port) > 0) server->Run();
//
// A server that has listened runs until the process ends; only one that has not may be destroyed.
// Any thread may use it, except for its event loop.
class RpcServer : public ServerSettings, public HostAddresses, public ProgramRegistry {
 public:
  // The server with this instance and index, or null.
  static RpcServer* Find(int iid, int moduleIdx);

  // Takes the place of its instance and index, which must be in range.
  explicit RpcServer(const RpcServerOptions& options);
  ~RpcServer();

  // Listens on a further port, 0 for any. Returns the port or a negative errno: -E2BIG after four
  // ports. Calls to a local address and `port` stay in process; for port 0 a well-known server says
  // that of the port it got.
  [[nodiscard]] int ListenOn(uint16_t port, bool isWellKnownServer = false, uint16_t rdmaPort = 0);

  // The first port listened on; 0 before that.
  uint16_t ListenPort() const { return listenPort_; }
  // The RDMA port of the first listen that named one; 0 before that.
  uint16_t rdmaPort() const { return rdmaPort_; }

  // Reserves a source port for setClientBindPort. Returns 0 or an errno.
  [[nodiscard]] int BindToEphemeralPort(int* port) { return listeners_.BindToEphemeralPort(port); }

  // Starts the accept thread and becomes the RPC thread; returns only the errno of a failed start.
  // With `separateRpcThread` it starts that thread too, then dispatches the caller's own queue, if
  // it has one, as GlobalDispatch::Dispatch(forever) does, and returns 0.
  [[nodiscard]] int Run(bool forever = true);

  // Wakes the event loop with an empty frame on a connection to its own port, or through its
  // eventfd when it has no port.
  void Poke();

  // Wakes the event loop through its eventfd, which costs less than a frame. The loop's queue wakes
  // it this way when work arrives.
  void Wake();

  // For an embedding program: pause or resume reading the socket `sock` of this server, keeping
  // its output events if `keepWrite`. Takes effect on the RPC thread, soon after the return; a
  // descriptor that is not one of the server's sockets is left alone. `srcPort` is not needed.
  void StopReadNotify(int sock, bool keepWrite, uint16_t srcPort);
  void ResumeReadNotify(int sock, bool keepWrite, uint16_t srcPort);

  RpcBindingInstance& bindings() const { return bindings_; }
  ListenSockets& listeners() { return listeners_; }
  Acceptor& acceptor() { return acceptor_; }
  EventLoop& loop() { return loop_; }
  Poker& poker() { return poker_; }
  IPStats& ipStats() { return ipStats_; }
  OncService& onc() { return onc_; }

 private:
  void ExportBuiltInPrograms();
  void BindOwnAddresses(uint16_t port);
  void StartRdma(uint16_t rpcPort, uint16_t rdmaPort);
  std::string ThreadName(bool isConnThr) const;
  void PauseReading(int sock, bool pause, bool keepWrite);

  const bool separateRpcThread_;
  RpcBindingInstance& bindings_;
  IPStats ipStats_;
  ListenSockets listeners_;
  std::atomic<uint16_t> listenPort_ = 0;
  uint16_t rdmaPort_ = 0;
  Poker poker_;
  EventLoop loop_;
  Acceptor acceptor_;
  OncService onc_{*this};
  int openError_ = 0;  // Of the epoll sets.
  std::vector<std::unique_ptr<RpcProgram>> builtInPrograms_;
};

}  // namespace vekt::fs
