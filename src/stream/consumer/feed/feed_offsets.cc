// The position of a partition from which nothing was delivered yet: what the partition still
// stores at or after its start offset, since a topic's servers delete expired message rows.

#include <cerrno>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/stream/key_layout.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/decode/message_decoder.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/topics/topic_feed.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Rows examined before the search's arena is reset after each, and before it gives up.
constexpr int kRowsBeforeArenaReset = stream_keys::kMaxMsgsPerRow;
constexpr int kRowsBeforeGivingUp = 5 * stream_keys::kMaxMsgsPerRow;

// Takes the mutex again when it goes out of scope.
class Relock {
 public:
  explicit Relock(std::mutex& mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~Relock() { mutex_.lock(); }
  Relock(const Relock&) = delete;
  Relock& operator=(const Relock&) = delete;

 private:
  std::mutex& mutex_;
};

// Runs `fn` with the consumer mutex released; the caller holds it.
template <typename Fn>
auto Unlocked(std::mutex& mutex, Fn fn) {
  const Relock relock(mutex);
  return fn();
}

}  // namespace

bool FeedBuffer::getNextSeqNum(int64_t* offset) {
  if (lastReadOff_ != -1) {
    *offset = lastReadOff_ + 1;
    VEKT_TRACE(StreamsListener, Debug,
               "FeedBuffer::getNextSeqNum lastReadOff_ is valid, return offset %lu",
               static_cast<unsigned long>(*offset));
    return false;
  }
  VEKT_TRACE(StreamsListener, Debug,
             "FeedBuffer::getNextSeqNum lastReadOff_ is RUNNEL_INVALID_OFFSET; startOffsetValid %d",
             static_cast<int>(startOffsetValid_));
  // A failed search leaves the caller's value, raised below to a valid start.
  (void)getFirstUnexpiredRecordOffset(offset);
  if (!startOffsetValid_) return true;
  VEKT_TRACE(StreamsListener, Debug, "getNextSeqNum: topic %s:%s startOffsetValid %lld offset %lld",
             Printable(feedInfo_->streamName().view()), Printable(feedInfo_->topicName().view()),
             static_cast<long long>(startOff_), static_cast<long long>(*offset));
  if (*offset < startOff_) *offset = startOff_;
  return false;
}

int FeedBuffer::getFirstUnexpiredRecordOffset(int64_t* offset) {
  std::mutex& mutex = listener_->ListenerMutex();
  // The fields may change while the mutex is released; the search keeps to this start.
  const int64_t cachedStartOff = startOff_;
  const int32_t topicUniq = listener_->TopicUniq(parentTopic_);
  Arena arena(ArenaDbg::TagMisc);
  RunnelKeyFormat keys(&arena);
  const int64_t seq = stream_keys::kMaxMsgsPerRow <= cachedStartOff
                          ? cachedStartOff - stream_keys::kMaxMsgsPerRow + 1
                          : 0;
  const StringRef startKey =
      keys.EncodeMsgKey(feedInfo_->topicName(), feedInfo_->topicFeedID(), topicUniq, seq, false);
  const StringRef stopKey =
      keys.EncodeMsgKey(feedInfo_->topicName(), feedInfo_->topicFeedID(), topicUniq);
  char startText[128];
  VEKT_TRACE(StreamsListener, Debug,
             "getFirstUnexpiredRecordOffset: find first non-ttl row; scan using start seq: %lld, "
             "key %s",
             static_cast<long long>(seq),
             DumpPrintableString(startKey.data(), startKey.size(), startText, sizeof startText));

  Scanner scanner;
  const RowConstraint constraint;
  TableState& table = vekClnt_->TableStateOf(*inode_);
  if (const int err = scanner.Init(*vekClnt_, table, startKey.view(), stopKey.view(), constraint);
      err != 0) {
    VEKT_TRACE(StreamsListener, Err,
               "getFirstUnexpiredRecordOffset: Count not init scanner, error %d", err);
    return err;
  }
  scanner.SetConsumerId(listener_->config().clientIdNum());
  // The decoded rows share `decoded`, reset after each row once many were examined.
  Arena decoded(ArenaDbg::TagMisc);
  int result = 0;
  bool atEnd = false;
  for (int rows = 1;; ++rows) {
    ScannedRow row;
    int numRows = 0;
    const int err = Unlocked(mutex, [&] { return scanner.Next(1, &row, &numRows); });
    if (err != 0) {
      VEKT_TRACE(StreamsListener, Err,
                 "getFirstUnexpiredRecordOffset: Scanner failed to get a row with error %d", err);
      result = err;
      break;
    }
    if (numRows == 0) {
      atEnd = true;
      break;
    }
    VEKT_TRACE(StreamsListener, Debug,
               "getFirstUnexpiredRecordOffset: DecodeScannedRow numRows: %d", numRows);
    // A row that does not decode has no messages.
    (void)DecodeStreamScannedRow(table, &decoded, &row);
    const MessageRowFields& msgs = row.stream;
    bool found = false;
    for (int i = 0; i < msgs.numMsgs; ++i) {
      const int64_t off = msgs.seq + i + msgs.msgOffsetDeltas[i];
      if (off >= cachedStartOff) {
        *offset = off;
        VEKT_TRACE(StreamsListener, Debug,
                   "getFirstUnexpiredRecordOffset: decoded the message offset: %lld",
                   static_cast<long long>(off));
        found = true;
        break;
      }
      VEKT_TRACE(StreamsListener, Debug, "getFirstUnexpiredRecordOffset: skipping seq %lld < %lld",
                 static_cast<long long>(off), static_cast<long long>(cachedStartOff));
    }
    if (found) break;
    if (rows > kRowsBeforeArenaReset) {
      decoded.FreeMem();
      if (rows > kRowsBeforeGivingUp) {
        VEKT_TRACE(StreamsListener, Err,
                   "getFirstUnexpiredRecordOffset: consumed 64 * 5 rows, seq not found");
        result = EAGAIN;
        break;
      }
    }
    VEKT_TRACE(StreamsListener, Debug, "getFirstUnexpiredRecordOffset: Scanning another row");
  }
  if (atEnd) {
    VEKT_TRACE(StreamsListener, Debug,
               "getFirstUnexpiredRecordOffset: Scanner returned NO rows, call endOffset");
    int64_t lastSeq = 0;
    result =
        Unlocked(mutex, [&] { return listener_->FindLastSeqNum(feedInfo_, topicUniq, &lastSeq); });
    if (result != 0) {
      VEKT_TRACE(StreamsListener, Err, "getFirstUnexpiredRecordOffset: FindLastSeqNum errored %d",
                 result);
    } else {
      *offset = lastSeq < cachedStartOff ? cachedStartOff : lastSeq + 1;
      VEKT_TRACE(StreamsListener, Debug,
                 "getFirstUnexpiredRecordOffset: last seq: %lld cachedStartOff %lld offset %lld",
                 static_cast<long long>(lastSeq), static_cast<long long>(cachedStartOff),
                 static_cast<long long>(*offset));
    }
  }
  (void)Unlocked(mutex, [&] { return scanner.Close(); });
  return result;
}

}  // namespace vekt::fs
