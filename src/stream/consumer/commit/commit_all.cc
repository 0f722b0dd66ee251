// Commits of every position: the application's, the auto-committer's every
// "auto.commit.interval.ms", and the final one at close.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "cluster/settings/java_vm.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// What a commit reports to its callback, gathered under the consumer mutex.
struct CallbackFeeds {
  std::vector<RunnelTopicFeed*> feeds;
  std::vector<int64_t> offsets;

  void Add(RunnelTopicFeed& feed, int64_t offset) {
    feeds.push_back(CopyFeedIdentity(feed));
    offsets.push_back(offset);
  }
  // Hands the copies to the callback, in arrays of its own (null when there are none).
  void InstallIn(ListenerCommitCallback* callback) {
    RunnelTopicFeed** feedArray = nullptr;
    int64_t* offsetArray = nullptr;
    if (!feeds.empty()) {
      feedArray = new RunnelTopicFeed*[feeds.size()];
      offsetArray = new int64_t[feeds.size()];
      for (size_t i = 0; i < feeds.size(); ++i) {
        feedArray[i] = feeds[i];
        offsetArray[i] = offsets[i];
      }
    }
    callback->SetCommitCallbackFeedsAndOffsets(feedArray, offsetArray, nullptr,
                                               static_cast<uint32_t>(feeds.size()));
    feeds.clear();
  }
  ~CallbackFeeds() {
    for (RunnelTopicFeed* feed : feeds) delete feed;
  }
};

}  // namespace

int ListenerImpl::CommitAll(JNIEnv_* env, bool sync, ListenerCommitCallback* callback) {
  if (!isGroupMember()) return CommitAllToMemory(env, callback);
  return CommitAllToServer(env, sync, callback);
}

int ListenerImpl::CommitAllToMemory(JNIEnv_* env, ListenerCommitCallback* callback) {
  CallbackFeeds reported;
  int err = 0;
  bool allowCb = false;
  {
    const std::lock_guard lock(listenerMtx_);
    const bool finalAdmission = allowFinalCommit_;
    if (closed_ && !finalAdmission) {
      VEKT_TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
      err = EINVAL;
    } else {
      for (const auto& [feed, buffer] : subscrToFeedBufferMap_) {
        // A partition that delivered nothing has no position of its own in memory.
        if (buffer->lastReadOff_ == -1 || buffer->lastReadOff_ + 1 == buffer->commitOff_) continue;
        buffer->setCommitOff(buffer->lastReadOff_ + 1);
        if (callback != nullptr) reported.Add(*buffer->feedInfo_, buffer->commitOff_);
      }
      allowFinalCommit_ = false;
    }
    allowCb = finalAdmission || !closed_;
  }
  if (callback != nullptr) {
    reported.InstallIn(callback);
    CompleteCommitCallback(env, callback, err, allowCb);
  }
  return err;
}

int ListenerImpl::CommitAllToServer(JNIEnv_* env, bool sync, ListenerCommitCallback* callback,
                                    bool finalCommit) {
  CallbackFeeds reported;
  int err = 0;
  bool allowCb = false;
  {
    std::unique_lock lock(listenerMtx_);
    const bool finalAdmission = allowFinalCommit_;
    if (closed_ && !finalAdmission) {
      VEKT_TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
      err = EINVAL;
    } else {
      std::vector<FeedBuffer*> slots;
      std::vector<int64_t> offsets;
      for (const auto& [feed, buffer] : subscrToFeedBufferMap_) {
        // Committed up to its last delivered message, as far as this member knows: nothing is
        // sent, so an idle member writes nothing. A cursor that a newer holder of the partition
        // has moved since is left as that holder wrote it; this member hears of the move with
        // the group's next assignment, not from here.
        if (buffer->lastReadOff_ + 1 == buffer->commitOff_ || buffer->snapshotFeed_) continue;
        int64_t offset = buffer->lastReadOff_ + 1;
        if (buffer->lastReadOff_ == -1) {
          // Nothing delivered: the start, once it is known and not the committed offset.
          if (!buffer->startOffsetValid_ || buffer->startOff_ == buffer->commitOff_) continue;
          offset = buffer->startOff_;
        }
        buffer->IncRefCount();
        slots.push_back(buffer);
        offsets.push_back(offset);
        if (callback != nullptr && sync) reported.Add(*buffer->feedInfo_, offset);
      }
      err = Commit(slots.data(), offsets.data(), nullptr, static_cast<uint32_t>(slots.size()), lock,
                   sync, callback, finalCommit);
      allowCb = finalAdmission || !closed_;
    }
  }
  // A queued commit's callback travels with it; a refused one is completed here.
  if (callback != nullptr && (sync || err != 0)) {
    reported.InstallIn(callback);
    CompleteCommitCallback(env, callback, err, sync && allowCb);
  }
  return err;
}

void ListenerImpl::AutoCommitThreadImpl() {
  // Read once; a zero or negative interval would commit without pause.
  const int64_t interval = std::max<int64_t>(config().autoCommitIntervalMS(), 1);
  JNIEnv_* env = GetJniEnv();
  std::unique_lock lock(listenerMtx_);
  while (!closed_ && !stopAutoCommit_) {
    // A commit that ends meanwhile starts the next cycle early.
    const uint64_t ended = commitsEnded_;
    (void)WaitFor(commitCV_, lock, std::chrono::milliseconds(interval),
                  [&] { return closed_ || stopAutoCommit_ || commitsEnded_ != ended; });
    if (closed_ || stopAutoCommit_) break;
    ++outstandingAsyncCommits_;
    lock.unlock();
    tCountedCommitOf = this;
    (void)CommitAll(env, true, autoCommitCb_);  // the next cycle tries again
    tCountedCommitOf = nullptr;
    lock.lock();
    if (--outstandingAsyncCommits_ == 0) {
      ++commitsEnded_;
      commitCV_.notify_all();
    }
  }
  lock.unlock();
  DetachThread();
}

}  // namespace vekt::fs
