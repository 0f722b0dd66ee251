// A consumer's quiet partitions as a node of the stream service keeps them, and which of them a
// message fetch looks at: those that their tables' logs of message writes name since the logs were
// last looked through for them, and those told before, so that a fetch costs what was written
// since rather than what is quiet.
//
// The node's fetch holds one QuietLook from its start to its reply; the listeners' lock, which the
// node keeps, guards every Listener and is held where a method says so.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {

class Txn;

// A partition that a node told a consumer had nothing more to read, with the scan that found
// nothing: the consumer leaves it out of its fetches until it hears that the scan would find rows.
struct QuietPartition {
  ScanRequest scan;
  FidMsg table;
  std::string prefix;  // of its message keys
  bool told = false;   // that it has rows again
};

// Of a table that a listener has quiet partitions in: how far its log of message writes has been
// looked through for all of them, and how many have been quieted there, so that a fetch that
// looked through the log can tell whether another fetch quieted one meanwhile, from an earlier
// snapshot, which must still be looked at from there.
struct TableWatch {
  uint64_t upTo = 0;
  uint64_t quietings = 0;
};

// A partition among those of every stream.
std::string PartitionId(const FidMsg& table, std::string_view prefix);

// What a node remembers of a consumer that fetches from it. Lost when the node restarts; the next
// notification fetch then says that the listener is new, and the consumer reads its quiet
// partitions again.
struct Listener {
  bool known = false;                           // since a notification fetch of it was answered
  std::map<std::string, QuietPartition> quiet;  // by PartitionId
  std::map<std::string, TableWatch> watches;    // by table, serialised
  std::set<std::string> told;                   // the quiet partitions told, by PartitionId
};

// One fetch's part in a listener's quiet partitions.
class QuietLook {
 public:
  using Partitions = std::vector<std::pair<std::string, QuietPartition>>;

  // `fetched`: the partitions that the fetch read, by PartitionId; `quieted`: those of them whose
  // scans found nothing, which become quiet once the reply goes.
  QuietLook(std::vector<std::string> fetched, Partitions quieted);

  // Under the listeners' lock; `listener` is null for one that the node does not know.
  void Begin(const Listener* listener);
  // Reads the logs, in the fetch's snapshot, as its scans read the rows; true if they name writes
  // that Choose must place.
  bool ReadLogs(const Txn& txn);
  // Under the listeners' lock: takes the quiet partitions that the logs named.
  void Choose(const Listener* listener);

  // The quiet partitions to look at: those told before, and those chosen.
  const Partitions& looking() const { return looking_; }

  // Once the fetch's reply is sure to go, under the listeners' lock: the partitions read are no
  // longer quiet, those quieted are, `woken` were told that they have rows again, and `failed`,
  // whose looks failed and were told, are left to the consumer's own fetch.
  void End(Listener& listener, const std::vector<std::string>& woken,
           const std::vector<std::string>& failed) const;

 private:
  bool Fetched(const std::string& id) const;

  std::vector<std::string> fetched_;
  Partitions quieted_;
  std::map<std::string, TableWatch> watches_;  // as Begin found them
  std::map<std::string, uint64_t> logEnd_;     // by table: its entries in this snapshot
  std::set<std::string> written_;              // partitions, or whole tables, named since
  Partitions looking_;
};

}  // namespace vekt::fs::minicluster
