// The application's rebalance callback: told which partitions a consumer was given and which it
// gave up. The C and Java faces derive from it. Reference counted with atomics: a consumer that
// installs one holds one reference, and the last release cleans it up with the releasing thread's
// Java environment and deletes it.
#pragma once

#include <atomic>
#include <cstdint>

struct JNIEnv_;

namespace vekt::fs {

class RunnelTopicFeed;

class RefCountedCallback {
 public:
  RefCountedCallback() = default;
  RefCountedCallback(const RefCountedCallback&) = delete;
  RefCountedCallback& operator=(const RefCountedCallback&) = delete;

  void IncRefCount() { refCount_.fetch_add(1); }
  void DecRefCount(JNIEnv_* env) {
    if (refCount_.fetch_sub(1) == 1) {
      CleanUp(env);
      delete this;
    }
  }
  int32_t refCount() const { return refCount_.load(); }

 protected:
  virtual ~RefCountedCallback() = default;
  // Drops what the callback holds in the Java machine; nothing for a C callback.
  virtual void CleanUp(JNIEnv_* env) = 0;

 private:
  std::atomic<int32_t> refCount_{0};
};

class ListenerRebalanceCallback : public RefCountedCallback {
 public:
  virtual void DoPartitionAssignCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t n) = 0;
  virtual void DoPartitionRevokeCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t n) = 0;
};

}  // namespace vekt::fs
