// One assigned partition of a consumer: the meeting point of its threads. Fetchers put the rows
// the servers return into the partition's scanner, used as a scan-ahead buffer filled from
// outside; poll drains it into result sets; commits and position queries read its offsets; the
// fetcher's lists, the consumer's has-data list and the subscription map link it by the intrusive
// pointers below.
//
// Counted: each holder that keeps the pointer across a release of the consumer mutex holds one
// reference (the subscription map, a fetch request, a result set's partition record, a commit, a
// position query, a start-offset lookup). Every reference on the buffer is also one on its topic
// entry. The lists and the has-data list hold none: a buffer leaves all of them before the
// subscription map drops its reference. The last reference deletes the buffer, which gives back
// its scanner's memory, its stream handle (with the scanner's last error) and its identity.
//
// Every field and the counts are guarded by the consumer mutex (`FeedBufferOwner::ListenerMutex`);
// `subscribed_` is written under it and may be read without it. MessageFetcher::UpdateFeedBuffer
// fills the scanner without the mutex, under the scanner's own fetch mutex and protected by its
// fetch request's reference. Lock order: consumer mutex, then the scanner's fetch mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/string_ref.h"
#include "stream/consumer/decode/cdc_decoder.h"

struct iovec;

namespace vekt::fs {

class Arena;
class Inode;
class ListenerTopicEntry;
class RpcBinding;
class RunnelConfig;
class RunnelStreamInfo;
class RunnelTopicFeed;
class ScanResponse;
class Scanner;
class TableState;
class VekClient;
struct ScannedRow;

// What a partition buffer needs of the consumer that owns it. The consumer implements it; every
// call but FindLastSeqNum is made with the consumer mutex held (a buffer is destroyed under it,
// unless its creator deletes it before publishing it). The topic entry is opaque to the buffer:
// it only hands it back here.
class FeedBufferOwner {
 public:
  virtual std::mutex& ListenerMutex() = 0;
  virtual const RunnelConfig& config() const = 0;
  // The consumer's count of buffers between Init and destruction.
  virtual void FeedBufferAllocated() = 0;
  virtual void FeedBufferFreed() = 0;
  // Gives back the stream reference a buffer owned, with the last error its scanner met.
  virtual void CloseStream(RunnelStreamInfo* sinfo, int err) = 0;
  // Returns scan-ahead memory to the consumer's budget, which may grant it to waiting fetches.
  virtual void ReleaseBufferMemClaim(int32_t claim, bool updateSizeOnly) = 0;
  // Makes the calling thread act for the consumer's user, for the scanner's requests.
  virtual void SetThreadUserLocal(VekClient* client) = 0;
  // The partition errors waiting for the next poll; the list takes ownership of `feed`.
  virtual size_t FeedWithErrorListSize() const = 0;
  virtual void AddTopicFeedToFeedWithErrorList(RunnelTopicFeed* feed, int err) = 0;
  // The highest offset written to the partition of that topic instance. Without the mutex.
  virtual int FindLastSeqNum(RunnelTopicFeed* feed, int32_t topicUniq, int64_t* lastSeq) = 0;

  // Result sets that refer to the consumer, counted so that the consumer outlives them: a C
  // caller may destroy the consumer before the records of its last poll. With the mutex held;
  // the release of the last one after Close may queue the consumer's deletion, never run it.
  virtual void ResultSetCreated() = 0;
  virtual void ResultSetReleased() = 0;

  // The topic entry: its count moves with the buffer's, and the last release destroys it.
  virtual void AcquireTopic(ListenerTopicEntry* topic) = 0;
  virtual void ReleaseTopic(ListenerTopicEntry* topic) = 0;
  virtual int64_t TopicUpdateSeqNum(ListenerTopicEntry* topic) = 0;
  virtual int32_t TopicUniq(ListenerTopicEntry* topic) = 0;
  // Whether the topic's rows are change records converted for this consumer; if so, sets the
  // family maps that convert them, which live as long as the topic entry.
  virtual bool NeedCDCDecoder(ListenerTopicEntry* topic, CdcFeedView* view) = 0;

 protected:
  ~FeedBufferOwner() = default;
};

// The fetcher list a buffer is on.
enum FeedsListType : int32_t {
  FeedsListTypeNone = 0,
  FeedsListTypeActive = 1,
  FeedsListTypeInactive = 2,
  FeedsListTypeInfilling = 3,  // taken into a fetch request in flight
};

enum FeedState : int32_t {
  FeedInitState = 0,
  FeedActivatedState = 1,
  FeedDeactivatedState = 2,
};

// Each cursor put of a partition takes the next ticket and is sent only once every put with an
// earlier ticket has ended, so puts reach the row in the order their commits began: a commit that
// returned 0 is never overwritten by one begun before it. Under the consumer mutex.
struct CommitOrder {
  uint64_t started = 0;  // the last ticket taken
  uint64_t ended = 0;    // every ticket up to this one has ended
};

class FeedBuffer {
 public:
  FeedBuffer() = default;
  FeedBuffer(const FeedBuffer&) = delete;
  FeedBuffer& operator=(const FeedBuffer&) = delete;
  // Deleted through DecRefCount, or by its creator when it was never published.
  ~FeedBuffer();

  // Takes `feedInfo` and one reference on `sinfo`. A null `startOffset`: the start is looked up
  // later. Takes no reference on the buffer.
  void Init(RunnelTopicFeed* feedInfo, RunnelStreamInfo* sinfo, ListenerTopicEntry* topic,
            const int64_t* startOffset, FeedBufferOwner* listener);

  void IncRefCount();
  // May delete the buffer. When only the subscription map's reference is left on a buffer whose
  // polling is disabled, releases the scanner and its memory.
  void DecRefCount();
  // The topic entry's update sequence, on which a commit conditions its cursor write.
  int64_t assignSeqNum() const;
  void ReleaseScanner();
  // Opens the scanner at `startOff_`, from the row that may hold it; `scanner_` must be null.
  void InitNewScanner();

  void setCommitOff(int64_t off) { commitOff_ = off; }
  // Stores an owned copy of `metadata` in place of the last one.
  void updateCommitMetadata(StringRef metadata);

  // The offset of the next message the consumer would read: true when the buffer cannot say
  // (nothing delivered and no valid start offset), *offset then holding the first stored offset
  // or the caller's value. Releases the consumer mutex around its scan.
  bool getNextSeqNum(int64_t* offset);
  // The first stored offset at or after the start offset, else the partition's end; 0, or why
  // not with *offset unchanged (EAGAIN when too many rows hold only earlier messages).
  int getFirstUnexpiredRecordOffset(int64_t* offset);

  RunnelStreamInfo* sinfo_ = nullptr;
  Inode* inode_ = nullptr;
  Scanner* scanner_ = nullptr;
  RunnelTopicFeed* feedInfo_ = nullptr;
  bool startOffsetValid_ = false;
  ListenerTopicEntry* parentTopic_ = nullptr;
  bool needsRefill_ = false;
  int64_t lastReadOff_ = -1;  // the last offset poll delivered; -1: none
  int64_t lastReadOffTS_ = 0;
  int64_t commitOff_ = -1;  // -1: none known
  // The order of the partition's cursor puts, which a seek hands on to the buffer it puts in
  // this one's place.
  std::shared_ptr<CommitOrder> commitOrder_ = std::make_shared<CommitOrder>();
  StringRef commitMetadata_;
  int64_t startOff_ = 0;
  int64_t lastEOFOff_ = -2;  // `lastReadOff_` when the last end-of-partition record was considered
  RpcBinding* const* bindings_ = nullptr;  // the fetcher's key, with `vekClnt_`
  int32_t numBindings_ = 0;
  std::atomic<bool> subscribed_ = false;  // also read by the fetch replies without the mutex
  uint32_t refCount_ = 0;
  bool pollingEnabled_ = true;
  // Resumed while a fill of its scanner was under way: it rejoins the has-data list when the fill
  // ends, since poll may not read the scanner before that.
  bool resumedInFill_ = false;
  bool hasData_ = false;
  int32_t listType_ = FeedsListTypeNone;
  int32_t state_ = FeedInitState;
  FeedBuffer* fnext_ = nullptr;  // the fetcher's active or inactive list, or a fetch request
  FeedBuffer* fprev_ = nullptr;
  FeedBuffer* hdnext_ = nullptr;  // the consumer's has-data list
  FeedBuffer* hdprev_ = nullptr;
  FeedBuffer* fcOffsetNext_ = nullptr;  // the fetcher's start-offset list
  FeedBuffer* fcOffsetPrev_ = nullptr;
  VekClient* vekClnt_ = nullptr;
  bool snapshotFeed_ = false;  // a snapshot or mirror table: never committed on the server
  int32_t error_ = 0;          // reported by poll for the partition
  FeedBufferOwner* listener_ = nullptr;
  uint64_t activatedAtSeq_ = 0;
  bool paused_ = false;
  // The conversion of the fetch being applied, set before its rows are decoded.
  CdcFeedView cdcView_;
};

// Queues the end-of-partition record of a drained buffer, once per read position; with the
// consumer mutex held and the scanner's fetch mutex not. Poll calls it too.
void MaybeQueueEndOfPartition(FeedBuffer* feedBuffer);
// The same for a caller that holds the scanner's fetch mutex already, as poll does when it finds
// a buffer drained.
void MaybeQueueEndOfPartitionFetchLocked(FeedBuffer* feedBuffer);

// The scanner's change-data row decoder: the message row decoder, then the conversion of each
// value to its change record's text.
int CDCDecodeStreamScannedRow(TableState& table, Arena* arena, ScannedRow* srow, FeedBuffer* feed);

}  // namespace vekt::fs
