#pragma once

#include <sys/uio.h>

#include "base/callback.h"

namespace vekt::fs {

class RpcBinding;
class RpcCallContext;
struct RpcWorkArea;

// The part of a binding that reads the bulk data after a request or a reply. Any thread may use it.
class DataReceiver {
 public:
  // The bytes that the buffers given to GetData must hold.
  static int GetGetdataLen(const RpcCallContext* ctx);

  // Reads the data straight into `iov`, and may shorten the entry in which it ends. `done` gets 0,
  // EPROTO if the buffers are too small, or the error that ended the connection or the wait.
  //
  // A request's context stays the caller's if the read succeeds. In every other case the context is
  // gone when `done` runs: the caller neither replies nor rejects.
  void GetData(RpcCallContext* ctx, int iovlen, iovec* iov, CallbackFunc* done, void* arg,
               RpcWorkArea* wa);

  // The same, except that data which the peer offers by RDMA is pulled from `remoteIov`.
  void GetData(RpcCallContext* ctx, int iovlen, iovec* iov, int remoteIovLen, iovec* remoteIov,
               CallbackFunc* done, void* arg, RpcWorkArea* wa);

  // Frees a context and discards its unread data.
  void ConsumeStaleOrFreeContext(RpcCallContext* ctx);

  // RPC thread. Ends a read.
  static void FinishDataRead(RpcWorkArea* wa, int err);

 private:
  RpcBinding& self();
  void GetDataStart(RpcWorkArea* wa);
};

}  // namespace vekt::fs
