// The faults of a soak: a thread that kills and restarts nodes (tiering gateways among them),
// moves masters and, given a table, splits, merges and moves its tablets, and rules that make
// single calls go wrong, also those of the stream service or of the gateways when asked. Every
// fault that reaches a call, a node or a tablet is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::soak {

enum class Fault {
  kKillServer,
  kKillZivu,
  kMoveMaster,
  kMoveZivuMaster,
  kCut,
  kTryAgain,
  kDelay,
  kDropReply,
  kDamage,
  kReorder,
  kWriteError,
  kSplit,
  kMerge,
  kMoveTablet,
  kKillGateway,
  kCount,
};

struct ChaosOptions {
  uint64_t seed = 1;
  // The chance of each kind of fault for a single call.
  double perCall = 0.01;
  // Whether writes may be refused with EIO, which the writer must be told of.
  bool writeErrors = true;
  // A table whose tablets the thread reshapes, each split at one of `splitKeys`, and whose calls
  // the rules also make go wrong; none when unset.
  std::optional<fs::FidMsg> table;
  std::vector<std::string> splitKeys;
  // Whether the table may split at a key now; none: always. A table splits only at rows it holds,
  // so that no tablet starts above every row of its range.
  std::function<bool(const std::string& key)> splittable;
  // Whether the bulk data of table replies may be damaged. Only sealed cells let a client notice.
  bool damageTables = false;
  // Whether the stream service's calls go wrong too: group joins, heartbeats, subscriptions,
  // producer ids and fetches, whose messages `damageTables` also lets be damaged.
  bool streams = false;
  // Whether the tiering gateways' calls go wrong too: refused as busy, delayed, cut, their replies
  // dropped and the data of their reads damaged. Gateway nodes are killed and restarted either way.
  bool gateways = false;
  // Whether the calls of ZIVU's object-store program go wrong too: cut, delayed and their replies
  // dropped. ZIVU nodes are killed and their master moved either way.
  bool objectStore = false;
  // Nodes that are left alone: peers that stand in for services outside the cluster.
  std::vector<std::string> spared;
  // A file to write the faults to as they are dealt out, in order; empty for none.
  std::string record;
  // A file so written: its faults are dealt out again, each to the call that has the same place
  // among the calls of its node and procedure, and those of the nodes at the same times. The seed
  // and the chances are then not used.
  std::string replay;
};

// Thread-safe.
class Chaos {
 public:
  Chaos(fs::MiniCluster& cluster, const ChaosOptions& options);
  Chaos(const Chaos&) = delete;
  Chaos& operator=(const Chaos&) = delete;
  ~Chaos();

  void Start();
  // Ends every fault: the rules go, held replies are let through, every node runs again and a
  // ZIVU node that runs is the master.
  void Stop();

  uint64_t total() const;
  uint64_t count(Fault fault) const { return counts_[static_cast<int>(fault)]; }
  std::string Summary() const;

 private:
  void Run();
  void ArmRules();
  void Count(Fault fault) { ++counts_[static_cast<int>(fault)]; }
  void Step();
  void Replay(std::unique_lock<std::mutex>& lock);
  void Restart(const std::string& node);
  // Splits the tablet that holds `key` there, into `cid` (0: the table's next container), or
  // merges it with the one after it; false if the tablets do not allow it.
  bool Split(const std::string& key, uint32_t cid);
  bool Merge(const std::string& key);
  void Reshape(int event);

  // One line of the record: milliseconds since Start, then what happened.
  struct Event {
    int64_t millis;
    std::string what;
  };
  void Note(std::string what);  // Needs ruleMutex_.
  void Noted(std::string what);
  void Act(const std::string& what);
  void ReadRecord();

  fs::MiniCluster& cluster_;
  const ChaosOptions options_;
  std::vector<std::string> servers_, zivus_, gateways_;
  std::vector<uint32_t> containers_;
  std::atomic<uint64_t> counts_[static_cast<int>(Fault::kCount)] = {};
  std::thread thread_;

  std::atomic<bool> calm_ = false;  // Once set, the rules deal out no more faults.
  std::mutex ruleMutex_;            // Guards the six below, which the rules use.
  std::mt19937_64 ruleRandom_;
  std::chrono::steady_clock::time_point started_;
  std::ofstream record_;
  // The rules see each call in turn, the oldest first, which counts it here.
  std::map<std::string, uint64_t> seen_;  // By node and procedure.
  std::string call_;  // The call that the rules look at now, as a record names it.
  // What a replay deals out to each call, and the rest of its record.
  std::map<std::string, Fault> toCalls_;
  std::vector<Event> toNodes_;

  std::mutex mutex_;  // Guards the rest.
  std::condition_variable stopping_;
  bool stop_ = false;
  std::mt19937_64 random_;  // The thread's.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> down_;
  // Where reordered replies wait, of the file servers, of the table service and of the stream
  // service, and how many of each have been let go.
  std::vector<fs::minicluster::Gate> held_;
  std::vector<size_t> released_;
};

}  // namespace vekt::soak
