/*
 * Finds, for each partition, the offset of the first message at or after a given time. The array
 * form of OffsetsForTimes makes a list of pending entries and repeats the list form until the list
 * is empty or the budget is spent. Handle opens an entry's stream and checks its topic and
 * partition, Search scans the message rows, and AnswerFromRow picks the message within a row. The
 * Outcome passed back says whether the entry is done; the others stay in the list for the next
 * pass.
 */
#include "stream/topics/offsets_for_times.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/topics/offset_backoff.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_lookup.h"
#include "table/document/json_codec.h"
#include "table/document/row_pieces.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int64_t kNoTimestamp = -1;
// Has two uses: the time reported when the answer is the partition's end, and a message time that
// AnswerFromRow does not accept as an answer.
constexpr int64_t kLastTimestamp = std::numeric_limits<int64_t>::max();

// A scan of a partition's message rows from the first put at or after the constraint's minimum
// time, one row per request: the first row it returns is the answer's row, or close to it.
class RunnelTimeIndexScanner : public Scanner {
 public:
  int Init(VekClient& client, Inode& table, std::string_view startKey, std::string_view stopKey,
           const RowConstraint& constraint) {
    const int err = Scanner::Init(client, client.TableStateOf(table), startKey, stopKey, constraint,
                                  ScannerOptions{});
    if (err == 0) SetMaxRowsPerScan(1);
    return err;
  }
};

// A scanned message row decoded into its messages; 0 or why not.
int DecodeRow(TableState& table, const ScannedRow& row, Arena* arena, MessageRowFields* out) {
  PerCFRowCol** pieces = nullptr;
  // The key lies in front of the row in the same buffer, so the row's own bytes start at
  // keyLength.
  int err = CutRowPieces(arena, std::string_view(row.data + row.keyLength, row.rowLength),
                         row.families, row.fIds, row.fLengths, false, &pieces);
  auto* record = NewInArena<JsonRecord>(arena, row.data, row.keyLength, arena, false, false, false);
  if (err == 0) err = JsonCoDec::decode(arena, table, pieces, row.families, record);
  if (err != 0) return err;
  const Document* doc = record->getDocument();
  if (doc == nullptr) return EINVAL;
  return DecodeMessageRow(StringRef(row.data, row.keyLength), doc, doc->GetRowTs()->SignedTime(),
                          arena, out);
}

// The status goes into the caller's error slot; settled decides whether the entry leaves the
// pending list. A missing topic gives ENOENT and false and is asked again, while a failed scan
// gives its error and true.
struct Outcome {
  int status;
  bool settled;
};

// No message at or after the time: the end of the partition as its consumer knows it, else none.
Outcome AnswerEnd(RunnelClient& client, const FeedOffset& fo, const std::string& topic) {
  VEKT_TRACE(StreamsClient, Debug, "offsetsfortimes: scanner returned zero rows for topic %s",
             Printable(topic));
  int64_t lastSeq = -1;
  const int err = client.FindLastSeqNumOfHeldFeed(*fo.feed_, &lastSeq);
  VEKT_TRACE(StreamsClient, Debug, "offsetsfortimes: FindLastSeqNum topic %s lastSeq %lld err %d",
             Printable(topic), static_cast<long long>(lastSeq), err);
  *fo.outOffset_ = err == 0 ? lastSeq + 1 : -1;
  // A last sequence of 41 gives offset 42 with the largest time; a failed lookup gives -1 for
  // both. Either way the entry is settled with status 0.
  if (fo.outTime_ != nullptr) *fo.outTime_ = err == 0 ? kLastTimestamp : kNoTimestamp;
  return {0, true};
}

// Reads rows from the first the time index gives until one holds a message at or after the time.
Outcome Search(RunnelClient& client, RunnelStreamInfo* sinfo, const FeedOffset& fo,
               const std::string& topic, StringRef startKey, StringRef stopKey, Arena* arena) {
  const int64_t time = *fo.time_;
  RowConstraint constraint;
  constraint.set_mintimestamp(time);
  VekClient& vek = *sinfo->vekClient();
  RunnelTimeIndexScanner scanner;
  if (int err = scanner.Init(vek, *sinfo->inode(), startKey.view(), stopKey.view(), constraint);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "offsetsfortimes: scanner init returned error %d for topic %s",
               err, Printable(topic));
    return {err, true};
  }
  // Every way out after a good Init goes through here, so the scanner is closed. The outcome is
  // worked out before the call, so AnswerEnd still runs with the scanner open.
  const auto close = [&](Outcome outcome) {
    (void)scanner.Close();
    return outcome;
  };
  for (;;) {
    ScannedRow row;
    int got = 0;
    if (int err = scanner.Next(1, &row, &got); err != 0) {
      VEKT_TRACE(StreamsClient, Err, "offsetsfortimes: scanner returned error %d for topic %s", err,
                 Printable(topic));
      return close({err, true});
    }
    if (got == 0) return close(AnswerEnd(client, fo, topic));
    MessageRowFields fields;
    // A row that does not decode says nothing of the messages: the entry ends with its error.
    if (int err = DecodeRow(vek.TableStateOf(*sinfo->inode()), row, arena, &fields); err != 0) {
      VEKT_TRACE(StreamsClient, Err, "offsetsfortimes: row of topic %s does not decode, error %d",
                 Printable(topic), err);
      return close({err, true});
    }
    const TimeAnswer answer = AnswerFromRow(fields, time);
    // The constraint asked for rows no older than the time, so a row like this shows that it was
    // not applied. The entry is settled with ENOSYS, as another pass would not help.
    if (answer.kind == TimeAnswer::kRowTooOld) {
      VEKT_TRACE(StreamsClient, Err,
                 "offsetsfortimes: row timestamp %ld input timestamp %ld Server should be upgraded",
                 static_cast<long>(fields.timestamp), static_cast<long>(time));
      return close({ENOSYS, true});
    }
    if (answer.kind == TimeAnswer::kFound) {
      if (fo.outTime_ != nullptr) *fo.outTime_ = answer.time;
      *fo.outOffset_ = answer.offset;
      return close({0, true});
    }
    // The row is new enough but gave no message that fits, so the scan goes on; it ends at the
    // latest when no row is left.
    VEKT_TRACE(StreamsClient, Debug, "offsetsfortimes: row timestamp %ld input timestamp %ld",
               static_cast<long>(fields.timestamp), static_cast<long>(time));
  }
}

Outcome Handle(RunnelClient& client, const FeedOffset& fo, RunnelKeyFormat& keys, Arena* arena,
               std::vector<std::pair<RunnelStreamInfo*, int>>& sinfoVec) {
  RunnelTopicFeed& feed = *fo.feed_;
  const std::string stream(feed.streamName().view());
  const std::string topic(feed.topicName().view());
  RunnelStreamInfo* sinfo = nullptr;
  if (int err = client.OpenStreamAndCache(feed.streamName(), &sinfo); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "open stream on %s failed with error %d", Printable(stream),
               err);
    // Returned without done: no handle was added, so the last one in the list would belong to
    // another entry.
    return {err, false};
  }
  sinfoVec.emplace_back(sinfo, 0);
  // The last element is this entry's own handle, since a call adds one at most and nothing else
  // changes the list meanwhile.
  const auto done = [&](Outcome outcome) {
    sinfoVec.back().second = outcome.status;
    return outcome;
  };

  RunnelTopicMetaEntry te;
  const StringRef topicKey = keys.EncodeTopicMetaKey(feed.topicName(), false);
  const int err = LookupTopicMetaEntry(client, sinfo, true, topicKey, feed.topicName(), false, &te);
  // A topic may still be created, so its absence is worth another pass; other lookup errors settle
  // the entry.
  if (err == ENOENT) {
    VEKT_TRACE(StreamsClient, Err, "offsetsfortimes: missing entry for topic %s in stream %s",
               Printable(topic), Printable(stream));
    return done({ENOENT, false});
  }
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err,
               "offsetsfortimes: lookup topic %s in stream %s failed with error %d",
               Printable(topic), Printable(stream), err);
    return done({err, true});
  }
  const int32_t feedId = feed.topicFeedID();
  if (feedId < 0 || feedId >= te.feedids_size()) {
    VEKT_TRACE(StreamsClient, Err,
               "OffsetsForTimes for stream %s hit error. Topic %s : partition %d doesn't exist.",
               Printable(stream), Printable(topic), feedId);
    return done({ENOENT, false});
  }
  // Both keys need te.topicuniq(), so the topic's row has to be read first. The range begins at
  // sequence 0.
  const StringRef startKey = keys.EncodeMsgKey(feed.topicName(), feedId, te.topicuniq(), 0, false);
  const StringRef stopKey = keys.EncodeMsgKey(feed.topicName(), feedId, te.topicuniq());
  return done(Search(client, sinfo, fo, topic, startKey, stopKey, arena));
}

}  // namespace

// Takes the first message in row order that is late enough, not the one with the smallest time.
// For time 15, a row of sequence 100 with message times 10, 40, 20 and offset deltas 0, 2, 2 gives
// c = 1, offset 100 + 1 + 2 = 103 and time 40.
TimeAnswer AnswerFromRow(const MessageRowFields& row, int64_t time) {
  if (row.timestamp < time) return {TimeAnswer::kRowTooOld};
  for (int c = 0; c < row.numMsgs; ++c) {
    const int64_t msgTime = row.msgTimestamps[c];
    if (msgTime < time) continue;
    // Ends the search of this row, later messages included, and sends the scan to the next one.
    if (msgTime == kLastTimestamp) break;
    return {TimeAnswer::kFound, row.seq + c + row.msgOffsetDeltas[c], msgTime};
  }
  return {TimeAnswer::kNextRow};
}

void OffsetsForTimes(RunnelClient& client, std::vector<FeedOffset>& feedOffsets) {
  VEKT_TRACE(StreamsClient, Debug, " -- Enter ListenerImpl OffsetsForTimes -- ");
  Arena arena;
  RunnelKeyFormat keys(&arena);
  // Each handle is given back with the status of its own entry, so that a stale one is dropped.
  std::vector<std::pair<RunnelStreamInfo*, int>> sinfoVec;
  sinfoVec.reserve(feedOffsets.size());
  // From the last, so that erasing never moves an entry still to be handled.
  for (size_t i = feedOffsets.size(); i-- > 0;) {
    const FeedOffset& fo = feedOffsets[i];
    const Outcome outcome = Handle(client, fo, keys, &arena, sinfoVec);
    *fo.outErr_ = outcome.status;
    if (outcome.settled) feedOffsets.erase(feedOffsets.begin() + static_cast<ptrdiff_t>(i));
  }
  // Closed only after the last entry; a stream named by several entries has one handle here for
  // each opening.
  for (auto& [sinfo, status] : sinfoVec) client.CloseStream(sinfo, status);
}

int OffsetsForTimes(RunnelClient& client, RunnelTopicFeed** feeds, uint32_t numFeeds, int timeoutMs,
                    const int64_t* times, int64_t* outOffsets, int64_t* outTimes, int* outErrors) {
  std::vector<FeedOffset> pending;
  pending.reserve(numFeeds);
  for (uint32_t i = 0; i < numFeeds; ++i) {
    // The entry points into the caller's arrays, so an answer stays in place after the entry is
    // erased.
    pending.emplace_back(feeds[i], &times[i], &outOffsets[i],
                         outTimes != nullptr ? &outTimes[i] : nullptr, &outErrors[i]);
  }
  OffsetBackoff backoff(timeoutMs);
  while (!pending.empty()) {
    OffsetsForTimes(client, pending);
    if (pending.empty()) break;
    // No budget test comes before the first pass, so a budget of 0 still gets one try. On ETIME,
    // outErrors holds the last status of each partition.
    if (backoff.PauseBeforeRetry() != 0) return ETIME;
  }
  // One partition's error does not stop the others. The first in the caller's order is returned,
  // though entries are handled from last to first.
  for (uint32_t i = 0; i < numFeeds; ++i) {
    if (outErrors[i] != 0) return outErrors[i];
  }
  return 0;
}

}  // namespace vekt::fs
