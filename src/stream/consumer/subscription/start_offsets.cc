// Where a newly assigned partition starts: its group's committed cursor, else the reset policy;
// and the last offset written to a partition, which the "latest" policy starts after.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/cursor_doc.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_feed.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/op_table.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

// One below the largest sequence: the start of the range whose statistics give the last one.
constexpr int64_t kLastRealSeq = 9223372036854775806;

}  // namespace

int ListenerImpl::FetchCursor(RunnelTopicFeed* feed, int32_t topicUniq, int64_t* offset,
                              std::string* metadata) {
  VEKT_TRACE(StreamsListener, Debug, "---- FetchCursor entry ---");
  *offset = 0;
  if (!isGroupMember()) {
    std::lock_guard lock(listenerMtx_);
    const FeedBuffer* buffer = FindAssigned(feed);
    if (buffer == nullptr) return ENOENT;
    if (buffer->commitOff_ == -1) return ENOMSG;
    *offset = buffer->commitOff_;
    if (metadata != nullptr) metadata->assign(buffer->commitMetadata_.view());
    return 0;
  }
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeListenerCommitOffsetKey(feed->topicName(), topicUniq,
                                                     feed->topicFeedID(), config().groupId());
  RunnelStreamInfo* sinfo = nullptr;
  Arena arena;
  int err = OpenStreamAndCache(feed->streamName(), &sinfo);
  if (err == 0) {
    const ClientUserScope user(*this);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    const StringRef field(Names().cfcursors());
    int* errs = nullptr;
    JsonRecord* rec = nullptr;
    err = jsonGet(table, &arena, &key, 1, &field, 1, &errs, &rec, false);
    if (errs == nullptr) {
      if (err == 0) err = EIO;
      VEKT_TRACE(StreamsListener, Err, "GET operation on stream %s failed with err %s (%lld)",
                 sinfo->inode()->name().c_str(), STRERROR(err), static_cast<long long>(err));
    } else if (errs[0] != 0) {
      err = errs[0];
      VEKT_TRACE(StreamsListener, Err, "GET operation for topic %s failed with err %s (%lld)",
                 Printable(key), STRERROR(err), static_cast<long long>(err));
    } else {
      err = DecodeCursor(key, rec != nullptr, rec != nullptr ? rec->getValue(field) : nullptr,
                         offset, metadata);
    }
  }
  apiCommonFreeArenas(arena.getNext());
  key.ReleaseMem();
  VEKT_TRACE(StreamsListener, Debug, "FetchCursor exit. err %d. offset %ld", err,
             static_cast<long>(*offset));
  CloseStream(sinfo, err);
  return err;
}

int ListenerImpl::GetStartOffset(FeedBuffer* buffer, std::unique_lock<std::mutex>& lock,
                                 int64_t* offset) {
  *offset = 0;
  if (buffer == nullptr || !buffer->subscribed_) return EINVAL;
  ListenerTopicEntry* topic = buffer->parentTopic_;
  RunnelTopicFeed* own = buffer->feedInfo_;
  const int64_t maxSeqNumAtCreate = own->maxSeqNumAtCreate();
  // Our reference keeps the buffer and its identity through the reads; whether it is still
  // subscribed after each says whether the answer still counts.
  buffer->IncRefCount();
  struct Held {
    FeedBuffer* buffer;
    ~Held() { buffer->DecRefCount(); }
  } held{buffer};
  if (isGroupMember()) {
    const int32_t topicUniq = topic->topicUniq();
    lock.unlock();
    int64_t committed = 0;
    std::string metadata;
    const int err = FetchCursor(own, topicUniq, &committed, &metadata);
    lock.lock();
    if (!buffer->subscribed_) return EINVAL;
    if (err == 0) {
      buffer->setCommitOff(committed);
      buffer->updateCommitMetadata(StringRef(metadata));
      // A cursor past the end, which no commit of ours writes, would read nothing until the
      // partition reached it, skipping what is written meanwhile: the policy decides instead.
      lock.unlock();
      bool past = false;
      int64_t end = 0;
      const int lookErr = PastTheEnd(own, topicUniq, committed,
                                     std::max<int64_t>(maxSeqNumAtCreate, 0), &past, &end);
      lock.lock();
      if (!buffer->subscribed_) return EINVAL;
      // Without the end the cursor is taken as it stands, as it always was.
      if (lookErr != 0 || !past) {
        *offset = committed;
        return 0;
      }
      VEKT_TRACE(StreamsListener, Info,
                 "Committed cursor %ld of %s lies past the end %ld: reset by auto.offset.reset",
                 static_cast<long>(committed), Printable(own->topicName()), static_cast<long>(end));
      switch (config().autoOffsetReset()) {
        case RESET_LATEST_OFFSET:
          *offset = end;
          return 0;
        case RESET_NONE:
          return ENOENT;
        case RESET_EARLIEST_OFFSET:
          return 0;
      }
      return 0;
    }
    // Only a missing or malformed cursor means nothing was committed. Any other failure is
    // returned, for the partition to be tried again, rather than letting the policy skip or
    // reread what the group has committed.
    if (err != ENOMSG && err != EINVAL) return err;
  }
  switch (config().autoOffsetReset()) {
    case RESET_LATEST_OFFSET: {
      int64_t start = maxSeqNumAtCreate;
      if (start == -1 && topic->type() == LG_TOPIC_SUBSCRIPTION) {
        // The end was not known when the partition was assigned: look it up now.
        const int32_t topicUniq = topic->topicUniq();
        lock.unlock();
        int64_t last = 0;
        const int err = FindLastSeqNum(own, topicUniq, &last);
        lock.lock();
        // Detached meanwhile: our reference may be the last, and the caller must not touch the
        // buffer again, whatever the look-up gave.
        if (!buffer->subscribed_) return EINVAL;
        if (err != 0) return err;
        start = LatestStartOffset(last);
      }
      if (start != -1) *offset = start;
      return 0;
    }
    case RESET_NONE:
      return ENOENT;
    case RESET_EARLIEST_OFFSET:
      return 0;
  }
  return 0;
}

int ListenerImpl::PastTheEnd(RunnelTopicFeed* feed, int32_t topicUniq, int64_t offset,
                             int64_t known, bool* past, int64_t* end) {
  *past = false;
  *end = known;
  if (offset <= known) return 0;
  int64_t last = 0;
  if (const int err = FindLastSeqNum(feed, topicUniq, &last)) return err;
  *end = LatestStartOffset(last);
  *past = offset > *end;
  return 0;
}

void ListenerImpl::KnownEnds(RunnelTopicFeed* const* feeds, uint32_t numFeeds,
                             std::vector<int64_t>* known, std::vector<int32_t>* topicUniqs) {
  known->assign(numFeeds, -1);
  topicUniqs->assign(numFeeds, 0);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    const FeedBuffer* buffer = FindAssigned(feeds[i]);
    if (buffer == nullptr) continue;
    // What poll delivered, and the end when the partition was made, are both stored offsets.
    (*known)[i] = std::max<int64_t>(
        {buffer->lastReadOff_ + 1, buffer->feedInfo_->maxSeqNumAtCreate(), int64_t{0}});
    (*topicUniqs)[i] = TopicUniq(buffer->parentTopic_);
  }
}

int ListenerImpl::FindLastSeqNum(RunnelTopicFeed* feed, int32_t topicUniq, int64_t* seqNum) {
  *seqNum = 0;
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStreamAndCache(feed->streamName(), &sinfo);
  if (err != 0) return err;
  if (topicUniq == 0) {
    CloseStream(sinfo, ENOENT);
    return ENOENT;
  }
  RunnelKeyFormat keys;
  StringRef startKey =
      keys.EncodeMsgKey(feed->topicName(), feed->topicFeedID(), topicUniq, kLastRealSeq, false);
  StringRef endKey = keys.EncodeMsgKey(feed->topicName(), feed->topicFeedID(), topicUniq);
  err = EINVAL;  // a partition id that no key can hold
  if (!startKey.empty() && !endKey.empty()) {
    const ClientUserScope user(*this);
    TopicFeedStatInfo stat;
    err = StreamService(*sinfo->vekClient())
              .RunnelTopicFeedStat(*sinfo->inode(), startKey, endKey, &stat, false);
    // A partition with nothing written has no maximum: -1, the offset before the first.
    if (err == 0) *seqNum = stat.has_maxseq() ? stat.maxseq() : -1;
  }
  startKey.ReleaseMem();
  endKey.ReleaseMem();
  CloseStream(sinfo, err);
  return err;
}

}  // namespace vekt::fs
