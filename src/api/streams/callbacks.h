// The consumer's callbacks in their C form: a plain function pointer of the caller's and its
// context, to which each event is passed on with the partitions as C handles. They run on the
// thread that completes the event and take no lock.
#pragma once

#include <cstdint>

#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "vekt/streams.h"

namespace vekt::fs::streams_api {

// The partitions a consumer gained or gave up. Either function may be null: that event is then
// ignored. Holds nothing to release; the consumer that keeps it deletes it with its last reference.
class ListenerRebalanceCallbackC final : public ListenerRebalanceCallback {
 public:
  ListenerRebalanceCallbackC(streams_rebalance_cb assignCb, streams_rebalance_cb revokeCb,
                             void* ctx)
      : assignCb_(assignCb), revokeCb_(revokeCb), ctx_(ctx) {}
  // For a callback no consumer took: a failed subscribe keeps no reference.
  ~ListenerRebalanceCallbackC() override = default;

  void DoPartitionAssignCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t n) override;
  void DoPartitionRevokeCallback(JNIEnv_* env, RunnelTopicFeed** feeds, uint32_t n) override;

 private:
  void CleanUp(JNIEnv_*) override {}

  const streams_rebalance_cb assignCb_;
  const streams_rebalance_cb revokeCb_;
  void* const ctx_;
};

// How a commit ended, told to the caller's function, which may be null: nothing is then told.
// Owns the partitions (each new) and offsets (new[] arrays) it is made with or that a commit
// installs, and gives them back at each clean-up; never carries metadata.
class ListenerCommitCallbackC final : public ListenerCommitCallback {
 public:
  ListenerCommitCallbackC(streams_commit_cb cb, void* ctx, RunnelTopicFeed** feeds,
                          const int64_t* offsets, uint32_t numFeeds, bool deleteMe)
      : ListenerCommitCallback(feeds, offsets, nullptr, numFeeds, deleteMe), cb_(cb), ctx_(ctx) {}
  ~ListenerCommitCallbackC() override { ReleaseFeedsAndOffsets(); }

  void OnCommitCompletion(JNIEnv_* env, int error, bool allowCb) override;
  void CleanUp(JNIEnv_* env, bool deleteMe) override;

 private:
  const streams_commit_cb cb_;
  void* const ctx_;
};

// Calls `cb` with the partitions as the handles that C callers hold.
void CallWithHandles(streams_rebalance_cb cb, RunnelTopicFeed* const* feeds, uint32_t n, void* ctx);

}  // namespace vekt::fs::streams_api
