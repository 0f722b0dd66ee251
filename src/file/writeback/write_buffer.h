// What the write queue carries: file data, table rows, stream records or a piece of work.
#pragma once

#include <cstdint>

#include "base/callback.h"
#include "base/intrusive_list.h"
#include "cluster/settings/java_vm.h"
#include "vekt/export.h"

namespace vekt::fs {

using CallbackFuncWithEnv = void(JNIEnv_* env, void* arg, int err);

class WriteQueue;

// Its producer's until it is queued, then one flusher thread's, which ends it with Free.
class VEKT_EXPORT WriteBuffer {
 public:
  // With `cb` set the flusher uses FlushWriteAsync, and calls `cb` with the outcome before Free.
  struct FlushWriteWA {
    CallbackFunc* cb = nullptr;
    void* cbarg = nullptr;
    WriteQueue* takenBy = nullptr;  // Set by the queue.
  };

  // Sends the buffer and waits. `*env` belongs to the flusher thread and is null until some buffer
  // stores GetJniEnv() there.
  virtual int FlushWrite(JNIEnv_** env) = 0;
  virtual void FlushWriteAsync(JNIEnv_** env, CallbackFunc* cb, void* arg) {
    cb(arg, FlushWrite(env));
  }
  virtual void Free(JNIEnv_* env) = 0;
  // Where its bytes go, such as the container that stores them, so that the queue can send the
  // buffers of different destinations side by side. 0 names none: the buffer is then taken in
  // the order queued, after every buffer queued before it and before every one queued after it.
  virtual uint64_t Destination() const { return 0; }

  FlushWriteWA flushWriteWA;

 protected:
  virtual ~WriteBuffer() = default;

 private:
  friend class WriteQueue;

  ListLink<WriteBuffer> nextbuf_;
  uint64_t destination_ = 0;  // Destination() when queued.
};

}  // namespace vekt::fs
