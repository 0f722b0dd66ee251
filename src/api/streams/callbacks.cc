#include "api/streams/callbacks.h"

#include <cstdlib>
#include <vector>

#include "stream/topics/topic_feed.h"

namespace vekt::fs::streams_api {

void CallWithHandles(streams_rebalance_cb cb, RunnelTopicFeed* const* feeds, uint32_t n,
                     void* ctx) {
  if (cb == nullptr) return;
  // The callback may keep nothing of the array.
  std::vector<streams_topic_partition_t> handles(n);
  for (uint32_t i = 0; i < n; ++i) handles[i] = feeds[i]->Handle();
  cb(handles.data(), n, ctx);
}

void ListenerCommitCallbackC::OnCommitCompletion(JNIEnv_*, int error, bool allowCb) {
  if (cb_ == nullptr || !allowCb) return;
  std::vector<streams_topic_partition_t> handles(numFeeds());
  for (uint32_t i = 0; i < numFeeds(); ++i) handles[i] = feeds()[i]->Handle();
  // Valid during the call only, as the caller is told.
  cb_(numFeeds() != 0 ? handles.data() : nullptr, const_cast<int64_t*>(offsets()), numFeeds(),
      error, ctx_);
}

void ListenerCommitCallbackC::CleanUp(JNIEnv_*, bool) {
  // Nothing of ours attaches metadata: one that did could not be given back here.
  if (metadatas() != nullptr) std::abort();
  ReleaseFeedsAndOffsets();
}

void ListenerRebalanceCallbackC::DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed** feeds,
                                                           uint32_t n) {
  CallWithHandles(assignCb_, feeds, n, ctx_);
}

void ListenerRebalanceCallbackC::DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed** feeds,
                                                           uint32_t n) {
  CallWithHandles(revokeCb_, feeds, n, ctx_);
}

}  // namespace vekt::fs::streams_api
