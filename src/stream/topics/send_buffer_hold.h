// What a partition handle needs of the producer's send buffer that it caches: a shared count and
// a close for whoever drops the last reference. The producer's buffers implement it.
#pragma once

#include <atomic>
#include <cstdint>

struct JNIEnv_;

namespace vekt::fs {

class RunnelSendBuffer {
 public:
  // Flushes, waits for the flushers, returns the buffer's memory and deletes the buffer. `env` may
  // be null.
  virtual void Close(JNIEnv_* env) = 0;

  // Takes one reference away; the holder of the last one closes the buffer.
  void Release(JNIEnv_* env) {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) Close(env);
  }

  std::atomic<int32_t> refCount_{0};  // one per holder of a pointer to the buffer
  std::atomic<bool> topicDeleted_{false};

 protected:
  virtual ~RunnelSendBuffer() = default;
};

}  // namespace vekt::fs
