// The consumer's side of its fetchers: the fetcher map, one thread per fetcher sending the main
// work item, helpers queued on the write queue within the memory budget, and the repair of
// partitions whose fetch failed.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "cluster/settings/java_vm.h"
#include "dispatch/brief_watch.h"
#include "file/writeback/write_queue.h"
#include "rpc/binding/binding.h"
#include "stream/client/stream_info.h"
#include "stream/consumer/consumer_queue.h"
#include "stream/consumer/fetch/fetch_reply_watch.h"
#include "stream/consumer/fetch/fetcher_map.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr auto kFetcherWait = std::chrono::milliseconds(10000);
constexpr int kPeerTextSize = 266;
// The helper calls that a fetcher thread sends itself between two notification requests: the
// helper that the notification's reply started, and its first reschedule.
constexpr int kHelperTurnsInHand = 2;

const char* PeerText(RpcBinding* binding, char (&text)[kPeerTextSize]) {
  text[0] = '\0';
  if (binding != nullptr && !binding->GetPeerSockAddr(text, sizeof text)) text[0] = '\0';
  return text;
}

// Waits until `cond` is signalled, `stop` holds, or `timeout` passes, whichever comes first. The
// callers look at their state again afterwards, so an early return costs one more round.
template <typename Stop>
void WaitForSignal(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds timeout, Stop stop) {
  bool waited = false;
  (void)WaitFor(cond, lock, timeout, [&] {
    if (std::exchange(waited, true)) return true;
    return stop();
  });
}

// The fetcher whose main item's reply this thread is applying, if any.
thread_local MessageFetcher* tApplyingRepliesOf = nullptr;

void FetcherMessageFetchCB(JNIEnv_*, void* arg, int) {
  auto* wi = static_cast<FetcherWorkItem*>(arg);
  MessageFetcher* fetcher = wi->fetcher_;
  auto* listener = static_cast<ListenerImpl*>(fetcher->listener());
  fetcher->FetchMessagesForWI(wi);
  const std::lock_guard lock(listener->listenerMtx());
  // Again while partitions remain to be fetched, else back to idle.
  (void)listener->CheckAndScheduleFetcherWI(wi, false);
}

}  // namespace

void FetcherWorkItemWaiter::MemGranted() {
  wi->memRsvd_ = BufferMemBudget::kReservation;
  if (wi->helper_) {
    // Returning a reservation from here must not grant again: the budget is in its grant loop.
    (void)listener->CheckAndScheduleFetcherWI(wi, true);
  } else {
    wi->memClaimCV_.notify_all();
  }
}

MessageFetcher* ListenerImpl::LookupAndCreate(RpcBinding* const* bindings, int numBindings,
                                              VekClient* vekclient) {
  const FetcherKey key{vekclient, bindings, numBindings};
  if (auto found = fetchers_.find(key); found != fetchers_.end()) return &found->second->fetcher;
  auto slot = std::make_unique<FetcherSlot>();
  FetcherSlot* created = slot.get();
  created->fetcher.Init(bindings, numBindings, vekclient, this);
  for (int i = 0; i < MessageFetcher::kMaxParallelRpcs; ++i) {
    created->waiters[i].listener = this;
    created->waiters[i].wi = created->fetcher.workItem(i);
  }
  fetchers_.emplace(key, std::move(slot));
  // After close no thread would ever be joined in time to matter: the fetcher stays idle.
  if (!closed_ && StartFetcherThread(*created) != 0) {
    ++fetchersWithoutThread_;
    // A poll asleep would otherwise wait out its time-out for rows that nothing fetches.
    SignalPolls();
  }
  return &created->fetcher;
}

int ListenerImpl::StartFetcherThread(FetcherSlot& slot) {
  const int err =
      slot.thread.Start("vekt-fetcher", [this, &slot] { FetcherThread(&slot.fetcher); });
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "MessageFetcher %p thread not started, error %d",
               static_cast<void*>(&slot.fetcher), err);
  }
  return err;
}

int ListenerImpl::StartMissingFetcherThreads() {
  // Once closed no thread is started, and the close joins the threads without the lock.
  if (closed_ || fetchersWithoutThread_ == 0) return 0;
  for (auto& [key, slot] : fetchers_) {
    if (slot->thread.joinable()) continue;
    if (const int err = StartFetcherThread(*slot)) return err;
    --fetchersWithoutThread_;
  }
  return 0;
}

MessageFetcher* ListenerImpl::FetcherOf(const FeedBuffer* buffer) const {
  const FetcherKey key{buffer->vekClnt_, buffer->bindings_, buffer->numBindings_};
  auto found = fetchers_.find(key);
  return found != fetchers_.end() ? &found->second->fetcher : nullptr;
}

FetcherWorkItemWaiter* ListenerImpl::WaiterOf(FetcherWorkItem* wi) {
  MessageFetcher* fetcher = wi->fetcher_;
  const FetcherKey key{fetcher->vekClient(), fetcher->bindings(), fetcher->numBindings()};
  FetcherSlot& slot = *fetchers_.at(key);
  return &slot.waiters[wi - fetcher->workItem(0)];
}

void ListenerImpl::FetcherThread(MessageFetcher* fetcher) {
  FetchData(fetcher);
  if (RpcBinding* first = fetcher->binding(); first != nullptr) {
    VEKT_TRACE(StreamsListener, Debug, "FetcherThread: thread for binding %p returning",
               static_cast<void*>(first));
  } else {
    VEKT_TRACE(StreamsListener, Debug, "FetcherThread: thread for null binding returning");
  }
  DetachThread();
}

void ListenerImpl::FetchData(MessageFetcher* fetcher) {
  std::unique_lock lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Debug, "FetchData failed as ListenerImpl is marked for close");
    return;
  }
  // The thread acts for the consumer's user from now on; it runs nothing for anyone else.
  SetThreadUserLocal(fetcher->vekClient());
  fetcher->notificationThreadStarted_ = true;
  FetchReplyWatch watch;
  const ReplyWatcher::Scope watching(watch);
  FetcherWorkItem* main = fetcher->mainWI();
  for (;;) {
    const uint64_t queued = fetcher->startOffsetQueued();
    lock.unlock();
    fetcher->FetchStartOffsets();
    lock.lock();
    if (closed_) {
      VEKT_TRACE(StreamsListener, Debug, "FetchData failed as ListenerImpl is marked for close");
      // The helpers out use the fetcher until they are back on its idle list.
      while (fetcher->IsHelperFetcherWorkItemInUse()) {
        (void)WaitFor(fetcher->helperwiCV_, lock, kFetcherWait,
                      [fetcher] { return !fetcher->IsHelperFetcherWorkItemInUse(); });
      }
      return;
    }
    if (!CheckAndScheduleFetcherWI(main, false)) continue;  // closed while it waited for memory
    bool skipMainWI = false;
    if (main->numFeeds_ != 0) {
      while (ScheduleHelper(fetcher)) {
      }
    } else {
      VEKT_TRACE(StreamsListener, Debug, "No feedbuffer to update for bindings %llu",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fetcher->bindings())));
      if (RpcBinding* first = fetcher->binding(); first != nullptr) {
        char peer[kPeerTextSize];
        VEKT_TRACE(StreamsListener, Debug,
                   "No feedbuffer to update for host IP %s with binding %llu",
                   PeerText(first, peer),
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(first)));
      }
      // Without inactive partitions the main item has nothing to wait for at the server. A
      // partition queued while the start offsets were looked up signalled no one: it goes first.
      if (!fetcher->HasInactiveFeeds() && !fetcher->IsHelperFetcherWorkItemInUse()) {
        main->ReleaseMem(false);
        if (fetcher->startOffsetQueued() == queued) {
          WaitForSignal(fetcher->activefeedCV_, lock, kFetcherWait, [this] { return closed_; });
        }
        skipMainWI = true;
      }
    }
    ScanBatch* freed = freedBuffers_.Take();
    lock.unlock();
    FreedBatches::Free(freed);
    if (!skipMainWI) {
      // The first helper that the reply starts is sent from here: the thread has it in hand,
      // where a flusher would first have to wake. So is the helper's first reschedule, which
      // fetches the partition again once its rows are in and learns whether it has gone quiet:
      // from a flusher that fetch would leave only as the poll hands the rows on, beside the
      // application's next put to the same server. Neither is held at the server, so the next
      // notification request follows within two round trips; later reschedules go to the
      // flushers as always.
      tApplyingRepliesOf = fetcher;
      watch.Arm(FetchReplyWatch::Call::kNotification);
      fetcher->FetchMessagesForWI(main);
      for (int turn = 0; turn < kHelperTurnsInHand; ++turn) {
        lock.lock();
        FetcherWorkItem* helper = std::exchange(fetcher->helperForThread_, nullptr);
        lock.unlock();
        if (helper == nullptr) break;
        if (turn + 1 == kHelperTurnsInHand) tApplyingRepliesOf = nullptr;
        // The first helper fetches the rows that the notification's reply announced: a poll
        // asleep for them is woken as soon as that fetch is out.
        watch.Arm(FetchReplyWatch::Call::kHelper,
                  turn == 0 ? &ListenerImpl::WakePollsAhead : nullptr, this);
        FetcherMessageFetchCB(nullptr, helper, 0);
      }
      watch.Disarm();
      tApplyingRepliesOf = nullptr;
    }
    lock.lock();
  }
}

bool ListenerImpl::CheckAndScheduleFetcherWI(FetcherWorkItem* wi, bool updateSizeOnly) {
  MessageFetcher* fetcher = wi->fetcher_;
  if (closed_) {
    if (wi->helper_) {
      wi->ReleaseMem(true);
      fetcher->AddFetcherWIToIdleList(wi);
    }
    return false;
  }
  if (wi->memRsvd_ == 0) {
    if (memBudget_.Reserve(WaiterOf(wi))) {
      wi->memRsvd_ = BufferMemBudget::kReservation;
    } else {
      VEKT_TRACE(StreamsListener, Debug,
                 "Current Size of pendingFetcherWIs %d, new wi %lld ishelper %d getting added",
                 static_cast<int>(memBudget_.pending() - 1),
                 static_cast<long long>(reinterpret_cast<intptr_t>(wi)), wi->helper_);
      // A helper is scheduled by its grant.
      if (wi->helper_) return false;
      // Partitions assigned while the main item waits still learn where they start, which
      // positions and commits read: nothing else would look it up before a poll gives memory back.
      std::unique_lock lock(listenerMtx_, std::adopt_lock);
      for (;;) {
        const uint64_t queued = fetcher->startOffsetQueued();
        wi->memClaimCV_.wait(lock, [this, wi, fetcher, queued] {
          return wi->memRsvd_ != 0 || closed_ || fetcher->startOffsetQueued() != queued;
        });
        if (wi->memRsvd_ != 0 || closed_) break;
        lock.unlock();
        fetcher->FetchStartOffsets();
        lock.lock();
      }
      lock.release();
      if (wi->memRsvd_ == 0) return false;
    }
  }
  VEKT_TRACE(StreamsListener, Debug,
             "curBufferMemoryInUse %d after reservation for wi %lld ishelper %d",
             static_cast<int>(memBudget_.inUse()),
             static_cast<long long>(reinterpret_cast<intptr_t>(wi)), wi->helper_);
  fetcher->PopulateFetcherWorkItem(wi);
  if (wi->numFeeds_ > 0) {
    if (wi->helper_) {
      if (tApplyingRepliesOf == fetcher && fetcher->helperForThread_ == nullptr) {
        fetcher->helperForThread_ = wi;
      } else {
        wi->rbuf_ = FetchHelperQueue().ScheduleAsyncRequest(FetcherMessageFetchCB, wi);
      }
    }
    return true;
  }
  if (!wi->helper_) return true;  // the notification request, which keeps its reservation
  wi->ReleaseMem(updateSizeOnly);
  fetcher->AddFetcherWIToIdleList(wi);
  return false;
}

bool ListenerImpl::ScheduleHelper(MessageFetcher* fetcher) {
  FetcherWorkItem* wi = fetcher->idleWIHead();
  if (!fetcher->notificationThreadStarted_ || wi == nullptr) return false;
  fetcher->RemoveFetcherWIFromIdleList(wi);
  return CheckAndScheduleFetcherWI(wi, false);
}

void ListenerImpl::ScheduleMessageFetcherHelper(MessageFetcher* fetcher) {
  (void)ScheduleHelper(fetcher);
}

int ListenerImpl::GetStartOffset(FeedBuffer* feed, int64_t* startOffset) {
  // The fetcher holds the mutex; the reads release it in between.
  std::unique_lock lock(listenerMtx_, std::adopt_lock);
  const int err = GetStartOffset(feed, lock, startOffset);
  (void)lock.release();
  return err;
}

void ListenerImpl::RetryFeedsAndMoveToCorrectFetcher(FetcherWorkItem* wi, FeedBuffer* list) {
  MessageFetcher* fetcher = wi->fetcher_;
  RpcBinding* first = fetcher->binding();
  {
    // A helper's repair runs on a helper flusher, which acts for the consumer only here.
    const ScopedUser user(ClientUser());
    for (FeedBuffer* fb = list; fb != nullptr; fb = fb->fnext_) {
      if (first != nullptr) {
        VEKT_TRACE(StreamsListener, Debug, "SingleScan needed to fix error for binding %p",
                   static_cast<void*>(first));
      } else {
        VEKT_TRACE(StreamsListener, Debug, "SingleScan needed to fix error for null bindings");
      }
      int32_t sizeAdded = 0;
      FetchHooks hooks;
      Scanner* scanner = nullptr;
      {
        const std::lock_guard lock(listenerMtx_);
        if (!fb->subscribed_ || fb->scanner_ == nullptr) continue;
        scanner = fb->scanner_;
        hooks = MessageFetcher::ScanHooks(fb, &fb->needsRefill_, &sizeAdded);
      }
      scanner->FetchData(hooks);
      // The rows now buffered stay claimed when the item gives its reservation back.
      const std::lock_guard lock(listenerMtx_);
      wi->claimUsed_ += sizeAdded;
    }
  }
  std::unique_lock lock(listenerMtx_);
  bool hasNewResults = false;
  for (FeedBuffer* fb = list; fb != nullptr;) {
    FeedBuffer* next = std::exchange(fb->fnext_, nullptr);
    VEKT_TRACE(StreamsListener, Debug, "Moving fetcher for stream %s, feedbuffer %p, vekclient %p",
               Printable(fb->feedInfo_->streamName().view()), static_cast<void*>(fb),
               static_cast<void*>(fb->vekClnt_));
    fetcher->RemoveFeedFromInFilling(fb);
    // The failed call may have reached its server all the same.
    if (!fb->subscribed_) fetcher->WakeReplacementOf(fb);
    if (fb->subscribed_ && fb->scanner_ != nullptr) {
      AddFeedToHasDataList(fb);
      const ServerBindings reached = fb->scanner_->lastBindings();
      if (!reached.empty() && reached.data() != fetcher->bindings() && !closed_) {
        MessageFetcher* dest =
            LookupAndCreate(reached.data(), static_cast<int>(reached.size()), fb->vekClnt_);
        fetcher->MoveFeedToFetcher(fb, dest);
      } else if (fb->needsRefill_) {
        fetcher->AddToActiveFeeds(fb);
      }
      hasNewResults = true;
    }
    fb->DecRefCount();
    fb = next;
  }
  lock.unlock();
  if (hasNewResults) SignalPolls();
}

void ListenerImpl::CloseFetchersLockHeld() {
  // Polls waiting for rows, a subscription or another poller's subscription work see the close
  // at once.
  SignalPolls();
  waitForSubscribeCv_.notify_all();
  listenerGrpCV_.notify_all();
  for (auto& [key, slot] : fetchers_) {
    MessageFetcher& fetcher = slot->fetcher;
    for (FetcherWorkItemWaiter& waiter : slot->waiters) {
      if (!memBudget_.Cancel(&waiter)) continue;
      if (waiter.wi->helper_) fetcher.AddFetcherWIToIdleList(waiter.wi);
    }
    fetcher.mainWI()->memClaimCV_.notify_all();
    fetcher.activefeedCV_.notify_all();
    fetcher.helperwiCV_.notify_all();
  }
}

void ListenerImpl::StopFetcherThreads() {
  std::vector<Thread*> threads;
  {
    const std::lock_guard lock(listenerMtx_);
    closed_ = true;
    CloseFetchersLockHeld();
    threads.reserve(fetchers_.size());
    for (auto& [key, slot] : fetchers_) threads.push_back(&slot->thread);
  }
  // A fetcher made once closed starts no thread, so these are all the threads there are; their
  // slots stay while the consumer lives, and the map may grow under the lock meanwhile.
  for (Thread* thread : threads) thread->Join();
}

}  // namespace vekt::fs
