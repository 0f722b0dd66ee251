#include "tests/integration/chaos.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "proto/ferrygateway.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"

namespace vekt::soak {
namespace {

using namespace std::chrono_literals;
using fs::MiniCluster;
using Clock = std::chrono::steady_clock;

constexpr const char* kNames[] = {
    "server killed",  "ZIVU node killed", "master moved",  "ZIVU master moved",
    "connection cut", "try again",        "delay",         "reply dropped",
    "data damaged",   "reply reordered",  "write refused", "tablet split",
    "tablets merged", "tablet moved",     "gateway killed"};
static_assert(std::size(kNames) == static_cast<size_t>(Fault::kCount));

// A status that tells the client to send the request again at once.
constexpr int kTryAgainAtOnce = 20028;

bool IsWrite(const fs::minicluster::ObservedCall& call) {
  return call.program == fs::FileServerProgramId &&
         (call.procedure == fs::FileWriteMCProc || call.procedure == fs::FileWriteProc);
}

bool IsRead(const fs::minicluster::ObservedCall& call) {
  return call.program == fs::FileServerProgramId &&
         (call.procedure == fs::FileReadMCProc || call.procedure == fs::FileReadProc);
}

// The table service's reads, whose replies carry cells in their bulk data.
bool IsTableRead(const fs::minicluster::ObservedCall& call) {
  return call.program == fs::DBServerProgramId &&
         (call.procedure == fs::GetProc || call.procedure == fs::ScanProc ||
          call.procedure == fs::MultiTabletGetProc);
}

// The stream service's fetches, whose replies carry messages in their bulk data.
bool IsMessageFetch(const fs::minicluster::ObservedCall& call) {
  return call.program == fs::RunnelServerProgramId && call.procedure == fs::MessageFetchProc;
}

bool IsTablePut(const fs::minicluster::ObservedCall& call) {
  return call.program == fs::DBServerProgramId && call.procedure == fs::PutProc;
}

// The gateway's reads of offloaded data, whose replies carry it in their bulk data.
bool IsGatewayRead(const fs::minicluster::ObservedCall& call) {
  return call.program == fs::FERRYGatewayServerProgramId &&
         call.procedure == fs::ferrygateway::VcdDataReadProc;
}

bool IsGateway(const std::string& node) { return node.starts_with("gateway"); }

}  // namespace

Chaos::Chaos(MiniCluster& cluster, const ChaosOptions& options)
    : cluster_(cluster),
      options_(options),
      ruleRandom_(options.seed ^ 0x5eed),
      random_(options.seed) {
  for (const MiniCluster::Node& node : cluster.Nodes()) {
    if (std::ranges::find(options.spared, node.name) != options.spared.end()) continue;
    (node.name.starts_with("zivu") ? zivus_
     : IsGateway(node.name)        ? gateways_
                                   : servers_)
        .push_back(node.name);
  }
  // A volume's containers: one for names and one for chunks on each server, numbered in a row.
  const uint32_t names = cluster.Stat("/").fid.cid();
  for (uint32_t cid = names; cid < names + 1 + servers_.size(); ++cid) containers_.push_back(cid);
}

Chaos::~Chaos() { Stop(); }

void Chaos::Start() {
  if (!options_.replay.empty()) ReadRecord();
  {
    const std::lock_guard lock(ruleMutex_);
    started_ = Clock::now();
    if (!options_.record.empty()) {
      record_.open(options_.record, std::ios::trunc);
      if (!record_) throw std::runtime_error("cannot write " + options_.record);
    }
  }
  ArmRules();
  thread_ = std::thread(&Chaos::Run, this);
}

// The record has a line for each fault:
//   MILLIS call FAULT NODE PROGRAM.PROCEDURE N   the Nth such call since the start, from 0
//   MILLIS kill|start NODE
//   MILLIS master CONTAINER SERVER
//   MILLIS zivu-master NODE
//   MILLIS release N [GATE]                      the Nth reply held, from 0, goes on; of the
//                                                table service's with GATE 1, of the stream
//                                                service's with the next
//   MILLIS split KEY CID                         CID 0: the table's next container
//   MILLIS merge KEY
void Chaos::ReadRecord() {
  std::ifstream in(options_.replay);
  if (!in) throw std::runtime_error("cannot read " + options_.replay);
  const std::lock_guard lock(ruleMutex_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int64_t millis;
    std::string what, rest;
    if (!(fields >> millis >> what)) throw std::runtime_error("a damaged record: " + line);
    std::getline(fields >> std::ws, rest);
    if (what != "call") {
      toNodes_.push_back({millis, what + " " + rest});
      continue;
    }
    const size_t space = rest.find(' ');
    const int fault = std::stoi(rest.substr(0, space));
    if (fault < 0 || fault >= static_cast<int>(Fault::kCount) || space == std::string::npos) {
      throw std::runtime_error("a damaged record: " + line);
    }
    toCalls_[rest.substr(space + 1)] = static_cast<Fault>(fault);
  }
}

void Chaos::Note(std::string what) {
  if (!record_.is_open()) return;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  // Flushed at once, so that a run that hangs and is ended leaves its record whole.
  record_ << millis << ' ' << what << std::endl;
}

void Chaos::ArmRules() {
  const double p = options_.perCall;
  const MiniCluster::Proc files(fs::FileServerProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc zivu(fs::ZivuProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc tables(fs::DBServerProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc streams(fs::RunnelServerProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc gateways(fs::FERRYGatewayServerProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc objectStore(fs::ProgramId::ZivuS3Server, MiniCluster::Proc::kAny);
  // The oldest rules claim nothing: they name each call for the others, which see it next.
  const auto name = [this](const fs::minicluster::ObservedCall& call) {
    const std::lock_guard lock(ruleMutex_);
    const std::string key =
        call.node + " " + std::to_string(call.program) + "." + std::to_string(call.procedure);
    call_ = key + " " + std::to_string(seen_[key]++);
    return false;
  };
  for (const MiniCluster::Proc& proc : {files, zivu, tables, streams, gateways, objectStore}) {
    cluster_.On(proc).Where(name).Fail(EIO);
  }
  // A rule's test decides, so that each fault is counted when it is dealt out.
  const auto when = [this](Fault fault, double probability, auto test) {
    return [this, fault, probability, test](const fs::minicluster::ObservedCall& call) {
      if (!test(call)) return false;
      const std::lock_guard lock(ruleMutex_);
      if (calm_) return false;
      if (options_.replay.empty()) {
        if (!std::bernoulli_distribution(probability)(ruleRandom_)) return false;
      } else if (const auto found = toCalls_.find(call_);
                 found == toCalls_.end() || found->second != fault) {
        return false;
      }
      Note("call " + std::to_string(static_cast<int>(fault)) + " " + call_);
      if (fault != Fault::kDamage) Count(fault);
      return true;
    };
  };
  const auto any = [](const fs::minicluster::ObservedCall&) { return true; };
  if (options_.writeErrors) {
    cluster_.On(files).Where(when(Fault::kWriteError, 2 * p, IsWrite)).Fail(EIO);
  }
  // A client backs off for a second after a cut, so those are rarer.
  cluster_.On(files).Where(when(Fault::kCut, p / 4, any)).Cut();
  cluster_.On(files).Where(when(Fault::kDropReply, p / 4, any)).DropReply();
  cluster_.On(zivu).Where(when(Fault::kCut, p / 4, any)).Cut();
  cluster_.On(zivu).Where(when(Fault::kDropReply, p / 4, any)).DropReply();
  for (const MiniCluster::Proc& proc : {files, zivu}) {
    cluster_.On(proc).Where(when(Fault::kDelay, p, any)).Delay(20ms);
  }
  if (options_.table) {
    if (options_.writeErrors) {
      cluster_.On(tables).Where(when(Fault::kWriteError, p, IsTablePut)).Fail(EIO);
    }
    cluster_.On(tables).Where(when(Fault::kCut, p / 4, any)).Cut();
    cluster_.On(tables).Where(when(Fault::kDropReply, p / 4, any)).DropReply();
    cluster_.On(tables).Where(when(Fault::kDelay, p, any)).Delay(20ms);
    if (options_.damageTables) {
      cluster_.On(tables)
          .Where(when(Fault::kDamage, p, IsTableRead))
          .EditBytes([this](auto&, auto& data) {
            if (data.empty()) return;
            data[std::hash<std::string>()(data) % data.size()] ^= 0x10;
            Count(Fault::kDamage);
          });
    }
  }
  if (options_.streams) {
    cluster_.On(streams).Where(when(Fault::kCut, p / 4, any)).Cut();
    cluster_.On(streams).Where(when(Fault::kDropReply, p / 4, any)).DropReply();
    cluster_.On(streams).Where(when(Fault::kDelay, p, any)).Delay(20ms);
    if (options_.damageTables) {
      cluster_.On(streams)
          .Where(when(Fault::kDamage, p, IsMessageFetch))
          .EditBytes([this](auto&, auto& data) {
            if (data.empty()) return;
            data[std::hash<std::string>()(data) % data.size()] ^= 0x10;
            Count(Fault::kDamage);
          });
    }
  }
  if (options_.objectStore) {
    cluster_.On(objectStore).Where(when(Fault::kCut, p / 4, any)).Cut();
    cluster_.On(objectStore).Where(when(Fault::kDropReply, p / 4, any)).DropReply();
    cluster_.On(objectStore).Where(when(Fault::kDelay, p, any)).Delay(20ms);
  }
  if (options_.gateways) {
    // A busy gateway answers EAGAIN, which its client waits out.
    cluster_.On(gateways).Where(when(Fault::kTryAgain, p, any)).Fail(EAGAIN);
    cluster_.On(gateways).Where(when(Fault::kCut, p / 4, any)).Cut();
    cluster_.On(gateways).Where(when(Fault::kDropReply, p / 4, any)).DropReply();
    cluster_.On(gateways).Where(when(Fault::kDelay, p, any)).Delay(20ms);
    cluster_.On(gateways)
        .Where(when(Fault::kDamage, p, IsGatewayRead))
        .EditBytes([this](auto&, auto& data) {
          if (data.empty()) return;
          data[std::hash<std::string>()(data) % data.size()] ^= 0x10;
          Count(Fault::kDamage);
        });
  }
  cluster_.On(files).Where(when(Fault::kTryAgain, p, any)).Fail(kTryAgainAtOnce);
  // Which byte follows from the data, so that a replay damages the same one.
  cluster_.On(files).Where(when(Fault::kDamage, p, IsRead)).EditBytes([this](auto&, auto& data) {
    if (data.empty()) return;
    data[std::hash<std::string>()(data) % data.size()] ^= 0x10;
    Count(Fault::kDamage);
  });
  std::vector<fs::minicluster::Gate> held = {
      cluster_.On(files).Where(when(Fault::kReorder, p, any)).HoldReply()};
  if (options_.table)
    held.push_back(cluster_.On(tables).Where(when(Fault::kReorder, p, any)).HoldReply());
  if (options_.streams)
    held.push_back(cluster_.On(streams).Where(when(Fault::kReorder, p, any)).HoldReply());
  const std::lock_guard lock(mutex_);
  held_ = std::move(held);
  released_.assign(held_.size(), 0);
}

void Chaos::Run() {
  std::unique_lock lock(mutex_);
  if (!options_.replay.empty()) return Replay(lock);
  while (!stop_) {
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution(20, 120)(random_));
    if (stopping_.wait_for(lock, pause, [&] { return stop_; })) break;
    // Held replies go on in the order that they are released, with others passing meanwhile.
    for (size_t gate = 0; gate < held_.size(); ++gate) {
      for (const size_t arrived = held_[gate].arrived(); released_[gate] < arrived;
           ++released_[gate]) {
        held_[gate].Release(released_[gate]);
        const std::lock_guard rules(ruleMutex_);
        Note("release " + std::to_string(released_[gate]) +
             (gate > 0 ? " " + std::to_string(gate) : ""));
      }
    }
    Step();
  }
}

// The nodes' faults of the record, each at its time.
void Chaos::Replay(std::unique_lock<std::mutex>& lock) {
  Clock::time_point started;
  std::vector<Event> events;
  {
    const std::lock_guard rules(ruleMutex_);
    started = started_;
    events = toNodes_;
  }
  for (const Event& event : events) {
    const auto due = started + std::chrono::milliseconds(event.millis);
    if (stopping_.wait_until(lock, due, [&] { return stop_; })) return;
    Act(event.what);
  }
}

// Does what a line of the record says, and counts it as Step did.
void Chaos::Act(const std::string& what) {
  std::istringstream fields(what);
  std::string verb, node;
  fields >> verb;
  if (verb == "release") {
    size_t index, gate = 0;
    if (fields >> index) {
      fields >> gate;
      if (gate < held_.size()) held_[gate].Release(index);
    }
  } else if (verb == "kill" && fields >> node) {
    const bool isZivu = node.starts_with("zivu");
    const std::string master = cluster_.ZivuMaster();
    cluster_.Kill(node);
    down_.emplace_back(Clock::time_point::max(), node);
    Count(isZivu ? Fault::kKillZivu : IsGateway(node) ? Fault::kKillGateway : Fault::kKillServer);
    if (cluster_.ZivuMaster() != master) Count(Fault::kMoveZivuMaster);
  } else if (verb == "start" && fields >> node) {
    Restart(node);
    std::erase_if(down_, [&](const auto& each) { return each.second == node; });
  } else if (uint32_t cid; verb == "master" && fields >> cid >> node) {
    cluster_.MoveMaster(cid, node);
    Count(Fault::kMoveMaster);
  } else if (verb == "zivu-master" && fields >> node) {
    cluster_.MoveZivuMaster(node);
    Count(Fault::kMoveZivuMaster);
  } else if (std::string key; verb == "split" && fields >> key >> cid) {
    if (Split(key, cid)) Count(cid == 0 ? Fault::kSplit : Fault::kMoveTablet);
  } else if (verb == "merge" && fields >> key) {
    if (Merge(key)) Count(Fault::kMerge);
  }
}

// Called with the mutex held. The rules never wait for it, so the cluster's commands can't stall on
// a call that a rule is deciding.
void Chaos::Step() {
  const auto now = Clock::now();
  for (auto it = down_.begin(); it != down_.end();) {
    if (it->first > now) {
      ++it;
      continue;
    }
    Restart(it->second);
    Noted("start " + it->second);
    it = down_.erase(it);
  }
  const auto isDown = [&](const std::string& node) {
    return std::ranges::any_of(down_, [&](const auto& each) { return each.second == node; });
  };
  const auto pick = [&](const std::vector<std::string>& nodes, const std::string& other) {
    std::vector<std::string> up;
    for (const std::string& node : nodes) {
      if (!isDown(node) && node != other) up.push_back(node);
    }
    return up.empty() ? std::string()
                      : up[std::uniform_int_distribution<size_t>(0, up.size() - 1)(random_)];
  };
  const auto downtime = [&] {
    return now + std::chrono::milliseconds(std::uniform_int_distribution(100, 1500)(random_));
  };

  const int event = std::uniform_int_distribution(0, 99)(random_);
  if (event < 8) {
    // Keep a majority of servers, so that every container keeps one. A gateway down does not
    // count: it holds no container.
    if (std::ranges::any_of(down_, [](const auto& each) { return !IsGateway(each.second); })) {
      return;
    }
    const std::string victim = pick(servers_, {});
    cluster_.Kill(victim);
    Noted("kill " + victim);
    down_.emplace_back(downtime(), victim);
    Count(Fault::kKillServer);
  } else if (event < 12) {
    // Both may be down at once; a master that dies is succeeded by the other, if it runs.
    const std::string victim = pick(zivus_, {});
    if (victim.empty()) return;
    const std::string master = cluster_.ZivuMaster();
    cluster_.Kill(victim);
    Noted("kill " + victim);
    down_.emplace_back(downtime(), victim);
    Count(Fault::kKillZivu);
    if (cluster_.ZivuMaster() != master) Count(Fault::kMoveZivuMaster);
  } else if (event < 20) {
    const uint32_t cid =
        containers_[std::uniform_int_distribution<size_t>(0, containers_.size() - 1)(random_)];
    const std::string master = cluster_.MasterOf(cid);
    const std::string heir = pick(servers_, master);
    if (heir.empty()) return;
    cluster_.MoveMaster(cid, heir);
    Noted("master " + std::to_string(cid) + " " + heir);
    Count(Fault::kMoveMaster);
  } else if (event < 22) {
    const std::string heir = pick(zivus_, cluster_.ZivuMaster());
    if (heir.empty()) return;
    cluster_.MoveZivuMaster(heir);
    Noted("zivu-master " + heir);
    Count(Fault::kMoveZivuMaster);
  } else if (event < 40 && options_.table && !options_.splitKeys.empty()) {
    Reshape(event);
  } else if (event >= 40 && event < 45 && !gateways_.empty()) {
    const std::string victim = pick(gateways_, {});
    if (victim.empty()) return;
    cluster_.Kill(victim);
    Noted("kill " + victim);
    down_.emplace_back(downtime(), victim);
    Count(Fault::kKillGateway);
  }
}

// Called with the mutex held: a split, a move of a tablet's upper part to another container, or
// a merge, with the tablets kept between one and eight.
void Chaos::Reshape(int event) {
  const std::string key = options_.splitKeys[std::uniform_int_distribution<size_t>(
      0, options_.splitKeys.size() - 1)(random_)];
  const size_t tablets = cluster_.Tablets(*options_.table).size();
  if (event < 34 ? tablets >= 8 : tablets <= 1) return;
  if (event < 28) {
    if (Split(key, 0)) {
      Noted("split " + key + " 0");
      Count(Fault::kSplit);
    }
  } else if (event < 34) {
    const uint32_t cid =
        containers_[std::uniform_int_distribution<size_t>(1, containers_.size() - 1)(random_)];
    if (Split(key, cid)) {
      Noted("split " + key + " " + std::to_string(cid));
      Count(Fault::kMoveTablet);
    }
  } else if (Merge(key)) {
    Noted("merge " + key);
    Count(Fault::kMerge);
  }
}

bool Chaos::Split(const std::string& key, uint32_t cid) {
  if (options_.splittable && !options_.splittable(key)) return false;
  for (const auto& tablet : cluster_.Tablets(*options_.table)) {
    const bool holds =
        tablet.startkey() <= key && (tablet.endkey().empty() || key < tablet.endkey());
    if (!holds) continue;
    if (tablet.startkey() == key) return false;
    cluster_.Split(tablet.fid(), key, cid);
    return true;
  }
  return false;
}

bool Chaos::Merge(const std::string& key) {
  const auto tablets = cluster_.Tablets(*options_.table);
  for (size_t i = 0; i + 1 < tablets.size(); ++i) {
    if (tablets[i + 1].startkey() > key) {
      cluster_.Merge(tablets[i].fid());
      return true;
    }
  }
  return false;
}

void Chaos::Restart(const std::string& node) { cluster_.Start(node); }

void Chaos::Noted(std::string what) {
  const std::lock_guard lock(ruleMutex_);
  Note(std::move(what));
}

void Chaos::Stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  calm_ = true;
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
  cluster_.ClearRules();
  {
    const std::lock_guard rules(ruleMutex_);
    record_.close();
  }
  const std::lock_guard lock(mutex_);
  for (const auto& [when, node] : down_) Restart(node);
  down_.clear();
}

uint64_t Chaos::total() const {
  uint64_t sum = 0;
  for (const auto& count : counts_) sum += count;
  return sum;
}

std::string Chaos::Summary() const {
  std::string summary = std::to_string(total()) + " faults:";
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (counts_[i] > 0) summary += " " + std::to_string(counts_[i].load()) + " " + kNames[i] + ",";
  }
  summary.pop_back();
  return summary;
}

}  // namespace vekt::soak
