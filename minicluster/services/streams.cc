// The stream service: statistics of the partitions that a tablet holds, and message fetches, of
// which those that may wait are held for rows.
//
// Messages are rows of the stream's table under keys that this file reads for itself:
//
//   03 "p" feed(3 hex) "t" topic ":" uniq(8 hex) seq(16 hex) [count]
//
// A partition's statistics group the message rows by everything up to the sequence; their sizes
// are the stored rows' bytes, their times the rows' put times. Other rows are not counted. A row
// holds as many messages as its document's "c" says, from its key's sequence on, so a partition's
// last sequence is its last row's plus that count, less one; a row without a count holds one.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "minicluster/model/cells.h"
#include "minicluster/model/documents.h"
#include "minicluster/services/quiet_partitions.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs::minicluster {
namespace {

constexpr size_t kFeedWidth = 3;
constexpr size_t kUniqWidth = 8;
constexpr size_t kSeqWidth = 16;

bool Hex(std::string_view digits, uint64_t* value) {
  *value = 0;
  for (char c : digits) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    *value = *value << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

// The partition's part of a message key and the row's sequence, or nothing for another row.
struct MessageKey {
  std::string prefix;
  int64_t seq = 0;
  uint32_t feed = 0;
};

std::optional<MessageKey> ReadMessageKey(std::string_view key) {
  if (key.size() < 3 + kFeedWidth || key[0] != '\x03' || key[1] != 'p') return std::nullopt;
  uint64_t feed = 0;
  if (!Hex(key.substr(2, kFeedWidth), &feed) || key[2 + kFeedWidth] != 't') return std::nullopt;
  const size_t colon = key.find(':', 3 + kFeedWidth);
  if (colon == std::string_view::npos || key.size() < colon + 1 + kUniqWidth + kSeqWidth) {
    return std::nullopt;
  }
  uint64_t uniq = 0;
  uint64_t seq = 0;
  if (!Hex(key.substr(colon + 1, kUniqWidth), &uniq) ||
      !Hex(key.substr(colon + 1 + kUniqWidth, kSeqWidth), &seq)) {
    return std::nullopt;
  }
  return MessageKey{.prefix = std::string(key.substr(0, colon + 1 + kUniqWidth)),
                    .seq = static_cast<int64_t>(seq),
                    .feed = static_cast<uint32_t>(feed)};
}

// The number of messages a message row holds: the "c" of the first family's document that has one.
// Cells that do not read as a document count for nothing here.
int64_t MessageCount(const RowRecord& row) {
  for (const StoredFamily& family : row.families()) {
    WrittenCells cells(family.cells());
    if (!cells.Next() || !cells.column().empty()) continue;
    const std::optional<DocumentValue> doc = ReadDocument(cells.payload());
    if (!doc) continue;
    const DocumentValue* count = ValueAt(*doc, "c");
    if (count != nullptr && count->type >= DocumentValue::kInt8 &&
        count->type <= DocumentValue::kInt64 && count->number >= 1) {
      return count->number;
    }
  }
  return 1;
}

void TopicFeedStat(Call& call, const TopicFeedStatRequest& request, TopicFeedStatResponse& reply) {
  const TabletRecord tablet = ServedTablet(call, request.tabletfid());
  const TableRecord table = LoadTable(call.txn, tablet.table());
  Require(request.schemaversion() <= table.schemaversion(), EINVAL);
  const bool ranged = request.has_startkey() || request.has_endkey();
  const std::string& start = request.startkey();
  const std::string& end = request.endkey();
  if (ranged && !start.empty()) RequireKeyIn(tablet, start);

  // A range that starts at a message key asks for that partition's statistics in this tablet,
  // wherever in the tablet its rows lie.
  const std::optional<MessageKey> partition = ranged ? ReadMessageKey(start) : std::nullopt;
  std::map<std::string, TopicFeedStatInfo> feeds;
  ScanRows(call.txn, tablet.fid(), tablet.startkey(), [&](const RowRecord& row) {
    const bool inRange =
        !ranged || ((start.empty() || row.key() >= start) && (end.empty() || row.key() < end));
    const std::optional<MessageKey> key = ReadMessageKey(row.key());
    if (!key) return true;
    if (partition ? key->prefix != partition->prefix : !inRange) return true;
    auto [entry, fresh] = feeds.try_emplace(key->prefix);
    TopicFeedStatInfo& info = entry->second;
    const auto size = static_cast<uint64_t>(row.ByteSizeLong());
    info.set_physicalsize(info.physicalsize() + size);
    info.set_logicalsize(info.logicalsize() + size);
    const int64_t last = key->seq + MessageCount(row) - 1;
    if (fresh) {
      info.set_minseq(key->seq);
      info.set_maxseq(last);
      info.mutable_timerange()->set_mints(row.puttime());
      info.mutable_timerange()->set_maxts(row.puttime());
      info.set_seqprefix(key->prefix);
      info.set_feedid(key->feed);
    }
    info.set_minseq(std::min(info.minseq(), key->seq));
    info.set_maxseq(std::max(info.maxseq(), last));
    info.mutable_timerange()->set_mints(std::min(info.timerange().mints(), row.puttime()));
    info.mutable_timerange()->set_maxts(std::max(info.timerange().maxts(), row.puttime()));
    return true;
  });
  for (auto& [prefix, info] : feeds) {
    *info.mutable_fid() = tablet.fid();
    *reply.add_feedinfos() = std::move(info);
  }
  // The range goes on in the next tablet.
  if (ranged && !tablet.endkey().empty() && (end.empty() || tablet.endkey() < end)) {
    reply.set_nextkey(tablet.endkey());
  }
}

// How long a fetch that may wait is held for rows, unless it asks for a time of its own; and the
// most that it may ask, as each held fetch keeps a worker.
constexpr int64_t kFetchWaitMs = 100;
constexpr int64_t kMostFetchWaitMs = 10000;

// By listener id. Never destroyed, as calls may be served while the process ends.
struct Listeners {
  std::mutex mutex;
  std::map<std::string, Listener> byId;
};

Listeners& TheListeners() {
  static auto* const listeners = new Listeners;
  return *listeners;
}

// Whether a scan's answer gives its reader something: rows, an error, or a later tablet to go on
// in.
bool Finds(const ScanResponse& response) {
  return response.status() != 0 || response.rows_size() > 0 || response.has_nextkey();
}

// What a quiet partition's scan would find now. A scan that fails, on a tablet that has moved
// away perhaps, is told once, so that the consumer's own fetch meets the failure.
enum class Probe { kNothing, kRows, kFailed };

Probe ProbeQuiet(Call& call, const ScanRequest& scan) {
  const size_t data = call.replyData.size();
  ScanResponse probe;
  Probe found = Probe::kFailed;
  try {
    (void)ScanInto(call, scan, probe);
    found = probe.status() != 0 ? Probe::kFailed : Finds(probe) ? Probe::kRows : Probe::kNothing;
  } catch (const Refusal&) {
  }
  call.replyData.resize(data);
  return found;
}

void Name(const FidMsg& table, const std::string& prefix, MessageFetchResponse::FeedInfo* info) {
  *info->mutable_tablefid() = table;
  info->set_topicname(prefix);
}

// Each scan as the table service would answer it, their rows one after another; sealed as a whole
// when the table's rows travel sealed. A scan that finds nothing makes its partition quiet for
// this consumer, and the reply says so; the reply also names the quiet partitions that have rows
// again. A fetch that may wait is held while it would find nothing and no quiet partition has
// rows, until a write changes that or its time is up. A notification fetch from a consumer that
// the node does not know is answered at once, saying that it is new.
void MessageFetch(Call& call, const MessageFetchRequest& request, MessageFetchResponse& reply) {
  std::optional<TableRecord> table;
  bool found = false;
  std::vector<std::string> fetched;  // the partitions read
  std::vector<std::pair<std::string, QuietPartition>> quieted;
  for (const ScanRequest& scan : request.requests()) {
    ScanResponse& response = *reply.add_responses();
    TableRecord scanned = ScanInto(call, scan, response);
    const bool some = Finds(response);
    found = found || some;
    if (const std::optional<MessageKey> key = ReadMessageKey(scan.startkey())) {
      fetched.push_back(PartitionId(scanned.fid(), key->prefix));
      if (!some) {
        Name(scanned.fid(), key->prefix, reply.add_activetoinactivefeeds());
        quieted.emplace_back(
            fetched.back(),
            QuietPartition{.scan = scan, .table = scanned.fid(), .prefix = key->prefix});
      }
    }
    if (!table) table = std::move(scanned);
  }

  // A quiet partition is looked at only if its table's log names it since the log was last looked
  // through for it, or if it was told before.
  Listeners& listeners = TheListeners();
  bool known = false;
  QuietLook look(std::move(fetched), std::move(quieted));
  {
    const std::lock_guard lock(listeners.mutex);
    const auto it = listeners.byId.find(request.listenerid());
    known = it != listeners.byId.end() && it->second.known;
    look.Begin(it != listeners.byId.end() ? &it->second : nullptr);
  }
  if (look.ReadLogs(call.txn)) {
    const std::lock_guard lock(listeners.mutex);
    const auto it = listeners.byId.find(request.listenerid());
    look.Choose(it != listeners.byId.end() ? &it->second : nullptr);
  }
  std::vector<std::string> woken;
  std::vector<std::string> failed;
  for (const auto& [id, partition] : look.looking()) {
    const Probe probe = ProbeQuiet(call, partition.scan);
    if (probe == Probe::kNothing) continue;
    Name(partition.table, partition.prefix, reply.add_inactivetoactivefeeds());
    if (probe == Probe::kFailed) {
      failed.push_back(id);
    } else if (!partition.told) {
      woken.push_back(id);
    }
  }
  const bool isNew = request.isnotificationrpc() && !known;
  if (isNew) reply.set_isnewlistener(true);

  if (request.canwait() && !found && woken.empty() && failed.empty() && !isNew) {
    const int64_t wait = request.maxwaittimems() > 0
                             ? std::min(request.maxwaittimems(), kMostFetchWaitMs)
                             : kFetchWaitMs;
    call.hold = std::chrono::milliseconds(wait);
  }
  // Only once the reply is sure to go: a read that is overtaken begins again, and the same
  // changes made by a held fetch's every round come to the same.
  call.txn.AfterCommit([&listeners, id = request.listenerid(), notification = isNew,
                        look = std::move(look), woken = std::move(woken),
                        failed = std::move(failed)] {
    const std::lock_guard lock(listeners.mutex);
    Listener& listener = listeners.byId[id];
    if (notification) listener.known = true;
    look.End(listener, woken, failed);
  });
  if (!table) return;
  if (const auto key = SealReplyData(call, *table)) *reply.mutable_msgfetchkey() = *key;
}

}  // namespace

void AddStreamProcedures(Program& program) {
  program.Add(MessageFetchProc, Access::kRead, MessageFetch);
  program.Add(TopicFeedStatProc, Access::kRead, TopicFeedStat);
}

}  // namespace vekt::fs::minicluster
