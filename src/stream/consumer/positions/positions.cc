// What the consumer answers about partitions: how many a topic has, whether one exists, where its
// group committed and where the next poll of it reads.
#include <cerrno>
#include <cstring>
#include <string>

#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_names.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A new[] copy with a terminating NUL that the size leaves out; empty gives null.
StringRef CopyMetadata(std::string_view text) {
  if (text.empty()) return StringRef();
  auto* bytes = new char[text.size() + 1];
  std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  return StringRef(bytes, text.size());
}

}  // namespace

// A negative result is an error and anything else is a count: -1 for a path that fails validation,
// otherwise a negated error code. The count is the number of feed ids in the topic's metadata row.
int ListenerImpl::FeedCount(StringRef fullName) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(fullName, &streamSz, &topicSz) != 0) return -1;
  StringRef stream;
  StringRef topic;
  GetTopicAndStreamNameFromFullPath(fullName, streamSz, topicSz, &stream, &topic);
  RunnelStreamInfo* sinfo = nullptr;
  // On failure there is no stream to give back, so this path returns without CloseStream; from
  // here on the stream must be closed.
  if (const int err = OpenStream(stream, true, &sinfo); err != 0) return -err;
  StringRef key = keyFormat().EncodeTopicMetaKey(topic, false);
  RunnelTopicMetaEntry row;
  const int err = LookupTopicMetaEntry(*this, sinfo, true, key, topic, false, &row);
  // The encoded key is released by hand, so this has to come before the return on error below.
  key.ReleaseMem();
  CloseStream(sinfo, err);
  // The lookup's code may have either sign: 2 becomes -2 and -2 stays -2, so neither can be taken
  // for a count.
  if (err != 0) return err < 0 ? err : -err;
  return row.feedids_size();
}

// Reads the topic's metadata row and confirms that the partition is listed in it before giving out
// the topic's uniq. On failure `topicUniq` is 0 and `updateSeq` is left as it was.
int ListenerImpl::FetchTopicUniq(RunnelTopicFeed* feed, int32_t* topicUniq, int64_t* updateSeq) {
  *topicUniq = 0;
  RunnelStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(feed->streamName(), true, &sinfo); err != 0) return err;
  StringRef key = keyFormat().EncodeTopicMetaKey(feed->topicName(), false);
  RunnelTopicMetaEntry row;
  int err = LookupTopicMetaEntry(*this, sinfo, true, key, StringRef(), false, &row);
  key.ReleaseMem();
  // The lookup succeeds for a row marked deleted, so the mark is checked here and turned into
  // ENOENT.
  if (err == 0 && row.isdeleted()) {
    VEKT_TRACE(StreamsListener, Debug, "Stream %s topic %s is deleted",
               Printable(feed->streamName()), Printable(feed->topicName()));
    err = ENOENT;
  } else if (err == 0) {
    bool found = false;
    // Membership in the row's list decides, not a range check on the id.
    for (const int32_t id : row.feedids()) found = found || id == feed->topicFeedID();
    if (!found) {
      VEKT_TRACE(StreamsListener, Debug, "Stream %s topic %s does not have feed with id %d",
                 Printable(feed->streamName()), Printable(feed->topicName()), feed->topicFeedID());
      err = EINVAL;
    } else {
      *topicUniq = row.topicuniq();
      if (updateSeq != nullptr) *updateSeq = row.updateseq();
    }
  }
  // Reached by both failure and success once the stream is open, so that each successful open is
  // matched by a close.
  CloseStream(sinfo, err);
  return err;
}

// Asks the assigned buffer first and the stored cursor second. The mutex covers just the first
// part; the metadata and cursor reads run without it.
int ListenerImpl::QueryCommitted(RunnelTopicFeed* feed, int64_t* offset, StringRef* metadata) {
  {
    const std::lock_guard lock(listenerMtx_);
    const FeedBuffer* buffer = FindAssigned(feed);
    // -1 means that this buffer knows of no commit, so the stored cursor has to answer.
    if (buffer != nullptr && buffer->commitOff_ != -1) {
      *offset = buffer->commitOff_;
      VEKT_TRACE(StreamsListener, Debug, "QueryCommitted: topic %s:%s found committed offset %lld",
                 Printable(feed->streamName()), Printable(feed->topicName()),
                 static_cast<long long>(*offset));
      // Copied while the mutex is still held, because the text belongs to the buffer.
      if (metadata != nullptr) *metadata = CopyMetadata(buffer->commitMetadata_.view());
      return 0;
    }
  }
  int32_t topicUniq = 0;
  if (const int err = FetchTopicUniq(feed, &topicUniq); err != 0) return err;
  std::string text;
  const int err = FetchCursor(feed, topicUniq, offset, metadata != nullptr ? &text : nullptr);
  if (err == 0 && metadata != nullptr) *metadata = CopyMetadata(text);
  return err;
}

// Tries, in order, the buffer's own next position, the committed offset, the partition's end when
// the buffer's feed was created (under the "latest" policy), and finally 0. An unassigned
// partition gives ENOENT.
int ListenerImpl::QueryPosition(RunnelTopicFeed* feed, int64_t* offset) {
  *offset = 0;
  int64_t latest = -1;
  bool unknown = false;
  {
    std::unique_lock lock(listenerMtx_);
    FeedBuffer* buffer = FindAssigned(feed);
    if (buffer == nullptr) {
      VEKT_TRACE(StreamsListener, Err, "Positioned queried for a unsubscribed feed");
      return ENOENT;
    }
    // The reference keeps the buffer while the position search releases the mutex.
    buffer->IncRefCount();
    // Read now for the fallback below, since the buffer may be gone once the mutex is released.
    latest = buffer->feedInfo_->maxSeqNumAtCreate();
    // True means that no position is known; the value written to `offset` counts only when this is
    // false.
    unknown = buffer->getNextSeqNum(offset);
    buffer->DecRefCount();
  }
  if (!unknown) {
    VEKT_TRACE(StreamsListener, Debug, "QueryPosition: topic %s:%s (valid_start) offset %lld",
               Printable(feed->streamName()), Printable(feed->topicName()),
               static_cast<long long>(*offset));
    return 0;
  }
  // Unknown: the fallbacks start from 0, whatever the search left.
  *offset = 0;
  int64_t committed = 0;
  // QueryCommitted locks the consumer mutex itself, which is why the block above has ended. Any
  // error from it, not just a missing commit, leads on to the reset policy.
  if (QueryCommitted(feed, &committed, nullptr) == 0) {
    // A committed 42 gives 42; a committed 0 or -1 leaves 0. Both return here without consulting
    // the reset policy.
    if (committed > *offset) {
      *offset = committed;
      VEKT_TRACE(StreamsListener, Debug, "QueryPosition: topic %s:%s (committed) offset %lld",
                 Printable(feed->streamName()), Printable(feed->topicName()),
                 static_cast<long long>(*offset));
    }
    return 0;
  }
  // -1 means the end was not recorded, and then even the "latest" policy falls through to 0.
  if (config().autoOffsetReset() == RESET_LATEST_OFFSET && latest != -1) {
    *offset = latest;
    VEKT_TRACE(StreamsListener, Debug, "QueryPosition: topic %s:%s (latest) offset %lld",
               Printable(feed->streamName()), Printable(feed->topicName()),
               static_cast<long long>(*offset));
    return 0;
  }
  VEKT_TRACE(StreamsListener, Debug, "QueryPosition: topic %s:%s (invalid_start) offset %lld",
             Printable(feed->streamName()), Printable(feed->topicName()),
             static_cast<long long>(*offset));
  return 0;
}

}  // namespace vekt::fs
