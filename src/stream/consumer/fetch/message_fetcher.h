// A consumer's fetcher: the partitions whose tablets one set of servers holds, read through one
// file client. It keeps sixteen fetch work items, each one MessageFetch call that bundles a scan
// per partition: the main item is the fetcher thread's notification request, sent over and over
// (the server may hold it while every candidate partition fitted), and fifteen helpers that the
// consumer runs on queue threads when there is more to read than one call carries.
//
// A partition buffer of the fetcher is on its active list (to be fetched), its inactive list (the
// server said nothing new has come), inside one work item's request (in filling), or on none;
// independently, a buffer whose start offset is not known yet waits on the start-offset list. The
// feed map finds a buffer from the partition descriptors of a reply. Every activation is stamped
// with the fetcher's notification sequence, so that a reply to a request filled before it cannot
// send the buffer back to the inactive list.
//
// Every list, counter and work item's bookkeeping is guarded by the consumer mutex
// (`FeedBufferOwner::ListenerMutex`). A work item's request, reply and received data belong to the
// one thread that runs its call, which is made without the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/iov_array.h"
#include "stream/consumer/feed/feed_buffer.h"

struct iovec;

namespace vekt::fs {

class AsyncReqBuffer;
class CredentialsMsg;
class FetcherWorkItem;
class MessageFetchRequest;
class MessageFetchResponse;
class MessageFetchResponse_FeedInfo;
class MessageFetcher;
class RunnelClient;
class ScanResponse;
struct FetchHooks;

// What a fetcher needs of its consumer beyond what the partition buffers do; the same consumer
// implements both. Every call is made with the consumer mutex held, unless it says otherwise.
class MessageFetcherOwner : public FeedBufferOwner {
 public:
  // The streams client whose open streams name the tables in fetch replies.
  virtual RunnelClient& StreamsClient() = 0;
  // The consumer's listener id at this moment.
  virtual StringRef ListenerId() = 0;
  // Offers a buffer to poll (its data or its error); refused while its polling is disabled.
  virtual void AddFeedToHasDataList(FeedBuffer* feed) = 0;
  virtual void RemoveFeedFromHasDataList(FeedBuffer* feed) = 0;
  // Starts an idle helper of `fetcher` when the memory budget allows.
  virtual void ScheduleMessageFetcherHelper(MessageFetcher* fetcher) = 0;
  // Wakes the polls waiting for data. Called without the mutex, after the data was added under it.
  virtual void FetchedNewData() = 0;
  // Whether a poll has waited since the last call for rows that a fetch under way kept it from
  // taking (it found a partition's scanner held, or batches not yet taken up), and forgets it.
  // The fetch that ends then wakes the polls, rows or not.
  virtual bool TakePollWaitingOnAFetch() = 0;
  // Takes over the partitions of `list` (linked through `fnext_`, in filling, each holding a
  // reference of the work item): re-reads them or moves them to the fetcher of their servers.
  // Called without the mutex.
  virtual void RetryFeedsAndMoveToCorrectFetcher(FetcherWorkItem* wi, FeedBuffer* list) = 0;
  // The committed offset or the reset policy's; may release the mutex while it reads. ENOENT: no
  // committed offset and no policy.
  virtual int GetStartOffset(FeedBuffer* feed, int64_t* startOffset) = 0;
  // The buffer assigned to the partition now (the subscription map's), or null.
  virtual FeedBuffer* FindAssigned(RunnelTopicFeed* feed) const = 0;
  // The fetcher whose bindings the buffer carries, or null.
  virtual MessageFetcher* FetcherOf(const FeedBuffer* buffer) const = 0;

 protected:
  ~MessageFetcherOwner() = default;
};

class FetcherWorkItem {
 public:
  FetcherWorkItem() = default;
  FetcherWorkItem(const FetcherWorkItem&) = delete;
  FetcherWorkItem& operator=(const FetcherWorkItem&) = delete;
  ~FetcherWorkItem();

  void Init(MessageFetcher* fetcher, MessageFetchRequest* req, MessageFetchResponse* resp);
  // Gives back the part of the reservation that no partition buffer took, and the call's data.
  void ReleaseMem(bool updateSizeOnly);

  VekClient* vekClnt_ = nullptr;
  MessageFetcher* fetcher_ = nullptr;
  MessageFetchRequest* req_ = nullptr;
  MessageFetchResponse* resp_ = nullptr;
  FeedBuffer* feedList_ = nullptr;  // request order, through `fnext_`; one reference each
  IovArray iovArray_;
  int32_t numFeeds_ = 0;
  uint64_t prevNotificationThreadSeq_ = 0;
  int32_t memRsvd_ = 0;
  int32_t claimUsed_ = 0;
  bool helper_ = true;
  std::condition_variable memClaimCV_;
  AsyncReqBuffer* rbuf_ = nullptr;
  FetcherWorkItem* inext_ = nullptr;
  FetcherWorkItem* iprev_ = nullptr;
};

class MessageFetcher {
 public:
  static constexpr int kMaxParallelRpcs = 16;
  static constexpr int kMaxMsgFetchSlots = 64;
  static constexpr uint32_t kMessageFetchRpcBuffer = 262144;
  static constexpr int32_t kMaxRunnelFeedBufferPrefetched = 65536;

  MessageFetcher();
  MessageFetcher(const MessageFetcher&) = delete;
  MessageFetcher& operator=(const MessageFetcher&) = delete;
  ~MessageFetcher();

  // Once, under the consumer mutex. `bindings` may be null for the consumer's unbound fetcher;
  // the array must outlive the fetcher.
  void Init(RpcBinding* const* bindings, int numBindings, VekClient* vekclient,
            MessageFetcherOwner* listener);

  // Requests.

  void AddFetcherWIToIdleList(FetcherWorkItem* wi);
  void RemoveFetcherWIFromIdleList(FetcherWorkItem* wi);
  // Whether one more partition fits into a request; charges its slots.
  static bool CanAddFeedToWorkItem(int nemptyscans, int expectedScanSize, int* slotsReserved);
  // Fills the request from the front of the active list, after the item's memory was reserved.
  void PopulateFetcherWorkItem(FetcherWorkItem* wi);
  // Makes the call without the mutex, applies the reply or hands the partitions to the repair,
  // and gives the reservation back. Takes the mutex itself.
  void FetchMessagesForWI(FetcherWorkItem* wi);
  // Gives queued partitions their start offsets and starts fetching them. Takes the mutex.
  void FetchStartOffsets();

  // Replies.

  // Applies a successful reply, entered and left with the mutex held: the partitions' data, their
  // lists, the failed ones pushed on `*retryScanList`, and the server's moves between the active
  // and inactive lists. True when a subscribed partition got rows.
  bool UpdateFetcherWithResponse(FetcherWorkItem* wi, IovArray* iovArray,
                                 FeedBuffer** retryScanList);
  // Applies one partition's part of a reply to its buffer, without the consumer mutex: the rows
  // become a scan-ahead batch, decoded as the topic asks, `*sizeAddedToBufferp` the memory they
  // take. An empty scan of a drained partition queues one end-of-partition record per read
  // position when the consumer asks for them. `iov` is null for a response without rows; its data
  // is the buffer's once this succeeds. EINVAL for rows that do not lie inside the data, which
  // then stays the caller's.
  // The hooks of a scan of the buffer's partition: its rows decoded as its topic asks (the
  // conversion of change records set on the buffer), the refill and the memory added reported.
  // With the consumer mutex held.
  static FetchHooks ScanHooks(FeedBuffer* feedBuffer, bool* needsRefillp,
                              int32_t* sizeAddedToBufferp);
  [[nodiscard]] static int UpdateFeedBuffer(FeedBuffer* feedBuffer, const ScanResponse& resp,
                                            iovec* iov, bool* needsRefillp,
                                            int32_t* sizeAddedToBufferp);

  // Lists and map, all under the consumer mutex (the lookup also under the streams client's open
  // stream mutex).

  // Hands a buffer to this fetcher: active when its start offset is known, else queued for it.
  void AddFeed(FeedBuffer* feed);
  // Takes the buffer off every list and out of the map; a buffer in filling stays so.
  void RemoveFeed(FeedBuffer* feed);
  void AddFeedToHashMap(FeedBuffer* feed);
  void RemoveFeedFromHashMap(FeedBuffer* feed);
  // The buffer a reply's descriptor names, or null: an unknown table, a prefix that does not
  // decode, no such partition here, or another instance of its topic.
  FeedBuffer* LookupFeedHashMap(RunnelClient* client, const MessageFetchResponse_FeedInfo& info);
  void ActivateFeed(FeedBuffer* feed);
  void DeactivateFeed(FeedBuffer* feed);
  void AddToActiveFeeds(FeedBuffer* feed);
  void ActivateAndAddToActiveFeeds(FeedBuffer* feed);
  void RemoveFeedFromActiveList(FeedBuffer* feed);
  void AddInactiveFeed(FeedBuffer* feed);
  void RemoveFeedFromInactiveList(FeedBuffer* feed);
  void MarkFeedInFilling(FeedBuffer* feed);
  void RemoveFeedFromInFilling(FeedBuffer* feed);
  void MoveAllInactiveFeedsToActive();
  // The server's word that a partition has rows again: off the inactive list onto the active
  // one, or, elsewhere, activated anew so that no reply to an earlier request makes it inactive.
  void WakeFeed(FeedBuffer* feed);
  // A server takes every scan a request carries as its partition's fetch, and forgets that the
  // partition was quiet for this consumer, so it will not tell when rows come. A scan of a buffer
  // that has since left the fetcher (replaced by a seek) did that for the buffer that replaced
  // it, which then must not wait on the inactive list: it is woken, on whichever fetcher serves
  // it by now (another fetcher of the same server, say, once the client renewed that server's
  // bindings and the repair moved the replacement to the fetcher of the new ones).
  void WakeReplacementOf(FeedBuffer* replaced);
  void RemoveFeedFromAllLists(FeedBuffer* feed);

  // Polling control: a disabled buffer is on no list and nothing but EnablePolling brings it
  // back; it keeps its scanner, data and offsets unless its scanner was released meanwhile.
  void DisablePolling(FeedBuffer* feed);
  void EnablePolling(FeedBuffer* feed);
  // Moves the buffer, with its data and offsets, to `dest`.
  void MoveFeedToFetcher(FeedBuffer* feed, MessageFetcher* dest);

  RpcBinding* binding() const;
  RpcBinding* getBindingWithRR();
  RpcBinding* const* bindings() const { return bindings_; }
  int numBindings() const { return numBindings_; }
  VekClient* vekClient() const { return vekClnt_; }
  MessageFetcherOwner* listener() const { return listener_; }
  FetcherWorkItem* mainWI() const { return mainWI_; }
  FetcherWorkItem* workItem(int i) { return &fetcherWI_[i]; }
  int nIdleWI() const { return nIdleWI_; }
  FetcherWorkItem* idleWIHead() const { return idleWIHead_; }
  uint64_t notificationThreadSeqProcessed() const { return notificationThreadSeqProcessed_; }
  void IncNotificationThreadSeqProcessed() { ++notificationThreadSeqProcessed_; }
  bool notificationThreadInError() const { return notificationThreadInError_; }
  bool HasInactiveFeeds() const { return inactiveHead_ != nullptr; }
  bool IsHelperFetcherWorkItemInUse() const { return nIdleWI_ != kMaxParallelRpcs - 1; }
  FeedBuffer* activeHead() const { return activeHead_; }
  FeedBuffer* inactiveHead() const { return inactiveHead_; }
  FeedBuffer* fetchStartOffHead() const { return fetchStartOffHead_; }
  size_t feedMapSize() const { return feedMap_.size(); }
  // Buffers queued for their start offset since Init, so that the fetcher thread sees one queued
  // while it was resolving the others.
  uint64_t startOffsetQueued() const { return startOffsetQueued_; }

  // Set by the fetcher thread once it runs its loop; no helper is scheduled before.
  bool notificationThreadStarted_ = false;
  // A helper that the fetcher thread scheduled while it applied its own reply or its first
  // helper's, which it then sends itself before its next notification request rather than waking
  // a flusher for it.
  FetcherWorkItem* helperForThread_ = nullptr;
  // The fetcher thread waits on it for partitions; a helper's return to the idle list signals
  // the other.
  std::condition_variable activefeedCV_;
  std::condition_variable helperwiCV_;

 private:
  struct FeedHash {
    size_t operator()(RunnelTopicFeed* feed) const;
  };
  struct FeedEqual {
    bool operator()(RunnelTopicFeed* a, RunnelTopicFeed* b) const;
  };

  void AppendToStartOffsetList(FeedBuffer* feed);
  void UnlinkFromStartOffsetList(FeedBuffer* feed);
  bool OnStartOffsetList(const FeedBuffer* feed) const;

  RpcBinding* const* bindings_ = nullptr;
  int numBindings_ = 0;
  MessageFetcherOwner* listener_ = nullptr;
  std::unique_ptr<CredentialsMsg> creds_;
  VekClient* vekClnt_ = nullptr;
  std::unique_ptr<MessageFetchRequest[]> req_;
  std::unique_ptr<MessageFetchResponse[]> resp_;
  FetcherWorkItem fetcherWI_[kMaxParallelRpcs];
  FetcherWorkItem* mainWI_ = nullptr;
  FetcherWorkItem* idleWIHead_ = nullptr;
  FetcherWorkItem* idleWITail_ = nullptr;
  int nIdleWI_ = 0;
  FeedBuffer* activeHead_ = nullptr;
  FeedBuffer* activeTail_ = nullptr;
  FeedBuffer* inactiveHead_ = nullptr;
  FeedBuffer* inactiveTail_ = nullptr;
  FeedBuffer* fetchStartOffHead_ = nullptr;
  FeedBuffer* fetchStartOffTail_ = nullptr;
  uint64_t notificationThreadSeqProcessed_ = 0;
  uint64_t startOffsetQueued_ = 0;
  bool notificationThreadInError_ = false;
  // One entry per buffer handed over, keyed by that buffer's own identity, which lives as long as
  // the buffer and so as long as the entry; the map owns neither side. Buffers of one partition
  // may be mapped at once: descriptors find the one entered last (the highest `seq`).
  struct MappedFeed {
    FeedBuffer* feed;
    uint64_t seq;
  };
  FeedBuffer* FindMapped(RunnelTopicFeed* identity);
  std::unordered_multimap<RunnelTopicFeed*, MappedFeed, FeedHash, FeedEqual> feedMap_;
  uint64_t feedMapSeq_ = 0;
  std::atomic<uint32_t> bindingIdx_ = 0;
};

}  // namespace vekt::fs
