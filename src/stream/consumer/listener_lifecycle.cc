// The consumer of a handle: its creation with its client id and background threads, the close
// with its final commit and a member's leave after it, and the deletion that waits for the last
// result set of its polls; and the consumer as its partition buffers and result sets see it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "client/vek_client.h"
#include "cluster/identity/id_names.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/java_vm.h"
#include "file/writeback/write_queue.h"
#include "proto/security.pb.h"
#include "stream/client/stream_clusters.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/consumer_queue.h"
#include "stream/consumer/decode/cdc_decoder.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The consumers not yet deleted, for a wait on their deferred deletion.
struct LiveCount {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// A thread body attached to the process's Java machine, when there is one, for its whole run.
std::function<void()> AttachedToJava(std::function<void(JNIEnv_*)> body) {
  return [body = std::move(body)] {
    body(GetJniEnv());
    DetachThread();
  };
}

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
  // The poll's record of the partition is found by this identity, and names its stream.
  feed->Normalize();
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

ListenerImpl* ListenerImpl::GetListener(const RunnelConfig* config, JNIEnv_* env,
                                        _jobject* consumerObj, _jobject* userInfo,
                                        const CredentialsMsg* userCreds,
                                        ListenerCommitCallback* autoCommitCb) {
  int err = 0;
  auto* listener = new ListenerImpl(config, &err, env, userInfo, userCreds);
  listener->javaObj_ = consumerObj;
  listener->autoCommitCb_ = autoCommitCb;
  if (stream_clusters::GetDefaultVekClient() == nullptr || err != 0) {
    listener->Close(env, INT64_MAX);  // deleted like any closed consumer
    return nullptr;
  }
  listener->StartThreads();
  return listener;
}

void ListenerImpl::SetUpClientId() {
  VekClient* vek = stream_clusters::GetDefaultVekClient();
  if (vek == nullptr) {
    if (config().clientId().empty()) VEKT_TRACE(StreamsListener, Err, "invalid vek client");
  } else if (config().clientId().empty()) {
    CredentialsMsg creds;
    int err = 0;
    {
      const ClientUserScope user(*this);
      err = vek->AddCredentials(&creds);
    }
    if (err != 0) {
      VEKT_TRACE(StreamsListener, Err, "get creds failed, err:%lld", static_cast<long long>(err));
    } else {
      mutableConfig().SetClientId(StringRef(apiCommonGetUserName(creds.uid())));
    }
  }
  VEKT_TRACE(StreamsListener, Debug, "Set the listener id to %s", Printable(listenerId_));
  VEKT_TRACE(StreamsListener, Debug, "(client id %s) starting", Printable(config().clientId()));
  VEKT_TRACE(StreamsListener, Debug, "start consumer with CDCOpenFormatType %lld",
             static_cast<long long>(config().cdcOpenFormatType()));
}

void ListenerImpl::StartThreads() {
  const std::lock_guard lock(listenerMtx_);
  (void)StartBackgroundThreadsLockHeld();
}

int ListenerImpl::StartBackgroundThreadsLockHeld() {
  const struct {
    Thread& thread;
    bool wanted;
    const char* name;
    const char* failure;
    std::function<void()> body;
  } kThreads[] = {
      {autoCommitter_, config().autoCommitEnabled(), "ConsAutoCommit",
       "Could not start auto committer thread, err:", [this] { AutoCommitThreadImpl(); }},
      {refreshMeta_, true, "ConsMetaRefresh", "Could not start metadata refresher thread, err:",
       AttachedToJava([this](JNIEnv_* env) { RunMetadataRefresher(env); })},
      {heartbeater_, isGroupMember(), "ConsHeartbeat",
       "Could not start heartbeat thread, err:", [this] { RunHeartbeats(); }},
      {unknownTopicRefresher_, true, "ConsUnknTopics",
       "Could not start unknownTopicRefresher, err:",
       AttachedToJava([this](JNIEnv_* env) { RunUnknownTopicRefresher(env); })},
  };
  int first = 0;
  backgroundThreadsMissing_ = false;
  for (const auto& t : kThreads) {
    if (!t.wanted || t.thread.joinable()) continue;
    if (const int err = t.thread.Start(t.name, t.body)) {
      VEKT_TRACE(StreamsListener, Err, "%s%lld", t.failure, static_cast<long long>(err));
      backgroundThreadsMissing_ = true;
      if (first == 0) first = err;
    }
  }
  return first;
}

void ListenerImpl::EndBackgroundWork() {
  {
    const std::lock_guard lock(listenerMtx_);
    stopAutoCommit_ = true;
    ++wakeups_;
    genericCV_.notify_all();
    commitCV_.notify_all();
  }
  // Each loop ends on `closed_`, which is set.
  autoCommitter_.Join();
  refreshMeta_.Join();
  heartbeater_.Join();
  unknownTopicRefresher_.Join();
  JNIEnv_* env = GetJniEnv();
  {
    std::unique_lock lock(listenerMtx_);
    commitCV_.wait(lock, [this] { return outstandingAsyncCommits_ == 0; });
  }
  if (autoCommitCb_ != nullptr) {
    autoCommitCb_->CleanUp(env, true);
    delete autoCommitCb_;
    autoCommitCb_ = nullptr;
  }
}

void ListenerImpl::Close(JNIEnv_* env, int64_t timeoutMs) {
  bool finalCommit = false;
  {
    const std::lock_guard lock(listenerMtx_);
    InvalidateMagic();
    if (handleClosed_) return;
    handleClosed_ = true;
    stopAutoCommit_ = true;
    finalCommit = config().autoCommitEnabled() && !closed_;
    // A member leaves only once its final commit has ended.
    leaveHeld_ = isGroupMember();
    commitCV_.notify_all();
  }
  // Its last cycle ends before the final commit, which reports to the same callback.
  autoCommitter_.Join();
  const uint64_t start = MonotonicMillis();
  if (finalCommit) {
    // Positions are gathered before the subscriptions go, which takes the partitions out of the
    // subscription map. A group's is queued after them, to be waited for within the time-out
    // below, and is the one commit admitted after close; it is not tried again.
    const int err = isGroupMember() ? CommitAllToServer(env, false, autoCommitCb_, true)
                                    : CommitAll(env, true, autoCommitCb_);
    if (err != 0) {
      VEKT_TRACE(StreamsListener, Err, "Final commit of ListenerImpl %p failed, err:%lld",
                 static_cast<void*>(this), static_cast<long long>(err));
    }
  }
  Close(env);
  if (isGroupMember()) {
    const std::lock_guard lock(listenerMtx_);
    QueueFinalCommitAndLeave();
  }
  const uint64_t elapsed = MonotonicMillis() - start;
  const uint64_t limit = timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : 0;
  const uint64_t remaining = elapsed < limit ? limit - elapsed : 0;
  std::unique_lock lock(listenerMtx_);
  if (rebalanceCallback_ != nullptr) rebalanceCallback_->DecRefCount(env);
  rebalanceCallback_ = nullptr;
  if (joinCallback_ != nullptr) joinCallback_->DecRefCount(env);
  joinCallback_ = nullptr;
  const uint64_t now = MonotonicMillis();
  const uint64_t deadline = remaining > UINT64_MAX - now ? UINT64_MAX : now + remaining;
  // Closed from inside a commit's callback, that commit ends only after this returns.
  const int32_t own = tCountedCommitOf == this ? 1 : 0;
  (void)WaitUntil(commitCV_, lock, deadline, [&] { return outstandingAsyncCommits_ <= own; });
  deletePending_ = true;
  // A C caller may still hold records of its last poll: their destruction comes back here.
  if (nResultSets_ == 0) ScheduleDeletionLockHeld();
}

void ListenerImpl::RunLeave(JNIEnv_* env) {
  std::unique_lock lock(listenerMtx_);
  leaveHeld_ = false;
  if (asyncSubscriptionCallbackEnabled_) {
    for (auto& [name, queue] : perStreamSubscrWorkQMapSave_) queue->StartWaiting();
    return;
  }
  // Nothing polls a closed consumer: its waiting work runs here, after what a poll may still be
  // running. Only the unsubscriptions are sent; the rest is freed.
  listenerGrpCV_.wait(lock, [this] { return !syncSubscrWorkRunInProgress_; });
  syncSubscrWorkRunInProgress_ = true;
  wakeup_ = false;
  MoveWaitingWorkItemsLockHeld();
  lock.unlock();
  (void)runSubscriptionWorkItems(env);
}

void ListenerImpl::ResultSetReleased() {
  if (--nResultSets_ == 0 && deletePending_) ScheduleDeletionLockHeld();
}

void ListenerImpl::ScheduleDeletionLockHeld() {
  if (rbuf_ != nullptr) return;
  rbuf_ = ConsumerDeletionQueue().ScheduleAsyncRequest(&ListenerImpl::DeleteListenerImplCB, this);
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
