// A fetcher's work items and its requests: the bindings the calls go to, the idle helpers, the
// requests filled from the front of the active list, the fetch call itself, and the start offsets
// of queued partitions.
#include "stream/consumer/fetch/message_fetcher.h"

#include <sys/uio.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "client/vek_client.h"
#include "cluster/fid.h"
#include "cluster/identity/thread_user.h"
#include "file/writeback/write_queue.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/decode/message_decoder.h"
#include "stream/consumer/fetch/fetch_reply.h"
#include "stream/consumer/fetch/message_fetcher_internal.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using fetch_internal::FetcherPeerText;
using fetch_internal::FirstBinding;
using fetch_internal::kFetcherPeerTextSize;
using fetch_internal::Require;

}  // namespace

FetcherWorkItem::~FetcherWorkItem() {
  assert(iovArray_.niovs() == 0 && "iovArray_.niovs() == 0");
  iovArray_.Clear();
}

void FetcherWorkItem::Init(MessageFetcher* fetcher, MessageFetchRequest* req,
                           MessageFetchResponse* resp) {
  fetcher_ = fetcher;
  req_ = req;
  resp_ = resp;
  rbuf_ = nullptr;
  feedList_ = nullptr;
  vekClnt_ = nullptr;
  numFeeds_ = 0;
  prevNotificationThreadSeq_ = 0;
  memRsvd_ = 0;
  claimUsed_ = 0;
  helper_ = true;
}

void FetcherWorkItem::ReleaseMem(bool updateSizeOnly) {
  fetcher_->listener()->ReleaseBufferMemClaim(memRsvd_ - claimUsed_, updateSizeOnly);
  numFeeds_ = 0;
  iovArray_.Clear();
  if (rbuf_ != nullptr) {
    rbuf_->Free(nullptr);
    rbuf_ = nullptr;
  }
  memRsvd_ = 0;
  claimUsed_ = 0;
}

size_t MessageFetcher::FeedHash::operator()(RunnelTopicFeed* feed) const {
  return static_cast<size_t>(feed->hash());
}

bool MessageFetcher::FeedEqual::operator()(RunnelTopicFeed* a, RunnelTopicFeed* b) const {
  return a == b || a->equals(*b);
}

MessageFetcher::MessageFetcher()
    : creds_(std::make_unique<CredentialsMsg>()),
      req_(std::make_unique<MessageFetchRequest[]>(kMaxParallelRpcs)),
      resp_(std::make_unique<MessageFetchResponse[]>(kMaxParallelRpcs)) {}

MessageFetcher::~MessageFetcher() = default;

void MessageFetcher::Init(RpcBinding* const* bindings, int numBindings, VekClient* vekclient,
                          MessageFetcherOwner* listener) {
  activeHead_ = activeTail_ = inactiveHead_ = inactiveTail_ = nullptr;
  fetchStartOffHead_ = fetchStartOffTail_ = nullptr;
  idleWIHead_ = idleWITail_ = nullptr;
  nIdleWI_ = 0;
  bindings_ = bindings;
  numBindings_ = numBindings;
  listener_ = listener;
  vekClnt_ = vekclient;
  notificationThreadSeqProcessed_ = 0;
  notificationThreadInError_ = false;
  notificationThreadStarted_ = false;
  feedMap_.clear();
  creds_->Clear();
  {
    // The requests carry the consumer's credentials; the creating thread, often the caller's,
    // keeps its own user.
    const ScopedUser keep;
    listener_->SetThreadUserLocal(vekclient);
    if (vekclient != nullptr) (void)vekclient->AddCredentials(creds_.get());
  }
  const StringRef listenerId = listener_->ListenerId();
  for (int i = 0; i < kMaxParallelRpcs; ++i) {
    MessageFetchRequest& req = req_[i];
    req.Clear();
    *req.mutable_creds() = *creds_;
    req.set_bufsz(kMessageFetchRpcBuffer);
    req.set_listenerid(listenerId.data(), listenerId.size());
    fetcherWI_[i].Init(this, &req, &resp_[i]);
  }
  mainWI_ = &fetcherWI_[0];
  mainWI_->helper_ = false;
  for (int i = 1; i < kMaxParallelRpcs; ++i) AddFetcherWIToIdleList(&fetcherWI_[i]);
  bindingIdx_.store(0, std::memory_order_relaxed);
}

RpcBinding* MessageFetcher::binding() const { return FirstBinding(bindings_, numBindings_); }

RpcBinding* MessageFetcher::getBindingWithRR() {
  if (bindings_ == nullptr || numBindings_ == 0) return nullptr;
  // The main item and the helpers take turns from their own threads.
  const uint32_t idx = bindingIdx_.fetch_add(1, std::memory_order_relaxed) + 1;
  return bindings_[idx % static_cast<uint32_t>(numBindings_)];
}

void MessageFetcher::AddFetcherWIToIdleList(FetcherWorkItem* wi) {
  ++nIdleWI_;
  Require(nIdleWI_ <= kMaxParallelRpcs - 1, "nIdleWI_ <= (kMaxParallelRpcs - 1)");
  wi->inext_ = nullptr;
  wi->iprev_ = idleWITail_;
  if (idleWITail_ != nullptr) {
    idleWITail_->inext_ = wi;
  } else {
    idleWIHead_ = wi;
  }
  idleWITail_ = wi;
  helperwiCV_.notify_one();
}

void MessageFetcher::RemoveFetcherWIFromIdleList(FetcherWorkItem* wi) {
  --nIdleWI_;
  Require(nIdleWI_ >= 0, "nIdleWI_ >= 0");
  if (wi->iprev_ != nullptr) wi->iprev_->inext_ = wi->inext_;
  if (wi->inext_ != nullptr) wi->inext_->iprev_ = wi->iprev_;
  if (idleWIHead_ == wi) idleWIHead_ = wi->inext_;
  if (idleWITail_ == wi) idleWITail_ = wi->iprev_;
  wi->inext_ = wi->iprev_ = nullptr;
}

bool MessageFetcher::CanAddFeedToWorkItem(int /*nemptyscans*/, int expectedScanSize,
                                          int* slotsReserved) {
  if (*slotsReserved >= kMaxMsgFetchSlots) return false;
  const int kib = expectedScanSize > 0 ? expectedScanSize >> 10 : 0;
  const int slots = kib + 1 < kMaxMsgFetchSlots ? kib + 1 : kMaxMsgFetchSlots;
  *slotsReserved += slots;
  return true;
}

void MessageFetcher::PopulateFetcherWorkItem(FetcherWorkItem* wi) {
  const bool isHelper = wi->helper_;
  wi->prevNotificationThreadSeq_ = notificationThreadSeqProcessed_;
  MessageFetchRequest& req = *wi->req_;
  req.clear_requests();
  req.set_canwait(!isHelper);
  req.set_isnotificationrpc(!isHelper);
  int slotsReserved = 0;
  if (RpcBinding* first = binding(); first != nullptr) {
    char peer[kFetcherPeerTextSize];
    VEKT_TRACE(StreamsListener, Debug,
               "PopulateFetcherWorkItem isHelper %d binding %p with host IP %s", isHelper,
               static_cast<void*>(first), FetcherPeerText(first, peer));
  } else {
    VEKT_TRACE(StreamsListener, Debug, "PopulateFetcherWorkItem isHelper %d null binding",
               isHelper);
  }

  FeedBuffer* head = nullptr;
  FeedBuffer* tail = nullptr;
  int32_t count = 0;
  bool failedFound = false;
  bool walk = true;
  // While another helper is out, this one goes only when the active partitions expect more than
  // one reservation's worth.
  if (isHelper && nIdleWI_ <= kMaxParallelRpcs - 3) {
    int64_t expected = 0;
    walk = false;
    for (FeedBuffer* fb = activeHead_; fb != nullptr; fb = fb->fnext_) {
      if (fb->scanner_ == nullptr) {
        VEKT_TRACE(StreamsListener, Err,
                   "PopulateFetcherWorkItem scanner missing in Feed Stream: [%s] Topic: [%s] "
                   "feedid %d",
                   VEKT_FEED_ARGS(fb));
        continue;
      }
      expected += fb->scanner_->expectedSize();
      if (expected > kMaxRunnelFeedBufferPrefetched - 1) {
        walk = true;
        break;
      }
    }
  }
  for (FeedBuffer* fb = walk ? activeHead_ : nullptr; fb != nullptr;) {
    FeedBuffer* next = fb->fnext_;
    Scanner* scanner = fb->scanner_;
    if (scanner == nullptr) {
      // Nothing to ask for until it has a scanner: off the active list, which takes it back
      // when a seek or a resume opens one.
      VEKT_TRACE(StreamsListener, Err,
                 "PopulateFetcherWorkItem scanner missing in Feed Stream: [%s] Topic: [%s] "
                 "feedid %d",
                 VEKT_FEED_ARGS(fb));
      RemoveFeedFromActiveList(fb);
      fb = next;
      continue;
    }
    const int err = scanner->fetchererr();
    if (!scanner->NeedsRefill() || err != 0) {
      RemoveFeedFromActiveList(fb);
      if (err != 0) {
        listener_->AddFeedToHasDataList(fb);
        failedFound = true;
      }
      fb = next;
      continue;
    }
    TabletEntry tablet;
    if (const int lookupErr = fb->vekClnt_->TableStateOf(*fb->inode_)
                                  .GetTabletEntry(scanner->scanReq().startkey(), &tablet);
        lookupErr != 0) {
      scanner->setFetchererr(lookupErr);
      RemoveFeedFromActiveList(fb);
      listener_->AddFeedToHasDataList(fb);
      failedFound = true;
      fb = next;
      continue;
    }
    if (!CanAddFeedToWorkItem(scanner->nemptyscans(), scanner->expectedSize(), &slotsReserved)) {
      req.set_canwait(false);
      break;
    }
    ScanRequest& scan = *req.add_requests();
    scan = scanner->scanReq();
    scan.set_bufsz(kMaxRunnelFeedBufferPrefetched);
    tablet.fid().CopyTo(scan.mutable_tablet());
    scan.set_clientid(scanner->clientId());
    ++count;
    RemoveFeedFromActiveList(fb);
    MarkFeedInFilling(fb);
    fb->fnext_ = nullptr;
    if (tail != nullptr) {
      tail->fnext_ = fb;
    } else {
      head = fb;
    }
    tail = fb;
    fb->IncRefCount();
    fb = next;
  }
  wi->vekClnt_ = vekClnt_;
  wi->feedList_ = head;
  wi->numFeeds_ = count;
  // A waiting poll reports the failed partitions now: the call may carry none of them, nor end
  // soon (the main item's waits on its server).
  if (failedFound) listener_->FetchedNewData();
  VEKT_TRACE(StreamsListener, Debug,
             "PopulateFetcherWorkItem isHelper %d binding %p added %u feeds", isHelper,
             static_cast<void*>(binding()), static_cast<unsigned>(count));
}

void MessageFetcher::FetchMessagesForWI(FetcherWorkItem* wi) {
  MessageFetchRequest& req = *wi->req_;
  const int numFeeds = req.requests_size();
  VEKT_TRACE(
      StreamsListener, Debug, "FetchMessagesForWI on wi %lld, memRsvd %d, ishelper %d, numfeeds %d",
      static_cast<long long>(reinterpret_cast<intptr_t>(wi)), wi->memRsvd_, wi->helper_, numFeeds);
  int err = EINVAL;
  if (bindings_ != nullptr) {
    if (!wi->helper_) {
      const std::lock_guard lock(listener_->ListenerMutex());
      req.set_notificationrpcseq(notificationThreadSeqProcessed_ + 1);
    }
    req.set_consumerid(listener_->config().clientIdNum());
    err = StreamService::RunnelMessageFetchRPC(getBindingWithRR(), &req, wi->resp_, &wi->iovArray_);
  }
  FeedBuffer* retryScanList = nullptr;
  bool newData = false;
  std::unique_lock lock(listener_->ListenerMutex(), std::defer_lock);
  if (!wi->helper_) {
    lock.lock();
    IncNotificationThreadSeqProcessed();
    notificationThreadInError_ = err != 0;
  } else if (err == 0) {
    lock.lock();
  }
  if (err == 0) {
    newData = UpdateFetcherWithResponse(wi, &wi->iovArray_, &retryScanList);
  } else {
    if (numFeeds > 0) {
      retryScanList = wi->feedList_;
      wi->feedList_ = nullptr;
    }
    if (req.isnotificationrpc()) {
      if (!lock.owns_lock()) lock.lock();
      MoveAllInactiveFeedsToActive();
    }
  }
  if (retryScanList != nullptr) {
    if (lock.owns_lock()) lock.unlock();
    listener_->RetryFeedsAndMoveToCorrectFetcher(wi, retryScanList);
  }
  if (!lock.owns_lock()) lock.lock();
  VEKT_TRACE(StreamsListener, Debug, "MemoryReserved-MemoryUsed %d-%d by wi %lld ishelper %d",
             wi->memRsvd_, wi->claimUsed_, static_cast<long long>(reinterpret_cast<intptr_t>(wi)),
             wi->helper_);
  wi->ReleaseMem(false);
  // A poll that found a partition's buffer empty while this call held its scanner waits for the
  // call's end, rows or not: the rows of the reply before may be readable only now. Asked under
  // the mutex, after the call let the scanners go: a poll that saw one held said so before.
  const bool wake = newData || (numFeeds > 0 && listener_->TakePollWaitingOnAFetch());
  // The woken polls find the mutex free rather than wait for it a second time.
  lock.unlock();
  if (wake) listener_->FetchedNewData();
}

void MessageFetcher::FetchStartOffsets() {
  const std::lock_guard lock(listener_->ListenerMutex());
  FeedBuffer* cur = fetchStartOffHead_;
  while (cur != nullptr) {
    int64_t startOffset = cur->startOff_;
    if (listener_->TopicUniq(cur->parentTopic_) == 0 || !cur->subscribed_) {
      cur = cur->fcOffsetNext_;
      continue;
    }
    if (!cur->startOffsetValid_) {
      const int err = listener_->GetStartOffset(cur, &startOffset);
      // The look-up releases the mutex. A partition paused or taken away meanwhile has left the
      // list and keeps what it has now; one resumed since is queued again and found from the head.
      if (err != EINVAL && !OnStartOffsetList(cur)) {
        cur = fetchStartOffHead_;
        continue;
      }
      if (err == ENOENT) {
        cur->startOff_ = startOffset;
        cur->startOffsetValid_ = true;
        UnlinkFromStartOffsetList(cur);
        cur->error_ = ENOENT;
        listener_->AddFeedToHasDataList(cur);
        // Reported by a waiting poll now, not when some fetch ends.
        listener_->FetchedNewData();
        cur = fetchStartOffHead_;
        continue;
      }
      // EINVAL: the buffer was detached meanwhile, and the walk starts again without it. A
      // cursor that cannot be read now is tried again next round: walking on from the head would
      // ask for it again at once, for as long as its server fails.
      if (err == EINVAL) {
        cur = fetchStartOffHead_;
        continue;
      }
      if (err != 0) break;
      if (listener_->TopicUniq(cur->parentTopic_) == 0) break;
    }
    cur->startOff_ = startOffset;
    cur->startOffsetValid_ = true;
    cur->InitNewScanner();
    UnlinkFromStartOffsetList(cur);
    ActivateAndAddToActiveFeeds(cur);
    cur = fetchStartOffHead_;
  }
}

}  // namespace vekt::fs
