#include "api/streams/callbacks.h"

#include <vector>

#include "stream/topics/topic_feed.h"

namespace vekt::fs::streams_api {

void CallWithHandles(streams_rebalance_cb cb, RunnelTopicFeed* const* feeds, uint32_t n,
                     void* ctx) {
  if (cb == nullptr) return;
  // A handle is the partition seen as a RunnelMagic; the callback may keep nothing of the array.
  std::vector<streams_topic_partition_t> handles(n);
  for (uint32_t i = 0; i < n; ++i) handles[i] = static_cast<RunnelMagic*>(feeds[i]);
  cb(handles.data(), n, ctx);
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
