// The read-only topic operations: a topic's metadata row with its compaction statistics, and the
// partition statistics that the stream service keeps, of a tablet or of one partition's key range.
#include <cerrno>
#include <cstdint>

#include "cluster/fid.h"
#include "file/inode/inode.h"
#include "proto/runnelserver.pb.h"
#include "stream/admin/admin_stream.h"
#include "stream/admin/runnel_admin.h"
#include "stream/admin/topic_checks.h"
#include "stream/client/stream_info.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_names.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The sequence just below the end of a partition's key range: its head.
constexpr int64_t kHeadSeq = 0x7ffffffffffffffe;

}  // namespace

// The row is read first and its statistics are then added to the same entry. A topic marked as
// deleted is not refused here, unlike in StatTopicFeed, so the caller has to look at isdeleted
// itself.
int RunnelAdmin::GetTopicMetaEntry(StringRef topicFullName, RunnelTopicMetaEntry* tentry) {
  StringRef streamName;
  StringRef topicName;
  if (int err = SplitTopicFullName(topicFullName, &streamName, &topicName); err != 0) return err;
  AdminStream stream(*this);
  // A failed Open returns its error directly; once the stream is open, every way out passes its
  // outcome through Result.
  if (int err = stream.Open(streamName); err != 0) return err;
  const OwnedRowKey topicKey(keyFormat().EncodeTopicMetaKey(topicName, false));
  if (int err = LookupTopicMetaEntry(*this, stream.get(), true, topicKey.get(), {}, false, tentry);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "Lookup TopicMetaEntry for topic %s failed with err %s (%lld)",
               Printable(topicName), STRERROR(err), static_cast<long long>(err));
    return stream.Result(err);
  }
  // The statistics key contains topicuniq, which comes from the row just read, so the two lookups
  // cannot change places.
  const OwnedRowKey lcKey(keyFormat().EncodeTopicLcKey(topicName, tentry->topicuniq()));
  return stream.Result(LookupLcStats(*this, stream.get(), lcKey.get(), topicName, tentry));
}

int RunnelAdmin::StatFeedsOnTablet(StringRef streamName, const FidMsg& fid,
                                   TopicFeedStatResponse* tresp) {
  // The argument is a stream path with no topic in it, so it goes through the path check and not
  // through SplitTopicFullName.
  if (CheckStreamPathIsValid(streamName) != 0) {
    // The caller's own bytes, up to their size.
    VEKT_TRACE(StreamsClient, Err, "Invalid streamName %s", streamName.view());
    return EINVAL;
  }
  AdminStream stream(*this);
  if (int err = stream.Open(streamName); err != 0) return err;
  return stream.Result(StreamService(*stream.get()->vekClient())
                           .RunnelStatFeedsOnTablet(*stream.get()->inode(), Fid(fid), tresp));
}

// Turns the partition into a range of message keys and asks the stream service for the statistics
// of that range. The topic's row has to be read first, because message keys contain its topicuniq.
int RunnelAdmin::StatTopicFeed(StringRef topicFullName, int feedId, bool headOnly,
                               TopicFeedStatInfo* fstat) {
  StringRef streamName;
  StringRef topicName;
  if (int err = SplitTopicFullName(topicFullName, &streamName, &topicName); err != 0) return err;
  AdminStream stream(*this);
  if (int err = stream.Open(streamName); err != 0) return err;
  RunnelTopicMetaEntry entry;
  {
    // The lookup key is needed for this one call, so the block ends its life before the message
    // keys are made.
    const OwnedRowKey topicKey(keyFormat().EncodeTopicMetaKey(topicName, false));
    if (int err =
            LookupTopicMetaEntry(*this, stream.get(), true, topicKey.get(), {}, false, &entry);
        err != 0) {
      return stream.Result(err);
    }
  }
  // Deleting a topic only marks its row, so finding the row does not yet mean that the topic
  // exists.
  if (entry.isdeleted()) {
    VEKT_TRACE(StreamsClient, Err, "RunnelTopicFeedStat for topic %s, topic is deleted",
               Printable(topicName));
    return stream.Result(ENOENT);
  }
  // Normally the range starts at sequence 0; with headOnly it starts at kHeadSeq, one below the
  // largest int64, which leaves only the very end of the partition's range.
  const OwnedRowKey startKey(keyFormat().EncodeMsgKey(topicName, feedId, entry.topicuniq(),
                                                      headOnly ? kHeadSeq : 0, false));
  // The form without a sequence gives the upper bound. Both bounds take the same topic, partition
  // and topicuniq, which keeps the range within one partition.
  const OwnedRowKey endKey(keyFormat().EncodeMsgKey(topicName, feedId, entry.topicuniq()));
  int err = 0;
  if (startKey.get().empty() || endKey.get().empty()) {
    // A partition id that no key can hold; an empty bound would stand for the whole table.
    VEKT_TRACE(StreamsClient, Err, "RunnelTopicFeedStat for topic %s, invalid partitionId %d",
               Printable(topicName), feedId);
    err = EINVAL;
  } else {
    err = StreamService(*stream.get()->vekClient())
              .RunnelTopicFeedStat(*stream.get()->inode(), startKey.get(), endKey.get(), fstat,
                                   false);
    if (err != 0) {
      VEKT_TRACE(StreamsClient, Err,
                 "RunnelTopicFeedStat for topic %s failed, err = %s (%lld), partitionId = %d",
                 Printable(topicName), STRERROR(err), static_cast<long long>(err), feedId);
    } else {
      // The service was given a key range and not a partition id, so the id is filled in here, and
      // only on success.
      fstat->set_feedid(static_cast<uint32_t>(feedId));
    }
  }
  return stream.Result(err);
}

}  // namespace vekt::fs
