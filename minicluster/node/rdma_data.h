// File data that travels by RDMA: what a file server reads out of a client's memory for a write,
// and writes into the client's pages for a read, as the client's request describes them. The
// transfers go through the RPC layer's RDMA hooks and are started on the RPC thread, where their
// completions come back.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "dispatch/dispatch_wa.h"

namespace vekt::fs {
class RpcBinding;
class RpcCallContext;
struct RpcWorkArea;
}  // namespace vekt::fs

namespace vekt::fs::minicluster {

// Memory registered for RDMA, out of which transfers take their local buffers. Thread-safe.
class RdmaBuffers {
 public:
  // Registers the memory for instance `iid`, once. Does nothing where the hooks are not loaded.
  static void Register(int iid);

  // Room for `length` bytes in one piece, or empty while there is none; give it back with Give.
  static std::span<char> Take(size_t length);
  static void Give(std::span<char> room);
};

// Where the pieces of a transfer lie in the client's memory, in order. Empty for a request that
// offers nothing by RDMA; `refusal` is the status for one whose offer cannot be taken.
struct RemotePieces {
  std::vector<iovec> pieces;
  size_t length = 0;
  int refusal = 0;
};

// A write of the file server whose blocks the client left in its memory for this server to read.
bool OffersRdmaWrite(int program, int procedure, const RpcCallContext& context);
// What such a write names: every block's pieces of the client's segment, from its base address.
RemotePieces WritePieces(std::string_view request);

// A read of the file server that offers the client's pages for its blocks.
bool OffersRdmaRead(int program, int procedure, std::string_view request);
// Where the blocks of `reply` go: each at the start of the page the request names for it. Empty
// when the reply goes by socket (a refusal or a sealed payload); a refusal for a reply of more
// blocks than pages.
RemotePieces ReadPieces(std::string_view request, std::string_view reply, size_t dataLength);

// One transfer between our registered memory and the client's, in as many batches as the
// transport takes. `done(arg, err)` runs once, on the RPC thread.
class RdmaTransfer {
 public:
  RdmaTransfer() = default;
  RdmaTransfer(const RdmaTransfer&) = delete;
  RdmaTransfer& operator=(const RdmaTransfer&) = delete;
  ~RdmaTransfer() { Release(); }

  // Reads the call's pieces into `bytes`. On the RPC thread. `wa` is the call's work area for its
  // data, which the RPC layer uses while the read runs.
  void Fetch(RpcBinding* binding, RpcCallContext* context, RpcWorkArea* wa, RemotePieces pieces,
             std::string* bytes, CallbackFunc* done, void* arg);
  // Writes `bytes` into the pieces, which hold them all, in order. Any thread; the transfer
  // starts on the binding's RPC thread.
  void Store(RpcBinding* binding, RemotePieces pieces, std::string_view bytes, CallbackFunc* done,
             void* arg);

 private:
  static void Next(void* arg, int err);
  void Finish(int err);
  void Release();

  bool fetching_ = false;
  RpcBinding* binding_ = nullptr;
  RpcCallContext* context_ = nullptr;
  RpcWorkArea* wa_ = nullptr;
  RemotePieces remote_;
  std::vector<iovec> local_;
  size_t next_ = 0;  // The first piece not yet asked for.
  std::span<char> room_;
  std::string* bytes_ = nullptr;
  CallbackFunc* done_ = nullptr;
  void* arg_ = nullptr;
  GlobalDispatchWA start_;
};

}  // namespace vekt::fs::minicluster
