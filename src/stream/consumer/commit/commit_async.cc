// Asynchronous commits: the request queued with its partitions' references, and carried out on a
// queue flusher as a synchronous commit that then completes its callback.
#include <cstdint>
#include <utility>
#include <vector>

#include "file/writeback/write_queue.h"
#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/consumer_queue.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "trace/trace.h"

namespace vekt::fs {

thread_local const ListenerImpl* ListenerImpl::tCountedCommitOf = nullptr;

// One queued commit. Each non-null slot holds a reference on its buffer until the commit takes
// it over. The metadata array is the caller's and outlives the callback's completion.
struct ListenerImpl::AsyncCommitWI {
  AsyncReqBuffer* handle = nullptr;  // set under listenerMtx_ before the flusher can look
  ListenerImpl* listener = nullptr;
  std::vector<FeedBuffer*> slots;
  std::vector<int64_t> offsets;
  std::vector<CommitUnder> under;  // each slot's assignment when the commit was asked for
  const StringRef* metadatas = nullptr;
  ListenerCommitCallback* callback = nullptr;
  bool finalCommit = false;
  bool commit = true;  // false: the leave alone
  bool leave = false;  // the closed member's leave follows the commit
};

void ListenerImpl::QueueAsyncCommit(FeedBuffer** slots, const int64_t* offsets,
                                    const StringRef* metadatas, uint32_t numFeeds,
                                    ListenerCommitCallback* callback, bool finalCommit) {
  auto* wi = new AsyncCommitWI();
  wi->listener = this;
  wi->slots.assign(slots, slots + numFeeds);
  wi->under.resize(numFeeds);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    if (slots[i] != nullptr) {
      // Its place among the partition's puts is taken now, when the commit begins: a commit
      // begun after it waits for its put, whichever flusher carries it and when.
      const uint64_t ticket = slots[i]->snapshotFeed_ ? 0 : ++slots[i]->commitOrder_->started;
      wi->under[i] = {slots[i]->assignSeqNum(), TopicUniq(slots[i]->parentTopic_), ticket};
    }
    slots[i] = nullptr;  // the references pass to it
  }
  wi->offsets.assign(offsets, offsets + numFeeds);
  wi->metadatas = metadatas;
  wi->callback = callback;
  wi->finalCommit = finalCommit;
  ++outstandingAsyncCommits_;
  if (finalCommit) {
    // Queued by the close, with the leave that must follow it.
    finalCommitWI_ = wi;
    return;
  }
  wi->handle = ConsumerWriteQueue().ScheduleAsyncRequest(&ListenerImpl::processAsynRequest, wi);
}

void ListenerImpl::QueueFinalCommitAndLeave() {
  AsyncCommitWI* wi = std::exchange(finalCommitWI_, nullptr);
  if (wi == nullptr) {
    wi = new AsyncCommitWI();
    wi->listener = this;
    wi->commit = false;
    ++outstandingAsyncCommits_;
  }
  wi->leave = true;
  wi->handle = ConsumerWriteQueue().ScheduleAsyncRequest(&ListenerImpl::processAsynRequest, wi);
}

void ListenerImpl::processAsynRequest(JNIEnv_* env, void* arg, int) {
  auto* wi = static_cast<AsyncCommitWI*>(arg);
  wi->listener->ProcessAsynCommitRequests(env, wi);
  // The consumer may be gone by now; the request buffer is the queue's.
  wi->handle->Free(env);
  delete wi;
}

void ListenerImpl::ProcessAsynCommitRequests(JNIEnv_* env, AsyncCommitWI* wi) {
  if (wi->commit) CarryOutAsyncCommit(env, wi);
  if (wi->leave) RunLeave(env);
  // Counted down last: close and the deletion wait for this, callback included.
  // Every step down is told: a close inside a counted commit's callback waits for 1.
  const std::lock_guard lock(listenerMtx_);
  if (--outstandingAsyncCommits_ == 0) ++commitsEnded_;
  commitCV_.notify_all();
}

void ListenerImpl::CarryOutAsyncCommit(JNIEnv_* env, AsyncCommitWI* wi) {
  std::unique_lock lock(listenerMtx_);
  const auto numFeeds = static_cast<uint32_t>(wi->slots.size());
  ListenerCommitCallback* callback = wi->callback;
  // The callback's partitions are copied while the slots still hold their buffers: once the
  // commit has dropped those references, a partition unsubscribed meanwhile is freed with its
  // identity.
  RunnelTopicFeed** feedCopies = nullptr;
  int64_t* offsetCopies = nullptr;
  uint32_t numCopies = 0;
  if (callback != nullptr && !callback->feedsSet() && numFeeds != 0) {
    feedCopies = new RunnelTopicFeed*[numFeeds];
    offsetCopies = new int64_t[numFeeds];
    for (uint32_t i = 0; i < numFeeds; ++i) {
      if (wi->slots[i] == nullptr) continue;
      feedCopies[numCopies] = CopyFeedIdentity(*wi->slots[i]->feedInfo_);
      offsetCopies[numCopies++] = wi->offsets[i];
    }
  }
  // The close queues its final commit before it drops the partitions; it alone is admitted once
  // the consumer is closed.
  if (wi->finalCommit) allowFinalCommit_ = true;
  const int err = Commit(wi->slots.data(), wi->offsets.data(), wi->metadatas, numFeeds, lock, true,
                         nullptr, false, wi->under.data());
  const bool allowCb = wi->finalCommit || !closed_;
  lock.unlock();
  if (wi->finalCommit && err != 0) {
    VEKT_TRACE(StreamsListener, Err, "Final commit of ListenerImpl %p failed, err:%lld",
               static_cast<void*>(this), static_cast<long long>(err));
  }
  if (callback != nullptr) {
    if (!callback->feedsSet()) {
      callback->SetCommitCallbackFeedsAndOffsets(feedCopies, offsetCopies, wi->metadatas,
                                                 numCopies);
    }
    const ListenerImpl* outer = std::exchange(tCountedCommitOf, this);
    CompleteCommitCallback(env, callback, err, allowCb);
    tCountedCommitOf = outer;
  }
}

}  // namespace vekt::fs
