// The topic operations that change a topic: creation, edit, delete, and the request to compact it.
// Edits and deletes rewrite the topic's one metadata row through the edit loop of the topic rows,
// so concurrent writers are ordered by the row's update sequence and a loser decides afresh.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "cluster/fid.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/admin/admin_stream.h"
#include "stream/admin/runnel_admin.h"
#include "stream/admin/topic_checks.h"
#include "stream/client/stream_info.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_names.h"
#include "stream/topics/topic_writes.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

int32_t MaxFeedsPerTopic() { return RunnelInternalDefaults::default_instance().maxfeedspertopic(); }

int RefuseTimestampType(StringRef topicFullName, int ttype) {
  VEKT_TRACE(StreamsClient, Err, "Invalid timestamp type %d for topic %s", ttype,
             Printable(topicFullName));
  return EINVAL;
}

void TraceLookupFailure(StringRef topicName, int err) {
  VEKT_TRACE(StreamsClient, Err, "Lookup TopicMetaEntry for topic %s failed with err %s (%lld)",
             Printable(topicName), STRERROR(err), static_cast<long long>(err));
}

// The partitions and type an edit gives the row it read, into `next`, a copy of it. Ends the edit
// (not writing) with a count out of bounds, or with 0 when nothing is to change.
RowDecision EditChanges(StringRef topicName, int numFeeds, RunnelTimestampType ttype,
                        const RunnelTopicMetaEntry& read, RunnelTopicMetaEntry* next) {
  if (numFeeds != 0) {
    const int n = read.feedids_size();
    if (numFeeds > MaxFeedsPerTopic()) {
      VEKT_TRACE(StreamsClient, Err, "Topic %s cannot have more than %d partitions",
                 Printable(topicName), MaxFeedsPerTopic());
      return {.result = EINVAL};
    }
    if (numFeeds < n) {
      VEKT_TRACE(StreamsClient, Err, "Topic %s has %d partitions, cannot reduce to %d partitions",
                 Printable(topicName), n, numFeeds);
      return {.result = EINVAL};
    }
    if (numFeeds == n) {
      // The count stays; a new type is still written.
      if (ttype == NoTimestampType) return {.result = 0};
    } else {
      // Ids are never reused: new partitions go above every id the topic has had.
      int32_t maxFeedId = 0;
      for (const int32_t id : read.feedids()) maxFeedId = std::max(maxFeedId, id);
      if (maxFeedId > std::numeric_limits<int32_t>::max() - (numFeeds - n)) {
        VEKT_TRACE(StreamsClient, Err, "Topic %s has partition id %d, cannot add %d partitions",
                   Printable(topicName), maxFeedId, numFeeds - n);
        return {.result = EINVAL};
      }
      for (int32_t id = maxFeedId + 1; next->feedids_size() < numFeeds; ++id) next->add_feedids(id);
    }
  }
  if (ttype != NoTimestampType) next->set_timestamptype(ttype);
  return {.write = true};
}

// Rewrites a live topic's row by `change`, through the edit loop, on the stream opened for the
// call; `deleting` says which it is for the trace of a topic found deleted.
template <typename Change>
int RewriteTopic(RunnelClient& client, StringRef streamName, StringRef topicName, bool setUser,
                 bool deleting, const Change& change) {
  AdminStream stream(client);
  int familyId = 0;
  if (int err = stream.Open(streamName, &familyId); err != 0) return err;
  const OwnedRowKey topicKey(client.keyFormat().EncodeTopicMetaKey(topicName, false));
  const DecideRow decide = [&](int status, const RunnelTopicMetaEntry& read,
                               RunnelTopicMetaEntry* next) -> RowDecision {
    if (status != 0) {
      TraceLookupFailure(topicName, status);
      return {.result = status};
    }
    if (read.isdeleted()) {
      if (deleting) {
        VEKT_TRACE(StreamsClient, Err, "Topic %s already marked for delete", Printable(topicName));
      } else {
        VEKT_TRACE(StreamsClient, Err, "Cannot edit topic %s since it is deleted",
                   Printable(topicName));
      }
      return {.result = ENOENT};
    }
    *next = read;
    next->set_updateseq(read.updateseq() + 1);
    return change(read, next);
  };
  RunnelTopicMetaEntry written;
  EditEnd end = EditEnd::kDecided;
  return stream.Result(EditTopicRow(client, stream.get(), topicKey.get(), familyId, decide,
                                    &written, &end, setUser));
}

int CreateNamedTopic(RunnelClient& client, StringRef topicFullName, int numFeeds,
                     RunnelTimestampType ttype) {
  StringRef streamName;
  StringRef topicName;
  if (int err = SplitTopicFullName(topicFullName, &streamName, &topicName); err != 0) return err;
  if (!IsTimestampType(ttype)) return RefuseTimestampType(topicFullName, ttype);
  return CreateTopicInternal(client, streamName, topicName, numFeeds, ttype, false, nullptr);
}

}  // namespace

int SplitTopicFullName(StringRef topicFullName, StringRef* streamName, StringRef* topicName) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(topicFullName, &streamSz, &topicSz) != 0) {
    VEKT_TRACE(StreamsClient, Err, "Invalid topicFullName %s", Printable(topicFullName));
    return EINVAL;
  }
  GetTopicAndStreamNameFromFullPath(topicFullName, streamSz, topicSz, streamName, topicName);
  return 0;
}

bool IsTimestampType(int ttype) { return ttype >= NoTimestampType && ttype <= LogAppendTime; }

int32_t RunnelAdmin::CreateTopic(StringRef topicFullName, int numFeeds,
                                 const RunnelTimestampType& ttype) {
  // Before the name is looked at.
  if (numFeeds < 1) {
    VEKT_TRACE(StreamsClient, Err, "numFeeds must be >= 1");
    return EINVAL;
  }
  return CreateNamedTopic(*this, topicFullName, numFeeds, ttype);
}

int32_t RunnelAdmin::CreateTopic(StringRef topicFullName, const RunnelTimestampType& ttype) {
  // A count of 0 takes the stream's default.
  return CreateNamedTopic(*this, topicFullName, 0, ttype);
}

int32_t RunnelAdmin::EditTopic(StringRef topicFullName, bool setUser, int numFeeds,
                               RunnelTimestampType ttype) {
  StringRef streamName;
  StringRef topicName;
  if (int err = SplitTopicFullName(topicFullName, &streamName, &topicName); err != 0) return err;
  if (!IsTimestampType(ttype)) return RefuseTimestampType(topicFullName, ttype);
  return RewriteTopic(*this, streamName, topicName, setUser, false,
                      [&](const RunnelTopicMetaEntry& read, RunnelTopicMetaEntry* next) {
                        return EditChanges(topicName, numFeeds, ttype, read, next);
                      });
}

int32_t RunnelAdmin::DeleteTopic(StringRef topicFullName) {
  StringRef streamName;
  StringRef topicName;
  if (int err = SplitTopicFullName(topicFullName, &streamName, &topicName); err != 0) return err;
  return RewriteTopic(*this, streamName, topicName, true, true,
                      [](const RunnelTopicMetaEntry&, RunnelTopicMetaEntry* next) {
                        next->set_isdeleted(true);
                        return RowDecision{.write = true};
                      });
}

int32_t RunnelAdmin::CompactTopic(StringRef topicFullName) {
  StringRef streamName;
  StringRef topicName;
  if (int err = SplitTopicFullName(topicFullName, &streamName, &topicName); err != 0) return err;
  AdminStream stream(*this);
  bool compact = false;
  if (int err = stream.Open(streamName, nullptr, &compact); err != 0) return err;
  if (!compact) {
    VEKT_TRACE(StreamsClient, Err, "Compaction for stream %s is not enabled. Topic %s ",
               Printable(streamName), Printable(topicName));
    // Nothing about the stream went wrong.
    stream.Result(0);
    return EINVAL;
  }
  RunnelTopicMetaEntry entry;
  {
    const OwnedRowKey topicKey(keyFormat().EncodeTopicMetaKey(topicName, false));
    if (int err =
            LookupTopicMetaEntry(*this, stream.get(), true, topicKey.get(), {}, false, &entry);
        err != 0) {
      TraceLookupFailure(topicName, err);
      return stream.Result(err);
    }
  }
  if (entry.isdeleted()) {
    VEKT_TRACE(StreamsClient, Err, "Cannot compact topic %s since it is deleted",
               Printable(topicName));
    return stream.Result(ENOENT);
  }
  FidMsg table;
  stream.get()->inode()->primaryFid().CopyTo(&table);
  const int err =
      StreamService(*stream.get()->vekClient())
          .AddLogCompactionEvent(table, CompactionEnable, &topicName, entry.topicuniq());
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "Cannot compact topic %s, error %d", Printable(topicName), err);
  }
  return stream.Result(err);
}

}  // namespace vekt::fs
