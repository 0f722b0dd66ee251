// How the consumer reads its streams' own rows: topic rows by name in batched gets, scans of a key
// range, and scanned topic rows decoded whole. Shared by the subscription refresh, the topic
// watches and the stream listings.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class Arena;
class ListenerImpl;
class ListenerTopicEntry;
class RunnelClient;
class RunnelStreamInfo;
class RunnelTopicMetaEntry;
class Scanner;
struct ScannedRow;

// Runs `fn` with `lock` released.
template <typename Fn>
auto Unlocked(std::unique_lock<std::mutex>& lock, Fn fn) {
  lock.unlock();
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    lock.lock();
  } else {
    auto result = fn();
    lock.lock();
    return result;
  }
}

// Reads the metadata rows of `topics`, all of stream `stream`, in gets of at most 100 rows, and
// calls `apply` on each topic in order with its status (0, or the positive error of its row, of
// its get, or of the stream's open) and its row. The listener lock is held in `lock` and released
// during the open, the gets and the close; `apply` runs with it held.
using ApplyTopicRow =
    std::function<void(ListenerTopicEntry* topic, int status, const RunnelTopicMetaEntry& row)>;
void ReadTopicRows(ListenerImpl& consumer, StringRef stream,
                   const std::vector<ListenerTopicEntry*>& topics, bool populateMaxSeqNum,
                   std::unique_lock<std::mutex>& lock, const ApplyTopicRow& apply);

// Starts `scanner`, whose filter is set, over the rows from `startKey` up to `endKey` of the
// stream's table, as the calling thread's user; frees both keys.
[[nodiscard]] int StartRangeScan(Scanner& scanner, RunnelStreamInfo* sinfo, StringRef startKey,
                                 StringRef endKey);

// Fills `entry` from `row`, a row of the stream's table, decoding in `arena`; the partitions'
// maxima are the stream's initial ones. EIO when the row's families do not decode (the table's
// family map missing included), EINVAL when they hold no topic record.
[[nodiscard]] int DecodeScannedTopicMeta(RunnelClient& client, RunnelStreamInfo* sinfo,
                                         const ScannedRow& row, Arena* arena,
                                         RunnelTopicMetaEntry* entry);

}  // namespace vekt::fs
