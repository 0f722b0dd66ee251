// The consumer as its partition buffers and result sets see it, and the end of a consumer handle:
// the deletion that waits for the last result set of its polls.
#include <condition_variable>
#include <mutex>

#include "cluster/identity/thread_user.h"
#include "file/writeback/write_queue.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/decode/cdc_decoder.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"

namespace vekt::fs {
namespace {

// The consumers not yet deleted, for a wait on their deferred deletion.
struct LiveCount {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

LiveCount& Live() {
  static LiveCount* const live = new LiveCount();
  return *live;
}

}  // namespace

void ListenerImpl::CountLive(int delta) {
  const std::lock_guard lock(Live().mutex);
  Live().count += delta;
  Live().changed.notify_all();
}

int ListenerImpl::LiveConsumers() {
  const std::lock_guard lock(Live().mutex);
  return Live().count;
}

void ListenerImpl::WaitForLiveConsumersAtMost(int n) {
  std::unique_lock lock(Live().mutex);
  Live().changed.wait(lock, [n] { return Live().count <= n; });
}

void ListenerImpl::SetThreadUserLocal(VekClient*) {
  // The consumer's user, for good: the thread acts for no one else.
  if (ClientUser().has_value()) {
    const UserInfo& user = *ClientUser();
    ThreadUser::Set(user.uid, user.gids, user.egid);
  }
}

void ListenerImpl::ReleaseBufferMemClaim(int32_t claim, bool updateSizeOnly) {
  memBudget_.Release(claim, updateSizeOnly);
}

void ListenerImpl::AddTopicFeedToFeedWithErrorList(RunnelTopicFeed* feed, int err) {
  feedsWithError_.emplace_back(std::unique_ptr<RunnelTopicFeed>(feed), err);
}

void ListenerImpl::AcquireTopic(ListenerTopicEntry* topic) { topic->AcquireTopic(); }

void ListenerImpl::ReleaseTopic(ListenerTopicEntry* topic) { topic->ReleaseTopic(); }

int64_t ListenerImpl::TopicUpdateSeqNum(ListenerTopicEntry* topic) { return topic->updateSeqNum(); }

int32_t ListenerImpl::TopicUniq(ListenerTopicEntry* topic) { return topic->topicUniq(); }

bool ListenerImpl::NeedCDCDecoder(ListenerTopicEntry* topic, CdcFeedView* view) {
  if (!vekt::fs::NeedCDCDecoder(topic->cdcVersion(), config().cdcOpenFormatType())) return false;
  view->streamName = topic->streamName();
  view->topicName = topic->topicName();
  return true;
}

void ListenerImpl::Close(JNIEnv_* env, int64_t timeoutMs) {
  (void)timeoutMs;  // no commit can be in flight yet
  {
    std::lock_guard lock(listenerMtx_);
    InvalidateMagic();
    if (handleClosed_) return;
    handleClosed_ = true;
  }
  Close(env);
  std::lock_guard lock(listenerMtx_);
  deletePending_ = true;
  // A C caller may still hold records of its last poll: their destruction comes back here.
  if (nResultSets_ == 0) ScheduleDeletionLockHeld();
}

void ListenerImpl::ResultSetReleased() {
  if (--nResultSets_ == 0 && deletePending_) ScheduleDeletionLockHeld();
}

void ListenerImpl::ScheduleDeletionLockHeld() {
  if (rbuf_ != nullptr) return;
  rbuf_ = g_WriteQueue().ScheduleAsyncRequest(&ListenerImpl::DeleteListenerImplCB, this);
}

void ListenerImpl::DeleteListenerImplCB(JNIEnv_* env, void* arg, int) {
  auto* listener = static_cast<ListenerImpl*>(arg);
  {
    // Waits for the one who queued the deletion to let go of the mutex.
    const std::lock_guard lock(listener->listenerMtx_);
    listener->rbuf_->Free(env);
    listener->rbuf_ = nullptr;
  }
  delete listener;
}

}  // namespace vekt::fs
