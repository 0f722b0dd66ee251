// The fetcher's lists and feed map: which list a partition buffer is on, the feed map from a
// reply's descriptors to buffers, the start-offset list, pause and resume, and the move of a
// buffer to another fetcher.
#include <cstdint>
#include <mutex>
#include <utility>

#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/consumer/fetch/fetch_reply.h"
#include "stream/consumer/fetch/message_fetcher.h"
#include "stream/consumer/fetch/message_fetcher_internal.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using fetch_internal::FetcherPeerText;
using fetch_internal::kFetcherPeerTextSize;
using fetch_internal::Require;

// The fetcher's lists are intrusive: a buffer carries the links of the list it is on.
template <FeedBuffer* FeedBuffer::*Next, FeedBuffer* FeedBuffer::*Prev>
void Append(FeedBuffer*& head, FeedBuffer*& tail, FeedBuffer* feed) {
  // The buffer must not be on a list through this pair of links: both are overwritten unread, so
  // old neighbours would go on pointing at it.
  feed->*Next = nullptr;
  feed->*Prev = tail;
  if (tail != nullptr) {
    tail->*Next = feed;
  } else {
    // On an empty list the buffer becomes head as well as tail.
    head = feed;
  }
  tail = feed;
}

// Takes a buffer out without a search, since its own links name its neighbours. With A, B, C and B
// removed, A's next becomes C and C's prev becomes A, while head and tail stay. Removing a sole
// entry leaves both head and tail null. The buffer must really be on the list whose ends are
// passed in.
template <FeedBuffer* FeedBuffer::*Next, FeedBuffer* FeedBuffer::*Prev>
void Unlink(FeedBuffer*& head, FeedBuffer*& tail, FeedBuffer* feed) {
  if (feed->*Prev != nullptr) (feed->*Prev)->*Next = feed->*Next;
  if (feed->*Next != nullptr) (feed->*Next)->*Prev = feed->*Prev;
  if (head == feed) head = feed->*Next;
  if (tail == feed) tail = feed->*Prev;
  // Cleared last, because the lines above still read these links. OnStartOffsetList depends on the
  // clearing: a leftover link would make a removed buffer look listed.
  feed->*Next = feed->*Prev = nullptr;
}

// The active and inactive lists share this one pair of links, so a buffer can be on one of them at
// most, and listType_ says which. The start-offset list has links of its own and is independent of
// listType_.
constexpr auto AppendFetched = Append<&FeedBuffer::fnext_, &FeedBuffer::fprev_>;
constexpr auto UnlinkFetched = Unlink<&FeedBuffer::fnext_, &FeedBuffer::fprev_>;

}  // namespace

// Lists and map.

void MessageFetcher::AddFeed(FeedBuffer* feed) {
  // Replaces the bindings of an earlier fetcher when the buffer was moved here.
  feed->bindings_ = bindings_;
  feed->numBindings_ = numBindings_;
  if (feed->startOffsetValid_) {
    ActivateAndAddToActiveFeeds(feed);
  } else {
    // Without a start offset the buffer waits here instead of on the active list. This path does
    // not reach the wake-up in AddToActiveFeeds, hence the notify below.
    AppendToStartOffsetList(feed);
    activefeedCV_.notify_one();
  }
  AddFeedToHashMap(feed);
}

// Undoes AddFeed. A buffer that is part of a running request keeps its infilling mark, and the
// handling of the reply ends that.
void MessageFetcher::RemoveFeed(FeedBuffer* feed) {
  RemoveFeedFromAllLists(feed);
  RemoveFeedFromHashMap(feed);
}

// Enters the buffer under its partition identity. Several buffers may share an identity, for
// example an old and a new one for the same partition, so each entry carries a rising sequence
// number and FindMapped takes the highest.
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

// Compares buffers and not just identities, so that another buffer of the same partition keeps its
// entry. It does not ask for subscribed_, as adding does: a buffer unsubscribed since then must
// still lose its entry.
void MessageFetcher::RemoveFeedFromHashMap(FeedBuffer* feed) {
  auto [it, end] = feedMap_.equal_range(feed->feedInfo_);
  for (; it != end; ++it) {
    if (it->second.feed == feed) {
      feedMap_.erase(it);
      return;
    }
  }
}

// Returns the buffer entered last under an identity equal to the given one, or null. With entries
// numbered 3 and 7 it returns the buffer of 7, whatever order the map yields them in.
FeedBuffer* MessageFetcher::FindMapped(RunnelTopicFeed* identity) {
  const MappedFeed* latest = nullptr;
  auto [it, end] = feedMap_.equal_range(identity);
  for (; it != end; ++it) {
    if (latest == nullptr || it->second.seq > latest->seq) latest = &it->second;
  }
  return latest != nullptr ? latest->feed : nullptr;
}

// Resolves a descriptor in a reply to a buffer of this fetcher: the table fid gives the stream
// path, the decoded descriptor the topic, partition and topicUniq. Null means the notice concerns
// no buffer here, and the callers skip it. The caller holds the client's open-stream lock, as the
// unlocked fid lookup requires.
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
  // The buffers' identities are normalized, so the probe must be too before it can match one.
  probe.Normalize();
  FeedBuffer* feed = FindMapped(&probe);
  if (feed == nullptr) {
    VEKT_TRACE(StreamsListener, Debug,
               "StreamName:[%s] TopicName:[%s] FeedID:[%d] TopicUniq:[%d] missing",
               Printable(streamPath->view()), Printable(topic.view()), feedId, topicUniq);
    return nullptr;
  }
  // A match by name is not enough: if the reply speaks of topicUniq 5 and the buffer's topic has
  // 6, the notice is about another topic and is dropped.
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

// Marks the buffer activated and stamps it with the next sequence number. A request to make it
// inactive takes effect only if its fetch had already seen that number, so a later activation wins
// over an older reply. Unsubscribed and paused buffers keep their state and old number.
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

// Changes the state only. Unlinking is the caller's part, and activatedAtSeq_ keeps its last
// value.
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
  // A buffer already on a list or in a request is left alone. Callers can therefore call this
  // without checking, and the links of a request's list are not overwritten.
  if (!feed->subscribed_ || !feed->pollingEnabled_ || feed->listType_ != FeedsListTypeNone) return;
  feed->listType_ = FeedsListTypeActive;
  VEKT_TRACE(StreamsListener, Debug,
             "Add Active Feed Stream: [%s] Topic: [%s] feedid %d to binding %p",
             VEKT_FEED_ARGS(feed), static_cast<void*>(binding()));
  AppendFetched(activeHead_, activeTail_, feed);
  activefeedCV_.notify_one();
  // A helper is asked for only when the buffer already has a scanner; otherwise the notify is the
  // only wake-up.
  if (feed->scanner_ != nullptr) listener_->ScheduleMessageFetcherHelper(this);
}

// A buffer that is already listed or in a request still gets a new sequence number here, though
// the second call does nothing for it.
void MessageFetcher::ActivateAndAddToActiveFeeds(FeedBuffer* feed) {
  ActivateFeed(feed);
  AddToActiveFeeds(feed);
}

void MessageFetcher::RemoveFeedFromActiveList(FeedBuffer* feed) {
  // Unlinking with the wrong list's ends could leave the other list's head or tail pointing at the
  // removed buffer, so a mismatch ends the process.
  Require(feed->listType_ == FeedsListTypeActive, "feed->listType_ == FeedsListTypeActive");
  feed->listType_ = FeedsListTypeNone;
  VEKT_TRACE(StreamsListener, Debug, "Remove Active Feed Stream: [%s] Topic: [%s] feedid %d",
             VEKT_FEED_ARGS(feed));
  UnlinkFetched(activeHead_, activeTail_, feed);
}

// Stricter than AddToActiveFeeds: a buffer still on a list or in a request aborts the process. An
// unsubscribed or paused buffer ends up on no list.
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
  // Sets the mark without unlinking, so the buffer must be off the active and inactive lists by
  // now. From here its fnext_ can chain the request's buffers.
  feed->listType_ = FeedsListTypeInfilling;
}

void MessageFetcher::RemoveFeedFromInFilling(FeedBuffer* feed) {
  VEKT_TRACE(StreamsListener, Debug, "Remove Infilling Feed Stream: [%s] Topic: [%s] feedid %d",
             VEKT_FEED_ARGS(feed));
  feed->listType_ = FeedsListTypeNone;
  // EnablePolling leaves this flag when it resumes a buffer in the middle of a request. Its rows
  // are offered to poll now, and the exchange makes that happen once.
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

// Called when a request ends for a buffer that was unsubscribed. The partition may have been
// assigned again with a new buffer, perhaps on another fetcher, so that one is looked up and woken
// on the fetcher serving it.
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
  // The whole list is detached first, and the loop then walks the old chain in its order.
  inactiveHead_ = inactiveTail_ = nullptr;
  while (feed != nullptr) {
    // Read before the links are cleared, since appending to the active list reuses them.
    FeedBuffer* next = feed->fnext_;
    feed->fnext_ = feed->fprev_ = nullptr;
    // Without this reset AddToActiveFeeds would refuse the buffer, and it would be on no list.
    feed->listType_ = FeedsListTypeNone;
    ActivateAndAddToActiveFeeds(feed);
    feed = next;
  }
  VEKT_TRACE(StreamsListener, Debug, "--- MoveAllInactiveFeedsToActive done ---");
}

// An infilling buffer keeps its mark and its fnext_, because the request's list still runs through
// it.
void MessageFetcher::RemoveFeedFromAllLists(FeedBuffer* feed) {
  if (feed->listType_ == FeedsListTypeActive) RemoveFeedFromActiveList(feed);
  if (feed->listType_ == FeedsListTypeInactive) RemoveFeedFromInactiveList(feed);
  if (feed->hasData_) listener_->RemoveFeedFromHasDataList(feed);
  if (!feed->startOffsetValid_) UnlinkFromStartOffsetList(feed);
  DeactivateFeed(feed);
}

void MessageFetcher::AppendToStartOffsetList(FeedBuffer* feed) {
  // Counts arrivals, not the length of the list: unlinking does not lower it.
  ++startOffsetQueued_;
  // A main item waiting for memory looks the start up meanwhile.
  if (mainWI_ != nullptr) mainWI_->memClaimCV_.notify_all();
  Append<&FeedBuffer::fcOffsetNext_, &FeedBuffer::fcOffsetPrev_>(fetchStartOffHead_,
                                                                 fetchStartOffTail_, feed);
}

bool MessageFetcher::OnStartOffsetList(const FeedBuffer* feed) const {
  // A sole entry has two null links, so only the head tells it from a buffer that is not listed.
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
  // The entry in the feed map stays. Notices still find the buffer, but ActivateFeed and
  // AddToActiveFeeds turn it away while polling is off.
  RemoveFeedFromAllLists(feed);
  feed->pollingEnabled_ = false;
}

void MessageFetcher::EnablePolling(FeedBuffer* feed) {
  VEKT_TRACE(StreamsListener, Info, "StreamName:[%s] TopicName:[%s] TopicFeedId %d enable polling",
             VEKT_FEED_ARGS(feed));
  if (feed->pollingEnabled_) return;
  // Set before the calls below, which ignore a paused buffer.
  feed->pollingEnabled_ = true;
  if (feed->scanner_ != nullptr) {
    ActivateAndAddToActiveFeeds(feed);
    // A request from before the pause is still out, so the add above did nothing.
    // RemoveFeedFromInFilling offers the rows to poll when that request ends.
    if (feed->listType_ == FeedsListTypeInfilling) {
      feed->resumedInFill_ = true;
    } else {
      // A poll waiting on another thread takes what the buffer holds now: a full buffer goes in no
      // fetch, whose end would wake it.
      listener_->AddFeedToHasDataList(feed);
      listener_->FetchedNewData();
    }
    return;
  }
  feed->error_ = 0;
  if (feed->startOffsetValid_) {
    // The start only moves forward: with a start of 100, a last read offset of 250 makes it 250,
    // while 40 or -1 leaves it at 100.
    if (feed->lastReadOff_ != -1 && feed->lastReadOff_ > feed->startOff_) {
      feed->startOff_ = feed->lastReadOff_;
    }
    feed->InitNewScanner();
    ActivateAndAddToActiveFeeds(feed);
  } else {
    // DisablePolling took the buffer off this list, so it has to queue again for its start offset.
    AppendToStartOffsetList(feed);
    activefeedCV_.notify_one();
  }
}

void MessageFetcher::MoveFeedToFetcher(FeedBuffer* feed, MessageFetcher* dest) {
  // Read before RemoveFeed, which takes the buffer off the has-data list. It is put back at the
  // end so that rows already fetched stay visible to poll.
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
