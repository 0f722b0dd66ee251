/*
 * Keeps a consumer's reading state for one partition: its references, its scanner, its offsets and
 * its notices of reaching the end. Init must come before other use and leaves the count at zero;
 * the buffer deletes itself when DecRefCount brings the count back there. InitNewScanner opens a
 * scan from startOff_, and ReleaseScanner returns its memory claim and closes it. Topic
 * references, memory claims and buffer counts all go through the owning listener, which must
 * therefore outlive the buffer.
 */
#include "stream/consumer/feed/feed_buffer.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "format/stream/key_layout.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/decode/cdc_decoder.h"
#include "stream/consumer/decode/message_decoder.h"
#include "stream/consumer/feed/feed_identity.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kMaxFeedsWithError = 100;
constexpr int kMaxNFetcherBuffer = 8;
constexpr size_t kMaxFetcherSize = 65536;

// A key of the key format, freed when it goes out of scope.
struct OwnedKey {
  StringRef key;
  ~OwnedKey() { key.ReleaseMem(); }
};

}  // namespace

void FeedBuffer::Init(RunnelTopicFeed* feedInfo, RunnelStreamInfo* sinfo, ListenerTopicEntry* topic,
                      const int64_t* startOffset, FeedBufferOwner* listener) {
  feedInfo_ = feedInfo;
  sinfo_ = sinfo;
  inode_ = sinfo->inode();
  vekClnt_ = sinfo->vekClient();
  scanner_ = nullptr;
  listType_ = FeedsListTypeNone;
  hasData_ = subscribed_ = needsRefill_ = startOffsetValid_ = paused_ = false;
  refCount_ = 0;
  bindings_ = nullptr;
  numBindings_ = 0;
  pollingEnabled_ = true;
  lastReadOffTS_ = 0;
  lastReadOff_ = -1;
  commitOff_ = -1;
  // Without a start offset startOff_ is left unset, and startOffsetValid_ staying false is what
  // says so.
  if (startOffset != nullptr) {
    startOff_ = *startOffset;
    startOffsetValid_ = true;
  }
  lastEOFOff_ = -2;
  parentTopic_ = topic;
  snapshotFeed_ = vekClnt_ != nullptr && inode_ != nullptr &&
                  StreamService(*vekClnt_).VerifySnapshotInode(*inode_);
  error_ = 0;
  listener_ = listener;
  activatedAtSeq_ = 0;
  state_ = FeedInitState;
  listener_->FeedBufferAllocated();
}

// Each reference on the buffer also holds one on its topic, so parentTopic_ stays usable for as
// long as the buffer is referenced.
void FeedBuffer::IncRefCount() {
  listener_->AcquireTopic(parentTopic_);
  ++refCount_;
}

void FeedBuffer::DecRefCount() {
  --refCount_;
  listener_->ReleaseTopic(parentTopic_);
  // One reference left on a subscribed buffer that is not being polled means no other holder needs
  // the scanner, so its memory is given back early.
  if (refCount_ == 1 && subscribed_ && !pollingEnabled_) ReleaseScanner();
  // The caller must not touch the buffer after this call unless it holds another reference.
  if (refCount_ == 0) delete this;
}

int64_t FeedBuffer::assignSeqNum() const { return listener_->TopicUpdateSeqNum(parentTopic_); }

void FeedBuffer::ReleaseScanner() {
  if (scanner_ == nullptr) return;
  // The claim is measured by the scanner itself, so it is returned before the scanner is closed
  // and deleted.
  listener_->ReleaseBufferMemClaim(scanner_->MemoryUsage(), false);
  (void)scanner_->Close();
  delete scanner_;
  scanner_ = nullptr;
}

FeedBuffer::~FeedBuffer() {
  if (listener_ == nullptr) return;  // never initialised
  // Taken now because ReleaseScanner clears scanner_, and CloseStream wants the scan's error.
  const int err = scanner_ != nullptr ? scanner_->fetchererr() : 0;
  ReleaseScanner();
  listener_->CloseStream(sinfo_, err);
  delete feedInfo_;
  feedInfo_ = nullptr;
  listener_->FeedBufferFreed();
  delete[] commitMetadata_.data();
  commitMetadata_ = StringRef();
}

// The old copy is freed first, so the argument must not point into it. Empty metadata just leaves
// none.
void FeedBuffer::updateCommitMetadata(StringRef metadata) {
  delete[] commitMetadata_.data();
  commitMetadata_ = StringRef();
  if (metadata.size() == 0) return;
  char* copy = new char[metadata.size()];
  std::memcpy(copy, metadata.data(), metadata.size());
  commitMetadata_ = StringRef(copy, metadata.size());
}

// Any earlier scanner must have been released, as scanner_ is overwritten, and startOff_ must be
// set.
void FeedBuffer::InitNewScanner() {
  // A row can hold several messages, so the one at startOff_ may sit in a row keyed earlier; the
  // scan backs up by a full row's worth. Were the limit 100, offset 250 would start at 150 and
  // offset 60 at 0, never below.
  const int64_t seq =
      startOff_ > stream_keys::kMaxMsgsPerRow ? startOff_ - stream_keys::kMaxMsgsPerRow : 0;
  const int32_t topicUniq = listener_->TopicUniq(parentTopic_);
  RunnelKeyFormat keys;
  const OwnedKey start{
      keys.EncodeMsgKey(feedInfo_->topicName(), feedInfo_->topicFeedID(), topicUniq, seq, false)};
  const OwnedKey stop{
      keys.EncodeMsgKey(feedInfo_->topicName(), feedInfo_->topicFeedID(), topicUniq)};
  char startText[128];
  char stopText[128];
  VEKT_TRACE(StreamsListener, Info, "Constructed start key:[%s] stop key:[%s] startOffset %llu",
             DumpPrintableString(start.key.data(), start.key.size(), startText, sizeof startText),
             DumpPrintableString(stop.key.data(), stop.key.size(), stopText, sizeof stopText),
             static_cast<unsigned long long>(startOff_));
  // The consumer's user for the set-up; a caller's thread (a seek, a resume) gets its own back.
  const ScopedUser keep;
  listener_->SetThreadUserLocal(vekClnt_);
  auto scanner = std::make_unique<Scanner>();
  const RowConstraint constraint;
  // A scanner whose set-up failed reports it from its first fetch.
  (void)scanner->InitInternal(*vekClnt_, vekClnt_->TableStateOf(*inode_), start.key.view(),
                              stop.key.view(), constraint, true, kMaxNFetcherBuffer,
                              kMaxFetcherSize);
  scanner->SetConsumerId(listener_->config().clientIdNum());
  scanner_ = scanner.release();
}

// For callers not holding the scanner's fetch mutex. Those that do call the other form directly,
// which also expects a scanner to exist.
void MaybeQueueEndOfPartition(FeedBuffer* fb) {
  Scanner* scanner = fb->scanner_;
  if (scanner == nullptr) return;
  const std::lock_guard fetchLock(*scanner->fetchMutex());
  MaybeQueueEndOfPartitionFetchLocked(fb);
}

void MaybeQueueEndOfPartitionFetchLocked(FeedBuffer* fb) {
  Scanner* scanner = fb->scanner_;
  // The end is noted once per read position. Init sets lastReadOff_ to -1 and lastEOFOff_ to -2,
  // so even an empty partition is noted; both are then -1, and nothing more is queued until a read
  // moves lastReadOff_ on.
  if (scanner->HasMoreRows() || scanner->nemptyscans() <= 0 ||
      fb->lastEOFOff_ >= fb->lastReadOff_) {
    return;
  }
  RunnelTopicFeed& feed = *fb->feedInfo_;
  VEKT_TRACE(StreamsListener, Debug,
             "Feed Stream: [%s] Topic: [%s] feedid %d adding EOF with nemptyscans %d lastEOFOff "
             "%lld",
             Printable(feed.streamName().view()), Printable(feed.topicName().view()),
             feed.topicFeedID(), scanner->nemptyscans(), static_cast<long long>(fb->lastEOFOff_));
  if (fb->listener_->FeedWithErrorListSize() < static_cast<size_t>(kMaxFeedsWithError)) {
    // A copy is queued because feedInfo_ is deleted with the buffer, which may go before the entry
    // is consumed.
    fb->listener_->AddTopicFeedToFeedWithErrorList(CopyFeedIdentity(feed), -1);
  }
  fb->lastEOFOff_ = fb->lastReadOff_;
}

int CDCDecodeStreamScannedRow(TableState& table, Arena* arena, ScannedRow* srow, FeedBuffer* feed) {
  // A refused row has no messages to convert, so its error is returned before cdcView_ is used.
  if (const int err = DecodeStreamScannedRow(table, arena, srow); err != 0) return err;
  return DecodeCDCRecord(arena, srow, feed->cdcView_);
}

}  // namespace vekt::fs
