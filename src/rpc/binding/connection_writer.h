#pragma once

#include <sys/types.h>

#include <cstddef>

#include "rpc/binding/splice_pipe.h"
#include "rpc/binding/work_area.h"

namespace vekt::fs {

class RpcConnection;

// Writes the frames of one connection, in order. Frames that are queued during one turn of the
// event loop leave in one system call; a connection takes only a short run of them at a time, so
// that the others of its binding get the rest. RPC thread only.
class ConnectionWriter {
 public:
  explicit ConnectionWriter(RpcConnection& conn) : conn_(conn) {}

  bool HasRoom() const {
    return !writeNotifyEnabled_ && xmitQ_.size() < kMaxFrames && queuedData_ < kMaxData;
  }

  // Takes a request, or a reply that has its frame. Writes nothing yet.
  void Enqueue(RpcWorkArea* wa);

  // Writes until all is written or the socket is full; a hard error closes the connection. Called
  // from the top of the event loop only.
  void Flush();

  // Takes one frame out of the queue. The caller closes the connection next.
  void Withdraw(RpcWorkArea* wa) { xmitQ_.Remove(wa); }

  // For a new socket, and for a closed one: returns the frames that were not written whole.
  void Open(bool doVmSplice) { doVmSplice_ = doVmSplice; }
  CallQueue Close();

  bool writeNotifyEnabled() const { return writeNotifyEnabled_; }
  bool doVmSplice() const { return doVmSplice_; }

 private:
  static constexpr size_t kMaxFrames = 64;
  static constexpr size_t kMaxData = 256 << 10;

  class Gather;

  void InitiateCalls();
  int InitiateCall(RpcWorkArea* wa);
  ssize_t WriteSome();
  void Advance(size_t bytes);
  void FrameWritten(RpcWorkArea* wa);
  void WatchForRoom(bool watch);

  RpcConnection& conn_;
  CallQueue xmitQ_;
  size_t queuedData_ = 0;
  bool writeNotifyEnabled_ = false;  // The socket is full.
  bool doVmSplice_ = false;
  SplicePipe pipe_;
};

}  // namespace vekt::fs
