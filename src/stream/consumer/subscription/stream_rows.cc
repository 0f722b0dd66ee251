/*
 * Gets topic metadata rows out of a stream's table by two routes. ReadTopicRows looks topics up by
 * name: it opens the stream, encodes keys and gets rows batch by batch, then hands each row to the
 * caller's callback. For a scan, StartRangeScan sets the scanner's bounds first, and
 * DecodeScannedTopicMeta then turns one scanned row into an entry.
 */
#include "stream/consumer/subscription/stream_rows.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_rows.h"
#include "table/document/json_codec.h"
#include "table/document/row_pieces.h"
#include "table/scan/scanner.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// With 250 topics, the loop makes gets of 100, 100 and 50 rows.
constexpr size_t kTopicsPerLookup = 100;

// The encoded keys of one batch, freed together.
struct BatchKeys {
  // Only `keys` are released; `names` point into the topic entries' own text.
  ~BatchKeys() {
    for (StringRef& key : keys) key.ReleaseMem();
  }
  std::vector<StringRef> keys;
  std::vector<StringRef> names;
};

}  // namespace

void ReadTopicRows(ListenerImpl& consumer, StringRef stream,
                   const std::vector<ListenerTopicEntry*>& topics, bool populateMaxSeqNum,
                   std::unique_lock<std::mutex>& lock, const ApplyTopicRow& apply) {
  RunnelStreamInfo* sinfo = nullptr;
  // A failed open does not end the call: its error seeds every status below, so `apply` still runs
  // once for each topic.
  const int openErr = Unlocked(lock, [&] { return consumer.OpenStream(stream, true, &sinfo); });
  const size_t nTopics = topics.size();
  for (size_t done = 0; done < nTopics; done += kTopicsPerLookup) {
    const size_t n = std::min(kTopicsPerLookup, nTopics - done);
    VEKT_TRACE(StreamsListener, Debug,
               "Refreshing topic meta entry for stream %s, numtopics %d, numTopicsProcessedSoFar "
               "%d, numTopicsBeingProcessed %d",
               Printable(stream), static_cast<int>(nTopics), static_cast<int>(done),
               static_cast<int>(n));
    std::vector<RunnelTopicMetaEntry> rows(n);
    std::vector<int> statuses(n, openErr);
    if (openErr == 0) {
      BatchKeys batch;
      for (size_t i = 0; i < n; ++i) {
        ListenerTopicEntry* topic = topics[done + i];
        batch.keys.push_back(consumer.keyFormat().EncodeTopicMetaKey(topic->topicName(), false));
        // This text is read during the get, with the lock released, so the caller must keep every
        // entry alive for the whole call.
        batch.names.push_back(topic->topicName());
      }
      (void)Unlocked(lock, [&] {
        return LookupTopicMetaEntries(consumer, sinfo, true, batch.keys.data(), batch.names.data(),
                                      static_cast<int>(n), populateMaxSeqNum, rows.data(),
                                      statuses.data());
      });
    }
    for (size_t i = 0; i < n; ++i) {
      // A status may be negative, so -5 is passed on as 5.
      apply(topics[done + i], statuses[i] < 0 ? -statuses[i] : statuses[i], rows[i]);
    }
  }
  // A stream handed back by a failed open is closed too.
  if (sinfo != nullptr) Unlocked(lock, [&] { consumer.CloseStream(sinfo, openErr); });
}

int StartRangeScan(Scanner& scanner, RunnelStreamInfo* sinfo, StringRef startKey,
                   StringRef endKey) {
  const RowConstraint constraint;
  VekClient& vek = *sinfo->vekClient();
  // Init reads the keys through views, so they are released only after it returns, whether or not
  // it succeeded.
  const int err = scanner.Init(vek, vek.TableStateOf(*sinfo->inode()), startKey.view(),
                               endKey.view(), constraint);
  startKey.ReleaseMem();
  endKey.ReleaseMem();
  return err;
}

int DecodeScannedTopicMeta(RunnelClient& client, RunnelStreamInfo* sinfo, const ScannedRow& row,
                           Arena* arena, RunnelTopicMetaEntry* entry) {
  // The pieces are decoded before the scanner moves on, so they may point into its batch.
  PerCFRowCol** pieces = nullptr;
  // `row.data` holds the key and then the row: with keyLength 12 and rowLength 300, the pieces are
  // cut from bytes 12 to 311 and the record below takes the first 12.
  int err = CutRowPieces(arena, std::string_view(row.data + row.keyLength, row.rowLength),
                         row.families, row.fIds, row.fLengths, false, &pieces);
  auto* record = NewInArena<JsonRecord>(arena, row.data, row.keyLength, arena, false, false, false);
  if (err == 0) {
    VekClient& vek = *sinfo->vekClient();
    err = JsonCoDec::decode(arena, vek.TableStateOf(*sinfo->inode()), pieces, row.families, record);
  }
  if (err != 0) return EIO;
  return JsonRecToTopicMeta(client, sinfo, StringRef(), record, arena, entry, false) ? 0 : EINVAL;
}

}  // namespace vekt::fs
