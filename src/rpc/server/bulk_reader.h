#pragma once

#include <cstddef>

#include "rpc/frame/iovec_cursor.h"
#include "rpc/server/socket_input.h"

namespace vekt::fs {

class RpcCallContext;
class RpcSocket;
struct RpcWorkArea;

// The bulk data at the head of one socket. It stays there, holding up the frames behind it, until
// its context's owner asks for it or lets go of it. RPC thread only.
class BulkReader {
 public:
  explicit BulkReader(RpcSocket& socket) : socket_(socket) {}

  bool pending() const { return remaining_ > 0; }

  // The next `ctx->dataLen` bytes belong to `ctx`.
  void Hold(RpcCallContext* ctx);

  // Reads the held data into the buffers of `wa`, which are large enough, and completes it.
  void StartRead(RpcWorkArea* wa);

  // Forgets the context and any read, and discards what is left of the data.
  void Disown();

  // Makes what progress it can, while pending().
  ReadResult Step();

  // Fails the read, or tells the context that its data is lost.
  void SocketClosed(int err);

 private:
  ReadResult ReadData();
  void Detach();

  RpcSocket& socket_;
  size_t remaining_ = 0;
  RpcCallContext* callContext_ = nullptr;
  RpcWorkArea* getdataWA_ = nullptr;
  IovecCursor cursor_;
};

}  // namespace vekt::fs
