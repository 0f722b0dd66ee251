#include "tests/integration/chaos.h"

#include <algorithm>

namespace vekt::soak {
namespace {

using namespace std::chrono_literals;
using fs::MiniCluster;
using Clock = std::chrono::steady_clock;

constexpr const char* kNames[] = {
    "server killed",  "ZIVU node killed", "master moved", "ZIVU master moved",
    "connection cut", "try again",        "delay",        "reply dropped",
    "data damaged",   "reply reordered",  "write refused"};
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

}  // namespace

Chaos::Chaos(MiniCluster& cluster, const ChaosOptions& options)
    : cluster_(cluster),
      options_(options),
      ruleRandom_(options.seed ^ 0x5eed),
      random_(options.seed) {
  for (const MiniCluster::Node& node : cluster.Nodes()) {
    (node.name.starts_with("zivu") ? zivus_ : servers_).push_back(node.name);
  }
  // A volume's containers: one for names and one for chunks on each server, numbered in a row.
  const uint32_t names = cluster.Stat("/").fid.cid();
  for (uint32_t cid = names; cid < names + 1 + servers_.size(); ++cid) containers_.push_back(cid);
}

Chaos::~Chaos() { Stop(); }

void Chaos::Start() {
  ArmRules();
  thread_ = std::thread(&Chaos::Run, this);
}

bool Chaos::Chance(double probability) {
  const std::lock_guard lock(ruleMutex_);
  return !calm_ && std::bernoulli_distribution(probability)(ruleRandom_);
}

void Chaos::ArmRules() {
  const double p = options_.perCall;
  const MiniCluster::Proc files(fs::FileServerProgramId, MiniCluster::Proc::kAny);
  const MiniCluster::Proc zivu(fs::ZivuProgramId, MiniCluster::Proc::kAny);
  // A rule's test decides, so that each fault is counted when it is dealt out.
  const auto when = [this](Fault fault, double probability, auto test) {
    return [this, fault, probability, test](const fs::minicluster::ObservedCall& call) {
      if (!test(call) || !Chance(probability)) return false;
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
  cluster_.On(files).Where(when(Fault::kTryAgain, p, any)).Fail(kTryAgainAtOnce);
  cluster_.On(files).Where(when(Fault::kDamage, p, IsRead)).EditBytes([this](auto&, auto& data) {
    if (data.empty()) return;
    const std::lock_guard lock(ruleMutex_);
    data[std::uniform_int_distribution<size_t>(0, data.size() - 1)(ruleRandom_)] ^= 0x10;
    Count(Fault::kDamage);
  });
  const fs::minicluster::Gate held =
      cluster_.On(files).Where(when(Fault::kReorder, p, any)).HoldReply();
  const std::lock_guard lock(mutex_);
  held_ = held;
}

void Chaos::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution(20, 120)(random_));
    if (stopping_.wait_for(lock, pause, [&] { return stop_; })) break;
    // Held replies go on in the order that they are released, with others passing meanwhile.
    if (held_) {
      const size_t arrived = held_->arrived();
      for (; released_ < arrived; ++released_) held_->Release(released_);
    }
    Step();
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
    // Keep a majority of servers, so that every container keeps one.
    if (down_.size() >= 1) return;
    const std::string victim = pick(servers_, {});
    cluster_.Kill(victim);
    down_.emplace_back(downtime(), victim);
    Count(Fault::kKillServer);
  } else if (event < 12) {
    // Both may be down at once; a master that dies is succeeded by the other, if it runs.
    const std::string victim = pick(zivus_, {});
    if (victim.empty()) return;
    const std::string master = cluster_.ZivuMaster();
    cluster_.Kill(victim);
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
    Count(Fault::kMoveMaster);
  } else if (event < 22) {
    const std::string heir = pick(zivus_, cluster_.ZivuMaster());
    if (heir.empty()) return;
    cluster_.MoveZivuMaster(heir);
    Count(Fault::kMoveZivuMaster);
  }
}

void Chaos::Restart(const std::string& node) { cluster_.Start(node); }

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
