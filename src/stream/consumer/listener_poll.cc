// Poll and the calls around it: the has-data list that the fetchers fill and poll drains, the
// report of queued partition errors, wakeup's effect on a waiting poll, pause and resume.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "cluster/settings/java_vm.h"
#include "dispatch/brief_watch.h"
#include "dispatch/watch_guard.h"
#include "format/document/doc_value.h"
#include "proto/dbserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_identity.h"
#include "stream/consumer/fetch/fetch_reply_watch.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kLongestPollWaitMs = 100000;

// Whether a polling thread watches for rows before it sleeps; each thread keeps its own.
thread_local WatchGuard tPollGuard(kConsumerWatchLimits, &WatchGuard::ThisThreadsLoadSigns);
constexpr int64_t kEndOfPartitionOffset = -1001;

// The producer of a row: its "p" when that is a string, else none.
StringValue ProducerOf(const DocValue* producer) {
  StringValue out;
  if (producer != nullptr && producer->GetType() == FIELD_TYPE_UTF8) producer->GetStringValue(out);
  return out;
}

}  // namespace

void ListenerImpl::AddFeedToHasDataList(FeedBuffer* feed) {
  if (!feed->subscribed_ || !feed->pollingEnabled_ || feed->hasData_) return;
  feed->hdnext_ = nullptr;
  feed->hdprev_ = hasDataTail_;
  if (hasDataTail_ != nullptr) {
    hasDataTail_->hdnext_ = feed;
  } else {
    hasDataHead_ = feed;
  }
  hasDataTail_ = feed;
  feed->hasData_ = true;
}

void ListenerImpl::RemoveFeedFromHasDataList(FeedBuffer* feed) {
  if (!feed->hasData_) return;
  if (feed->hdprev_ != nullptr) feed->hdprev_->hdnext_ = feed->hdnext_;
  if (feed->hdnext_ != nullptr) feed->hdnext_->hdprev_ = feed->hdprev_;
  if (hasDataHead_ == feed) hasDataHead_ = feed->hdnext_;
  if (hasDataTail_ == feed) hasDataTail_ = feed->hdprev_;
  feed->hdnext_ = feed->hdprev_ = nullptr;
  feed->hasData_ = false;
}

int32_t ListenerImpl::Poll(ListenerResultSet* resultSet, uint64_t timeoutMs) {
  const uint64_t startMs = timeoutMs != 0 ? MonotonicMillis() : 0;
  std::unique_lock lock(listenerMtx_);
  bool errorFeedsAdded = false;
  bool watchNext = false;
  for (;;) {
    if (CheckAndResetWakeup() != 0) return EINTR;
    if (closed_) {
      VEKT_TRACE(StreamsListener, Err, "Poll failed as ListenerImpl is marked for close");
      return EINVAL;
    }
    bool exceededMaxBufSize = false;
    if (!asyncSubscriptionCallbackEnabled_) {
      if (syncSubscrWorkRunInProgress_) {
        VEKT_TRACE(StreamsListener, Debug,
                   "Poll: skipping subscr work queue run as another poll thread is processing it");
        lock.unlock();
        lock.lock();
      } else {
        syncSubscrWorkRunInProgress_ = true;
        lock.unlock();
        int err = snapshotPerSubscrWorkQMap();
        if (err == 0) err = runSubscriptionWorkItems(GetJniEnv());
        lock.lock();
        syncSubscrWorkRunInProgress_ = false;
        listenerGrpCV_.notify_all();
        if (err != 0) return err;
      }
      if (CheckAndResetWakeup() != 0) return EINTR;
      if (closed_) {
        VEKT_TRACE(StreamsListener, Err, "Poll failed as ListenerImpl is marked for close");
        return EINVAL;
      }
      if (std::exchange(firstPollPending_, false) && timeoutMs == 0) {
        return StartMissingThreads();
      }
    } else if (std::exchange(firstPollPending_, false) && timeoutMs == 0) {
      waitForSubscribeCv_.wait(lock, [this] { return !subscribePending_ || closed_; });
      if (const int err = CheckAndResetWakeup()) return err;
      return StartMissingThreads();
    }
    // A partition whose fetcher has no thread would never bring a row: the poll says so, unless an
    // earlier round took something into the set, which goes out and leaves it to the next poll.
    if (const int err = StartMissingThreads()) {
      const bool took =
          errorFeedsAdded || resultSet->curBufOff() != 0 || resultSet->totalMsgCount() != 0;
      return took ? 0 : err;
    }
    if (!feedsWithError_.empty() && !errorFeedsAdded) {
      errorFeedsAdded = true;
      exceededMaxBufSize = ReportErrorFeeds(resultSet);
    }
    if (exceededMaxBufSize) return 0;
    PollLockHeld(resultSet);
    if (timeoutMs == 0) return 0;

    const uint64_t now = MonotonicMillis();
    const uint64_t maxWait = static_cast<uint64_t>(std::max(config().fetchMaxWaitMs(), 0));
    if (!resultSet->ShouldWaitForMoreRows(now >= startMs + maxWait)) return 0;
    if (now - startMs >= timeoutMs) {
      VEKT_TRACE(StreamsListener, Debug, "Poll took %lld ms, exceeded timeout %lld ms.",
                 static_cast<long long>(now - startMs), static_cast<long long>(timeoutMs));
      return 0;
    }
    const uint64_t timeToWait = std::min(timeoutMs - (now - startMs), kLongestPollWaitMs);
    // One signal is enough to look again: new rows, a wakeup or the close.
    bool waited = false;
    const auto signalled = [&] { return std::exchange(waited, true) || wakeup_ || closed_; };
    if (!asyncSubscriptionCallbackEnabled_ && nSubscrWorkItems_ != 0) {
      VEKT_TRACE(StreamsListener, Debug,
                 "Poll: found %d subscr work items, continuing in while instead of cond wait",
                 nSubscrWorkItems_);
      // Another poller runs them: this one waits for that run to end rather than spin.
      if (syncSubscrWorkRunInProgress_) {
        (void)WaitFor(listenerGrpCV_, lock, std::chrono::milliseconds(timeToWait), signalled);
      }
      continue;
    }
    if (std::exchange(watchNext, false) && WatchForSignal(lock)) continue;
    // Woken ahead of rows only while it would watch for them: else that wake is one more.
    const bool wakeAhead = tPollGuard.MayWatch();
    if (wakeAhead) ++pollsAsleep_;
    const bool woken =
        WaitFor(listenerFetchDataCv_, lock, std::chrono::milliseconds(timeToWait), signalled);
    if (wakeAhead) --pollsAsleep_;
    // Woken for rows that this look may still not find (a fetch under way, or rows on their way):
    // the next wait watches first.
    watchNext = woken;
    if (CheckAndResetWakeup() != 0) return EINTR;
  }
}

int ListenerImpl::StartMissingThreads() {
  // A closing handle joins its threads without the lock: none may start meanwhile.
  if (closed_ || handleClosed_) return 0;
  const int background = backgroundThreadsMissing_ ? StartBackgroundThreadsLockHeld() : 0;
  const int fetchers = StartMissingFetcherThreads();
  return background != 0 ? background : fetchers;
}

bool ListenerImpl::WatchForSignal(std::unique_lock<std::mutex>& lock) {
  WatchGuard& guard = tPollGuard;
  if (!guard.ShouldWatch()) return false;
  const uint64_t seen = pollSignals_.load(std::memory_order_relaxed);
  lock.unlock();
  const bool caught =
      WatchBriefly([&] { return pollSignals_.load(std::memory_order_acquire) != seen; });
  lock.lock();
  guard.Watched(caught);
  // Rows added while the mutex was free may have signalled before this thread could wait for
  // the signal: the caller looks again, caught or not, before it sleeps.
  return true;
}

void ListenerImpl::WakePollsAhead(void* self) {
  auto* listener = static_cast<ListenerImpl*>(self);
  if (listener->pollsAsleep_.load(std::memory_order_relaxed) != 0) listener->SignalPolls();
}

bool ListenerImpl::ReportErrorFeeds(ListenerResultSet* resultSet) {
  size_t reported = 0;
  bool full = false;
  for (auto& [topicFeed, error] : feedsWithError_) {
    ListenerResultSetFeed* resultFeed = resultSet->LookupOrCreateFeed(topicFeed.get(), nullptr);
    if (error != -1) {
      resultFeed->set_error(error);
    } else {
      bool exceeded = false;
      // A set that refuses the record still takes the identity: the record is dropped.
      (void)resultSet->AddMessage(resultFeed, BinaryValue{}, BinaryValue{}, StringValue{},
                                  kEndOfPartitionOffset, 0, 1, nullptr, 0, 0, &exceeded);
    }
    resultSet->AddFreedTopicFeed(topicFeed.release());
    ++reported;
    if (resultSet->HasExceededFetchMaxMsgs()) {
      full = true;
      break;
    }
  }
  feedsWithError_.erase(feedsWithError_.begin(),
                        feedsWithError_.begin() + static_cast<std::ptrdiff_t>(reported));
  return full;
}

void ListenerImpl::PollLockHeld(ListenerResultSet* resultSet) {
  VEKT_TRACE(StreamsListener, Debug, " -- Enter ListenerImpl PollLockHeld -- ");
  FeedBuffer* const curHead = hasDataHead_;
  FeedBuffer* const curTail = hasDataTail_;
  if (curHead == nullptr || curTail == nullptr) return;
  bool exceededMaxBufSize = false;
  bool partialRowAdded = false;
  int64_t totalBufferMemFreed = 0;
  if (resultSet->HasExceededFetchMaxMsgs()) return;
  for (FeedBuffer* feed = curHead; feed != nullptr;) {
    FeedBuffer* const nextFeed = feed->hdnext_;
    const RunnelTopicFeed& info = *feed->feedInfo_;
    ListenerResultSetFeed* resultFeed = resultSet->LookupOrCreateFeed(feed->feedInfo_, feed);
    Scanner* scanner = feed->scanner_;
    bool drained = false;
    if (feed->error_ != 0) {
      resultFeed->set_error(std::abs(feed->error_));
    } else if (scanner == nullptr) {
      // Nothing to read until a seek or a resume opens a scanner.
      RemoveFeedFromHasDataList(feed);
    } else {
      for (;;) {
        ScannedRow* row = nullptr;
        int32_t memFreed = 0;
        ScanBatch* usedUp = nullptr;
        const int err = scanner->GetRowFromBuffer(&row, &memFreed, &usedUp);
        totalBufferMemFreed += memFreed;
        freedBuffers_.Add(usedUp);
        if (err != 0) {
          resultFeed->set_error(std::abs(err));
          break;
        }
        if (row == nullptr) {
          drained = true;
          break;
        }
        if (row->err != 0 && row->stream.numMsgs == 0) {
          // A row the decoder refused: its messages stay undelivered and the partition says why.
          resultFeed->set_error(std::abs(row->err));
          scanner->Advance();
          break;
        }
        const int addErr =
            AddScannedRow(resultSet, resultFeed, feed, row, &exceededMaxBufSize, &partialRowAdded);
        if (addErr == 0) {
          scanner->Advance();
          if (feed->error_ != 0) {
            resultFeed->set_error(std::abs(feed->error_));
            break;
          }
          continue;
        }
        VEKT_TRACE(StreamsListener, Debug,
                   "StreamName:[%s] TopicName:[%s] TopicFeedId %d hit %d error",
                   Printable(info.streamName().view()), Printable(info.topicName().view()),
                   info.topicFeedID(), addErr);
        if (addErr == ENOSPC) {
          drained = true;
        } else {
          resultFeed->set_error(std::abs(addErr));
        }
        break;
      }
    }
    if (drained && !partialRowAdded) {
      RemoveFeedFromHasDataList(feed);
      bool needsRefill = true;
      bool moreRows = true;
      {
        // Only tried, never waited for: a fetch or a repair's scan holds it across its call, and
        // is then as good as more rows to come.
        std::unique_lock fetching(*scanner->fetchMutex(), std::try_to_lock);
        if (fetching.owns_lock()) {
          needsRefill = scanner->NeedsRefill();
          moreRows = scanner->HasMoreRows();
          if (!moreRows) {
            if (config().negativeOffsetOnEof()) MaybeQueueEndOfPartitionFetchLocked(feed);
            VEKT_TRACE(StreamsListener, Debug, "StartKey and lastreadoffset %s-%llx",
                       Printable(scanner->scanReq().startkey()),
                       static_cast<unsigned long long>(feed->lastReadOff_));
          }
        }
      }
      if (needsRefill) {
        if (MessageFetcher* fetcher = FetcherOf(feed)) fetcher->AddToActiveFeeds(feed);
      }
      if (moreRows) {
        AddFeedToHasDataList(feed);
        pollWaitsOnAFetch_ = true;
      } else {
        VEKT_TRACE(StreamsListener, Debug,
                   "No data for Feed Stream: [%s] Topic: [%s] feedid %d to binding %p",
                   Printable(info.streamName().view()), Printable(info.topicName().view()),
                   info.topicFeedID(),
                   static_cast<void*>(feed->bindings_ != nullptr && feed->numBindings_ > 0
                                          ? feed->bindings_[0]
                                          : nullptr));
      }
    }
    if (feed == curTail || exceededMaxBufSize || nextFeed == nullptr ||
        resultSet->HasExceededFetchMaxMsgs()) {
      break;
    }
    partialRowAdded = false;
    feed = nextFeed;
  }
  if (totalBufferMemFreed != 0) {
    ReleaseBufferMemClaim(static_cast<int32_t>(std::min<int64_t>(totalBufferMemFreed, INT32_MAX)),
                          false);
  }
}

int ListenerImpl::AddScannedRow(ListenerResultSet* resultSet, ListenerResultSetFeed* resultFeed,
                                FeedBuffer* feed, ScannedRow* srow, bool* exceededMaxBufSizep,
                                bool* partialRowAddedp) {
  *partialRowAddedp = false;
  const MessageRowFields& row = srow->stream;
  const StringValue producer = ProducerOf(row.producerJson);
  const bool json = config().cdcOpenFormatType() != 1 && feed->parentTopic_ != nullptr &&
                    feed->parentTopic_->cdcVersion() > 0;
  for (int idx = srow->idx; idx < row.numMsgs; ++idx) {
    const int64_t delta = row.msgOffsetDeltas != nullptr ? row.msgOffsetDeltas[idx] : 0;
    const int64_t seq = row.seq + idx + delta;
    VEKT_TRACE(StreamsListener, Debug, "%s", json ? "use json decoding" : "use non-json decoding");
    // Re-fetched rows start before what was delivered.
    if (seq < feed->startOff_ || (feed->lastReadOff_ != -1 && seq <= feed->lastReadOff_)) continue;
    const int err = resultSet->AddMessage(
        resultFeed, row.keyBinaryValues[idx], row.valueBinaryValues[idx], producer, seq,
        row.msgTimestamps != nullptr ? row.msgTimestamps[idx] : 0, row.timestampType,
        row.headersArray != nullptr ? &row.headersArray[idx] : nullptr, row.seq, row.enclRowNumMsgs,
        exceededMaxBufSizep);
    if (err != 0) {
      srow->idx = idx;  // the next poll resumes here
      *partialRowAddedp = true;
      return err;
    }
    feed->lastReadOffTS_ = row.timestamp;
    feed->lastReadOff_ = seq;
  }
  return 0;
}

int ListenerImpl::Pause(RunnelTopicFeed* const* feeds, uint32_t numFeeds) {
  const std::lock_guard lock(listenerMtx_);
  DisablePolling(std::vector<RunnelTopicFeed*>(feeds, feeds + numFeeds), EPC_PAUSE);
  return 0;
}

int ListenerImpl::Resume(RunnelTopicFeed* const* feeds, uint32_t numFeeds) {
  const std::lock_guard lock(listenerMtx_);
  EnablePolling(std::vector<RunnelTopicFeed*>(feeds, feeds + numFeeds), EPC_RESUME);
  return 0;
}

int ListenerImpl::Paused(JNIEnv_*, std::vector<RunnelTopicFeed*>* pausedFeeds) {
  const std::scoped_lock locks(subscriptionMtx_, listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Paused failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  for (const auto& [feed, buffer] : subscrToFeedBufferMap_) {
    if (!buffer->paused_) continue;
    pausedFeeds->push_back(CopyFeedIdentity(*feed));
  }
  return 0;
}

}  // namespace vekt::fs
