// A fetch reply applied: each partition's rows into its buffer, failed scans sent to the
// consumer's repair, and the moves between the active and inactive lists that the reply asks for.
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
#include "stream/consumer/fetch/message_fetcher.h"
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

// Codes that a moved or restarted tablet gives; every other failure of a scan is worth an error.
bool IsRoutineScanError(int status) {
  // The answer decides only the level of the log line; the partition goes to the retry list either
  // way.
  return status == ESRCH || status == ENODEV || status == ERANGE || status == ESTALE ||
         status == 119;
}

}  // namespace

// Entered with the listener's mutex held and left with it held, but released in between while rows
// are applied, so list state seen before the call may have changed. Returns whether a subscribed
// partition received rows. Partitions whose scan failed or whose rows were not applied come back
// on retryScanList, still marked infilling and still holding the request's reference; the others
// are released here and wi's list ends empty.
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
    // Runs before the reply's own notices are handled, so these can still move single buffers
    // back.
    MoveAllInactiveFeedsToActive();
  }
  bool hasNewResults = false;
  FeedBuffer* ent = wi->feedList_;
  if (numFeeds > 0) {
    // A request carries at most one partition per slot.
    static_assert(kMaxMsgFetchSlots <= 64);
    // Bit i is set when reply i came without error but its rows were not applied: reply 2 sets the
    // value 4. The second loop needs this, since the status alone would look like success.
    uint64_t unapplied = 0;
    int32_t added[kMaxMsgFetchSlots] = {};
    int bufferOf[kMaxMsgFetchSlots];
    // Gives each reply the index of its data buffer, negative when it has none.
    PairRepliesWithBuffers(resp, numFeeds, iovArray->niovs(), bufferOf);
    std::mutex& mutex = listener_->ListenerMutex();
    // UpdateFeedBuffer locks this same mutex, which is not recursive, so holding it here would
    // deadlock. The walk needs the fnext_ chain to stay intact meanwhile; the infilling mark keeps
    // AddToActiveFeeds from relinking these buffers.
    mutex.unlock();
    for (int i = 0; i < numFeeds; ++i, ent = ent->fnext_) {
      const ScanResponse& scanResp = resp.responses(i);
      iovec* iov = bufferOf[i] >= 0 ? iovArray->iov(bufferOf[i]) : nullptr;
      // Left to the second loop, with added[i] still 0.
      if (!ent->subscribed_ || scanResp.status() != 0) continue;
      int32_t sizeAdded = 0;
      // Rows without data of their own, or that do not lie inside it, are not applied: the
      // partition is read again.
      if ((scanResp.rows_size() > 0 && iov == nullptr) ||
          UpdateFeedBuffer(ent, scanResp, iov, &ent->needsRefill_, &sizeAdded) != 0) {
        // ResetIov is not reached on this path, so the data buffer stays with iovArray.
        unapplied |= uint64_t{1} << i;
        continue;
      }
      // The rows' buffer is the scanner's now.
      if (iov != nullptr) iovArray->ResetIov(bufferOf[i]);
      added[i] = sizeAdded;
    }
    mutex.lock();
    // The second pass starts over under the mutex and does what touches lists, flags and
    // references.
    ent = wi->feedList_;
    for (int i = 0; i < numFeeds; ++i) {
      // Saved first, because the active list and the retry list both reuse fnext_ and the
      // reference may be dropped below.
      FeedBuffer* next = ent->fnext_;
      const ScanResponse& scanResp = resp.responses(i);
      const bool hasRows = scanResp.rows_size() > 0;
      const int status = scanResp.status();
      // Applied rows stay claimed, also those of a partition unsubscribed meanwhile: its
      // scanner gives them back when it goes.
      wi->claimUsed_ += added[i];
      // Tested again, since the buffer may have been unsubscribed while the mutex was released.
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
        // Must come before AddToActiveFeeds, which refuses a buffer still marked infilling.
        RemoveFeedFromInFilling(ent);
        if (hasRows) {
          listener_->AddFeedToHasDataList(ent);
          hasNewResults = true;
        }
        // A buffer that wants no refill goes on neither the active nor the inactive list here.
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
        // Pushed at the front, so the retry list runs in reverse order of the request.
        ent->fnext_ = *retryScanList;
        *retryScanList = ent;
      }
      ent = next;
    }
  }
  // What remains are partitions the reply did not cover: with five requested and three answered,
  // the fourth and fifth go back to the active list to be asked for again. Unsubscribed ones are
  // refused there and only released.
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
  // Held across both loops, because LookupFeedHashMap reads the client's fid table without locking
  // it.
  client.LockOpenStream();
  // While the notification thread is in error no buffer is made inactive; moves back to active are
  // still carried out.
  if (resp.activetoinactivefeeds_size() > 0 && !notificationThreadInError_) {
    VEKT_TRACE(StreamsListener, Debug, "Moving active feeds to inactive");
    for (const MessageFetchResponse_FeedInfo& info : resp.activetoinactivefeeds()) {
      FeedBuffer* feed = LookupFeedHashMap(&client, info);
      // A buffer that is in a request, paused or already inactive is left as it is.
      if (feed == nullptr || feed->listType_ != FeedsListTypeActive) continue;
      VEKT_TRACE(StreamsListener, Info,
                 "NotifyInactive Stream: [%s] Topic: [%s] feedid %d binding %p helper %d "
                 "activatedSeq %llu prevNSeq %llu",
                 VEKT_FEED_ARGS(feed),
                 static_cast<void*>(FirstBinding(feed->bindings_, feed->numBindings_)), wi->helper_,
                 static_cast<unsigned long long>(feed->activatedAtSeq_),
                 static_cast<unsigned long long>(wi->prevNotificationThreadSeq_));
      // The notice counts only if the request was made after the last activation. With a buffer
      // activated at 42, a request that had seen 41 changes nothing, while one that had seen 42
      // moves it.
      if (wi->prevNotificationThreadSeq_ >= feed->activatedAtSeq_) {
        // The removal has to come first, since AddInactiveFeed aborts on a buffer that is still
        // listed.
        RemoveFeedFromActiveList(feed);
        DeactivateFeed(feed);
        AddInactiveFeed(feed);
      }
    }
  }
  VEKT_TRACE(StreamsListener, Debug, "Moving inactive feeds to active");
  // Handled after the moves to inactive, so a partition named in both lists ends up active.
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

// Builds the callbacks the scanner uses for one reply. Needs the listener's mutex, which
// UpdateFeedBuffer takes around the call. The two pointers are stored as given and must stay valid
// for as long as the hooks are used.
FetchHooks MessageFetcher::ScanHooks(FeedBuffer* fb, bool* needsRefillp,
                                     int32_t* sizeAddedToBufferp) {
  FeedBufferOwner& owner = *fb->listener_;
  FetchHooks hooks;
  hooks.needsRefillp = needsRefillp;
  hooks.getNextKey = RunnelGetNextKey;
  hooks.sizeAddedToBufferp = sizeAddedToBufferp;
  // Cleared for each reply, so that nothing from an earlier one remains when the CDC decoder is
  // not needed.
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

// Hands one reply's rows to the buffer's scanner and returns 0 or the scanner's error, on which
// the caller has the partition read again. Call it without the listener's mutex: it takes that
// twice for short steps and leaves it free while the scanner works. The buffer must have a
// scanner.
int MessageFetcher::UpdateFeedBuffer(FeedBuffer* fb, const ScanResponse& resp, iovec* iov,
                                     bool* needsRefillp, int32_t* sizeAddedToBufferp) {
  FeedBufferOwner& owner = *fb->listener_;
  FetchHooks hooks;
  {
    const std::lock_guard lock(owner.ListenerMutex());
    hooks = ScanHooks(fb, needsRefillp, sizeAddedToBufferp);
  }
  // A reply without rows may come without a data buffer; the scanner then gets an empty one, not a
  // null pointer.
  iovec none{};
  if (const int err =
          fb->scanner_->UpdateScanAheadBuffer(resp, iov != nullptr ? iov : &none, hooks);
      err != 0) {
    return err;
  }
  // The end of the partition is reported only when the configuration asks for it and the scanner
  // counts at least one empty scan.
  if (!owner.config().negativeOffsetOnEof() || fb->scanner_->nemptyscans() <= 0) return 0;
  const std::lock_guard lock(owner.ListenerMutex());
  MaybeQueueEndOfPartition(fb);
  return 0;
}

}  // namespace vekt::fs
