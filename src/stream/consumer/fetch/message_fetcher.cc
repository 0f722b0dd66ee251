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
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kFetcherPeerTextSize = 266;

// A broken list invariant: the links can no longer be trusted, so the process stops.
void Require(bool holds, const char* what) {
  if (holds) return;
  VEKT_TRACE(StreamsListener, Err, "assertion failed: %s", what);
  std::abort();
}

// The identity of a buffer for the log lines: normalized stream, topic, partition id.
#define VEKT_FEED_ARGS(fb)                                     \
  ::vekt::fs::Printable((fb)->feedInfo_->streamName().view()), \
      ::vekt::fs::Printable((fb)->feedInfo_->topicName().view()), (fb)->feedInfo_->topicFeedID()

RpcBinding* FirstBinding(RpcBinding* const* bindings, int numBindings) {
  return bindings != nullptr && numBindings > 0 ? bindings[0] : nullptr;
}

const char* FetcherPeerText(RpcBinding* binding, char (&text)[kFetcherPeerTextSize]) {
  text[0] = '\0';
  if (binding != nullptr && !binding->GetPeerSockAddr(text, sizeof text)) text[0] = '\0';
  return text;
}

// Codes that a moved or restarted tablet gives; every other failure of a scan is worth an error.
bool IsRoutineScanError(int status) {
  return status == ESRCH || status == ENODEV || status == ERANGE || status == ESTALE ||
         status == 119;
}

// The fetcher's lists are intrusive: a buffer carries the links of the list it is on.
template <FeedBuffer* FeedBuffer::*Next, FeedBuffer* FeedBuffer::*Prev>
void Append(FeedBuffer*& head, FeedBuffer*& tail, FeedBuffer* feed) {
  feed->*Next = nullptr;
  feed->*Prev = tail;
  if (tail != nullptr) {
    tail->*Next = feed;
  } else {
    head = feed;
  }
  tail = feed;
}

template <FeedBuffer* FeedBuffer::*Next, FeedBuffer* FeedBuffer::*Prev>
void Unlink(FeedBuffer*& head, FeedBuffer*& tail, FeedBuffer* feed) {
  if (feed->*Prev != nullptr) (feed->*Prev)->*Next = feed->*Next;
  if (feed->*Next != nullptr) (feed->*Next)->*Prev = feed->*Prev;
  if (head == feed) head = feed->*Next;
  if (tail == feed) tail = feed->*Prev;
  feed->*Next = feed->*Prev = nullptr;
}

constexpr auto AppendFetched = Append<&FeedBuffer::fnext_, &FeedBuffer::fprev_>;
constexpr auto UnlinkFetched = Unlink<&FeedBuffer::fnext_, &FeedBuffer::fprev_>;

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
      if (err != 0) listener_->AddFeedToHasDataList(fb);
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
  std::unique_lock lock(listener_->ListenerMutex(), std::defer_lock);
  if (!wi->helper_) {
    lock.lock();
    IncNotificationThreadSeqProcessed();
    notificationThreadInError_ = err != 0;
  } else if (err == 0) {
    lock.lock();
  }
  if (err == 0) {
    if (UpdateFetcherWithResponse(wi, &wi->iovArray_, &retryScanList)) {
      listener_->FetchedNewData();
    }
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

bool MessageFetcher::UpdateFetcherWithResponse(FetcherWorkItem* wi, IovArray* iovArray,
                                               FeedBuffer** retryScanList) {
  MessageFetchResponse& resp = *wi->resp_;
  const MessageFetchRequest& req = *wi->req_;
  char peer[kFetcherPeerTextSize];
  RpcBinding* own = binding();
  // Replies beyond the request's partitions pair with no buffer and are left alone.
  const int numFeeds =
      resp.responses_size() < wi->numFeeds_ ? resp.responses_size() : wi->numFeeds_;
  if (own != nullptr) {
    VEKT_TRACE(StreamsListener, Debug,
               "MessageFetch for host IP %s with binding %p got numRresponses %d",
               FetcherPeerText(own, peer), static_cast<void*>(own), resp.responses_size());
  } else {
    VEKT_TRACE(StreamsListener, Debug, "MessageFetch for binding %p got numRresponses %d",
               static_cast<void*>(nullptr), resp.responses_size());
  }
  if (req.isnotificationrpc() && resp.has_isnewlistener() && resp.isnewlistener()) {
    MoveAllInactiveFeedsToActive();
  }
  bool hasNewResults = false;
  FeedBuffer* ent = wi->feedList_;
  if (numFeeds > 0) {
    // A request carries at most one partition per slot.
    static_assert(kMaxMsgFetchSlots <= 64);
    uint64_t unapplied = 0;
    int32_t added[kMaxMsgFetchSlots] = {};
    int bufferOf[kMaxMsgFetchSlots];
    PairRepliesWithBuffers(resp, numFeeds, iovArray->niovs(), bufferOf);
    std::mutex& mutex = listener_->ListenerMutex();
    mutex.unlock();
    for (int i = 0; i < numFeeds; ++i, ent = ent->fnext_) {
      const ScanResponse& scanResp = resp.responses(i);
      iovec* iov = bufferOf[i] >= 0 ? iovArray->iov(bufferOf[i]) : nullptr;
      if (!ent->subscribed_ || scanResp.status() != 0) continue;
      int32_t sizeAdded = 0;
      // Rows without data of their own, or that do not lie inside it, are not applied: the
      // partition is read again.
      if ((scanResp.rows_size() > 0 && iov == nullptr) ||
          UpdateFeedBuffer(ent, scanResp, iov, &ent->needsRefill_, &sizeAdded) != 0) {
        unapplied |= uint64_t{1} << i;
        continue;
      }
      // The rows' buffer is the scanner's now.
      if (iov != nullptr) iovArray->ResetIov(bufferOf[i]);
      added[i] = sizeAdded;
    }
    mutex.lock();
    ent = wi->feedList_;
    for (int i = 0; i < numFeeds; ++i) {
      FeedBuffer* next = ent->fnext_;
      const ScanResponse& scanResp = resp.responses(i);
      const bool hasRows = scanResp.rows_size() > 0;
      const int status = scanResp.status();
      // Applied rows stay claimed, also those of a partition unsubscribed meanwhile: its
      // scanner gives them back when it goes.
      wi->claimUsed_ += added[i];
      if (!ent->subscribed_) {
        RemoveFeedFromInFilling(ent);
        WakeReplacementOf(ent);
        ent->DecRefCount();
      } else if (status == 0 && (unapplied & uint64_t{1} << i) == 0) {
        // Logged here, since poll moves the read offset under the mutex.
        VEKT_TRACE(StreamsListener, Info,
                   "MsgsRcvd Stream: [%s] Topic: [%s] feedid %d binding %p helper %d lastReadOff "
                   "%llu bufSz %u",
                   VEKT_FEED_ARGS(ent),
                   static_cast<void*>(FirstBinding(ent->bindings_, ent->numBindings_)), wi->helper_,
                   static_cast<unsigned long long>(ent->lastReadOff_),
                   static_cast<unsigned>(added[i]));
        RemoveFeedFromInFilling(ent);
        if (hasRows) {
          listener_->AddFeedToHasDataList(ent);
          hasNewResults = true;
        }
        if (ent->needsRefill_) AddToActiveFeeds(ent);
        ent->DecRefCount();
      } else {
        if (status != 0) {
          if (IsRoutineScanError(status)) {
            VEKT_TRACE(StreamsListener, Debug, "Host IP %s with Binding %p scan failed with err %d",
                       FetcherPeerText(own, peer), static_cast<void*>(own), status);
          } else {
            VEKT_TRACE(StreamsListener, Err, "Host IP %s with Binding %p scan failed with err %d",
                       FetcherPeerText(own, peer), static_cast<void*>(own), status);
          }
        }
        ent->fnext_ = *retryScanList;
        *retryScanList = ent;
      }
      ent = next;
    }
  }
  while (ent != nullptr) {
    FeedBuffer* next = ent->fnext_;
    ent->fnext_ = nullptr;
    RemoveFeedFromInFilling(ent);
    if (!ent->subscribed_) WakeReplacementOf(ent);
    AddToActiveFeeds(ent);
    ent->DecRefCount();
    ent = next;
  }
  wi->feedList_ = nullptr;

  RunnelClient& client = listener_->StreamsClient();
  client.LockOpenStream();
  if (resp.activetoinactivefeeds_size() > 0 && !notificationThreadInError_) {
    VEKT_TRACE(StreamsListener, Debug, "Moving active feeds to inactive");
    for (const MessageFetchResponse_FeedInfo& info : resp.activetoinactivefeeds()) {
      FeedBuffer* feed = LookupFeedHashMap(&client, info);
      if (feed == nullptr || feed->listType_ != FeedsListTypeActive) continue;
      VEKT_TRACE(StreamsListener, Info,
                 "NotifyInactive Stream: [%s] Topic: [%s] feedid %d binding %p helper %d "
                 "activatedSeq %llu prevNSeq %llu",
                 VEKT_FEED_ARGS(feed),
                 static_cast<void*>(FirstBinding(feed->bindings_, feed->numBindings_)), wi->helper_,
                 static_cast<unsigned long long>(feed->activatedAtSeq_),
                 static_cast<unsigned long long>(wi->prevNotificationThreadSeq_));
      if (wi->prevNotificationThreadSeq_ >= feed->activatedAtSeq_) {
        RemoveFeedFromActiveList(feed);
        DeactivateFeed(feed);
        AddInactiveFeed(feed);
      }
    }
  }
  VEKT_TRACE(StreamsListener, Debug, "Moving inactive feeds to active");
  for (const MessageFetchResponse_FeedInfo& info : resp.inactivetoactivefeeds()) {
    FeedBuffer* feed = LookupFeedHashMap(&client, info);
    if (feed == nullptr) continue;
    VEKT_TRACE(StreamsListener, Info,
               "NotifyActive Stream: [%s] Topic: [%s] feedid %d binding %p helper %d listType %d "
               "activatedSeq %llu",
               VEKT_FEED_ARGS(feed),
               static_cast<void*>(FirstBinding(feed->bindings_, feed->numBindings_)), wi->helper_,
               feed->listType_, static_cast<unsigned long long>(feed->activatedAtSeq_));
    WakeFeed(feed);
  }
  client.UnlockOpenStream();
  return hasNewResults;
}

FetchHooks MessageFetcher::ScanHooks(FeedBuffer* fb, bool* needsRefillp,
                                     int32_t* sizeAddedToBufferp) {
  FeedBufferOwner& owner = *fb->listener_;
  FetchHooks hooks;
  hooks.needsRefillp = needsRefillp;
  hooks.getNextKey = RunnelGetNextKey;
  hooks.sizeAddedToBufferp = sizeAddedToBufferp;
  fb->cdcView_ = CdcFeedView{};
  if (owner.NeedCDCDecoder(fb->parentTopic_, &fb->cdcView_)) {
    RunnelTopicFeed& feed = *fb->feedInfo_;
    fb->cdcView_.streamName = feed.streamName();
    fb->cdcView_.topicName = feed.topicName();
    fb->cdcView_.feedId = feed.topicFeedID();
    hooks.decoders.cdcDecoder = CDCDecodeStreamScannedRow;
    hooks.decoders.feed = fb;
  } else {
    hooks.decoders.decoder = DecodeStreamScannedRow;
  }
  return hooks;
}

int MessageFetcher::UpdateFeedBuffer(FeedBuffer* fb, const ScanResponse& resp, iovec* iov,
                                     bool* needsRefillp, int32_t* sizeAddedToBufferp) {
  FeedBufferOwner& owner = *fb->listener_;
  FetchHooks hooks;
  {
    const std::lock_guard lock(owner.ListenerMutex());
    hooks = ScanHooks(fb, needsRefillp, sizeAddedToBufferp);
  }
  iovec none{};
  if (const int err =
          fb->scanner_->UpdateScanAheadBuffer(resp, iov != nullptr ? iov : &none, hooks);
      err != 0) {
    return err;
  }
  if (!owner.config().negativeOffsetOnEof() || fb->scanner_->nemptyscans() <= 0) return 0;
  const std::lock_guard lock(owner.ListenerMutex());
  MaybeQueueEndOfPartition(fb);
  return 0;
}

// Lists and map.

void MessageFetcher::AddFeed(FeedBuffer* feed) {
  feed->bindings_ = bindings_;
  feed->numBindings_ = numBindings_;
  if (feed->startOffsetValid_) {
    ActivateAndAddToActiveFeeds(feed);
  } else {
    AppendToStartOffsetList(feed);
    activefeedCV_.notify_one();
  }
  AddFeedToHashMap(feed);
}

void MessageFetcher::RemoveFeed(FeedBuffer* feed) {
  RemoveFeedFromAllLists(feed);
  RemoveFeedFromHashMap(feed);
}

void MessageFetcher::AddFeedToHashMap(FeedBuffer* feed) {
  if (!feed->subscribed_) return;
  // The entry is keyed by the buffer's own identity: an entry under another buffer's identity
  // would outlive that buffer and read its freed memory.
  const uint64_t seq = ++feedMapSeq_;
  auto [it, end] = feedMap_.equal_range(feed->feedInfo_);
  for (; it != end; ++it) {
    if (it->second.feed == feed) {
      it->second.seq = seq;  // handed over again: found first, still one entry
      return;
    }
  }
  feedMap_.emplace(feed->feedInfo_, MappedFeed{feed, seq});
}

void MessageFetcher::RemoveFeedFromHashMap(FeedBuffer* feed) {
  auto [it, end] = feedMap_.equal_range(feed->feedInfo_);
  for (; it != end; ++it) {
    if (it->second.feed == feed) {
      feedMap_.erase(it);
      return;
    }
  }
}

FeedBuffer* MessageFetcher::FindMapped(RunnelTopicFeed* identity) {
  const MappedFeed* latest = nullptr;
  auto [it, end] = feedMap_.equal_range(identity);
  for (; it != end; ++it) {
    if (latest == nullptr || it->second.seq > latest->seq) latest = &it->second;
  }
  return latest != nullptr ? latest->feed : nullptr;
}

FeedBuffer* MessageFetcher::LookupFeedHashMap(RunnelClient* client,
                                              const MessageFetchResponse_FeedInfo& info) {
  const StringRef* streamPath = client->LookupFidUnlocked(Fid(info.tablefid()));
  FeedDescriptor named;
  // A prefix that does not decode names no partition.
  if (!DecodeFeedDescriptor(info, &named)) return nullptr;
  if (streamPath == nullptr) return nullptr;
  const StringRef topic = named.topic;
  const int feedId = named.feedId;
  const int topicUniq = named.topicUniq;
  VEKT_TRACE(StreamsListener, Debug, "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d]",
             Printable(streamPath->view()), Printable(topic.view()), feedId, topicUniq);
  RunnelTopicFeed probe(*streamPath, topic, feedId, true, false);
  probe.Normalize();
  FeedBuffer* feed = FindMapped(&probe);
  if (feed == nullptr) {
    VEKT_TRACE(StreamsListener, Debug,
               "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d] missing",
               Printable(streamPath->view()), Printable(topic.view()), feedId, topicUniq);
    return nullptr;
  }
  const int32_t feedUniq = listener_->TopicUniq(feed->parentTopic_);
  if (feedUniq != topicUniq) {
    VEKT_TRACE(StreamsListener, Debug,
               "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d] mismatch in "
               "topicUniq,  feed has topicUniq %d",
               Printable(streamPath->view()), Printable(topic.view()), feedId, topicUniq, feedUniq);
    return nullptr;
  }
  return feed;
}

void MessageFetcher::ActivateFeed(FeedBuffer* feed) {
  if (!feed->subscribed_ || !feed->pollingEnabled_) return;
  feed->activatedAtSeq_ = ++notificationThreadSeqProcessed_;
  RpcBinding* first = binding();
  if (first != nullptr) {
    char peer[kFetcherPeerTextSize];
    VEKT_TRACE(StreamsListener, Info, "For host IP %s", FetcherPeerText(first, peer));
  }
  VEKT_TRACE(StreamsListener, Info,
             "Activating Feed Stream: [%s] Topic: [%s] feedid %d to binding %p with seq %lld",
             VEKT_FEED_ARGS(feed), static_cast<void*>(first),
             static_cast<long long>(feed->activatedAtSeq_));
  feed->state_ = FeedActivatedState;
}

void MessageFetcher::DeactivateFeed(FeedBuffer* feed) {
  if (!feed->subscribed_) return;
  if (RpcBinding* first = binding(); first != nullptr) {
    char peer[kFetcherPeerTextSize];
    VEKT_TRACE(StreamsListener, Info, "Deactivating Feed Stream: [%s] Topic: [%s] feedid %d",
               VEKT_FEED_ARGS(feed));
    VEKT_TRACE(StreamsListener, Info, "to binding %llu with host IP %s",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(first)),
               FetcherPeerText(first, peer));
  } else {
    VEKT_TRACE(StreamsListener, Info,
               "Deactivating Feed Stream: [%s] Topic: [%s] feedid %d to null binding",
               VEKT_FEED_ARGS(feed));
  }
  feed->state_ = FeedDeactivatedState;
}

void MessageFetcher::AddToActiveFeeds(FeedBuffer* feed) {
  if (!feed->subscribed_ || !feed->pollingEnabled_ || feed->listType_ != FeedsListTypeNone) return;
  feed->listType_ = FeedsListTypeActive;
  VEKT_TRACE(StreamsListener, Debug,
             "Add Active Feed Stream: [%s] Topic: [%s] feedid %d to binding %p",
             VEKT_FEED_ARGS(feed), static_cast<void*>(binding()));
  AppendFetched(activeHead_, activeTail_, feed);
  activefeedCV_.notify_one();
  if (feed->scanner_ != nullptr) listener_->ScheduleMessageFetcherHelper(this);
}

void MessageFetcher::ActivateAndAddToActiveFeeds(FeedBuffer* feed) {
  ActivateFeed(feed);
  AddToActiveFeeds(feed);
}

void MessageFetcher::RemoveFeedFromActiveList(FeedBuffer* feed) {
  Require(feed->listType_ == FeedsListTypeActive, "feed->listType_ == FeedsListTypeActive");
  feed->listType_ = FeedsListTypeNone;
  VEKT_TRACE(StreamsListener, Debug, "Remove Active Feed Stream: [%s] Topic: [%s] feedid %d",
             VEKT_FEED_ARGS(feed));
  UnlinkFetched(activeHead_, activeTail_, feed);
}

void MessageFetcher::AddInactiveFeed(FeedBuffer* feed) {
  Require(feed->listType_ == FeedsListTypeNone, "feed->listType_ == FeedsListTypeNone");
  if (!feed->subscribed_ || !feed->pollingEnabled_) return;
  feed->listType_ = FeedsListTypeInactive;
  VEKT_TRACE(StreamsListener, Debug,
             "Add Inactive Feed Stream: [%s] Topic: [%s] feedid %d to binding %p",
             VEKT_FEED_ARGS(feed), static_cast<void*>(binding()));
  AppendFetched(inactiveHead_, inactiveTail_, feed);
}

void MessageFetcher::RemoveFeedFromInactiveList(FeedBuffer* feed) {
  Require(feed->listType_ == FeedsListTypeInactive, "feed->listType_ == FeedsListTypeInactive");
  feed->listType_ = FeedsListTypeNone;
  VEKT_TRACE(StreamsListener, Debug, "Remove Inactive Feed Stream: [%s] Topic: [%s] feedid %d",
             VEKT_FEED_ARGS(feed));
  UnlinkFetched(inactiveHead_, inactiveTail_, feed);
}

void MessageFetcher::MarkFeedInFilling(FeedBuffer* feed) {
  feed->listType_ = FeedsListTypeInfilling;
}

void MessageFetcher::RemoveFeedFromInFilling(FeedBuffer* feed) {
  VEKT_TRACE(StreamsListener, Debug, "Remove Infilling Feed Stream: [%s] Topic: [%s] feedid %d",
             VEKT_FEED_ARGS(feed));
  feed->listType_ = FeedsListTypeNone;
  if (std::exchange(feed->resumedInFill_, false)) listener_->AddFeedToHasDataList(feed);
}

void MessageFetcher::WakeFeed(FeedBuffer* feed) {
  if (feed->listType_ == FeedsListTypeInactive) {
    RemoveFeedFromInactiveList(feed);
    ActivateAndAddToActiveFeeds(feed);
  } else {
    // In a request or waiting for poll: renewed, so that a reply to a request filled before
    // cannot send it to the inactive list.
    ActivateFeed(feed);
  }
}

void MessageFetcher::WakeReplacementOf(FeedBuffer* replaced) {
  FeedBuffer* current = listener_->FindAssigned(replaced->feedInfo_);
  if (current == nullptr || current == replaced || !current->subscribed_) return;
  MessageFetcher* serving = listener_->FetcherOf(current);
  if (serving == nullptr) return;
  VEKT_TRACE(StreamsListener, Debug,
             "Waking Feed Stream: [%s] Topic: [%s] feedid %d on fetcher %p after a reply for its "
             "old buffer on fetcher %p",
             VEKT_FEED_ARGS(current), static_cast<void*>(serving), static_cast<void*>(this));
  serving->WakeFeed(current);
}

void MessageFetcher::MoveAllInactiveFeedsToActive() {
  VEKT_TRACE(StreamsListener, Debug, "--- MoveAllInactiveFeedsToActive called ---");
  FeedBuffer* feed = inactiveHead_;
  inactiveHead_ = inactiveTail_ = nullptr;
  while (feed != nullptr) {
    FeedBuffer* next = feed->fnext_;
    feed->fnext_ = feed->fprev_ = nullptr;
    feed->listType_ = FeedsListTypeNone;
    ActivateAndAddToActiveFeeds(feed);
    feed = next;
  }
  VEKT_TRACE(StreamsListener, Debug, "--- MoveAllInactiveFeedsToActive done ---");
}

void MessageFetcher::RemoveFeedFromAllLists(FeedBuffer* feed) {
  if (feed->listType_ == FeedsListTypeActive) RemoveFeedFromActiveList(feed);
  if (feed->listType_ == FeedsListTypeInactive) RemoveFeedFromInactiveList(feed);
  if (feed->hasData_) listener_->RemoveFeedFromHasDataList(feed);
  if (!feed->startOffsetValid_) UnlinkFromStartOffsetList(feed);
  DeactivateFeed(feed);
}

void MessageFetcher::AppendToStartOffsetList(FeedBuffer* feed) {
  ++startOffsetQueued_;
  // A main item waiting for memory looks the start up meanwhile.
  if (mainWI_ != nullptr) mainWI_->memClaimCV_.notify_all();
  Append<&FeedBuffer::fcOffsetNext_, &FeedBuffer::fcOffsetPrev_>(fetchStartOffHead_,
                                                                 fetchStartOffTail_, feed);
}

bool MessageFetcher::OnStartOffsetList(const FeedBuffer* feed) const {
  return feed->fcOffsetPrev_ != nullptr || feed->fcOffsetNext_ != nullptr ||
         fetchStartOffHead_ == feed;
}

void MessageFetcher::UnlinkFromStartOffsetList(FeedBuffer* feed) {
  if (!OnStartOffsetList(feed)) return;
  Unlink<&FeedBuffer::fcOffsetNext_, &FeedBuffer::fcOffsetPrev_>(fetchStartOffHead_,
                                                                 fetchStartOffTail_, feed);
}

// Polling control.

void MessageFetcher::DisablePolling(FeedBuffer* feed) {
  if (!feed->pollingEnabled_) return;
  VEKT_TRACE(StreamsListener, Info,
             "StreamName:[%s] TopicName:[%s] TopicFeedId %d disabled polling",
             VEKT_FEED_ARGS(feed));
  RemoveFeedFromAllLists(feed);
  feed->pollingEnabled_ = false;
}

void MessageFetcher::EnablePolling(FeedBuffer* feed) {
  VEKT_TRACE(StreamsListener, Info, "StreamName:[%s] TopicName:[%s] TopicFeedId %d enable polling",
             VEKT_FEED_ARGS(feed));
  if (feed->pollingEnabled_) return;
  feed->pollingEnabled_ = true;
  if (feed->scanner_ != nullptr) {
    ActivateAndAddToActiveFeeds(feed);
    if (feed->listType_ == FeedsListTypeInfilling) {
      feed->resumedInFill_ = true;
    } else {
      listener_->AddFeedToHasDataList(feed);
    }
    return;
  }
  feed->error_ = 0;
  if (feed->startOffsetValid_) {
    if (feed->lastReadOff_ != -1 && feed->lastReadOff_ > feed->startOff_) {
      feed->startOff_ = feed->lastReadOff_;
    }
    feed->InitNewScanner();
    ActivateAndAddToActiveFeeds(feed);
  } else {
    AppendToStartOffsetList(feed);
    activefeedCV_.notify_one();
  }
}

void MessageFetcher::MoveFeedToFetcher(FeedBuffer* feed, MessageFetcher* dest) {
  const bool hadData = feed->hasData_;
  RemoveFeed(feed);
  VEKT_TRACE(StreamsListener, Info, "Moving feedbuffer %p from server %p (%p) -> %p (%p)",
             static_cast<void*>(feed), static_cast<void*>(this),
             static_cast<const void*>(bindings_), static_cast<void*>(dest),
             static_cast<const void*>(dest->bindings_));
  dest->AddFeed(feed);
  if (hadData) listener_->AddFeedToHasDataList(feed);
}

}  // namespace vekt::fs
