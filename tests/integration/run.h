// What every soak shares: the record of its failures and of the calls that were refused, the
// slots in which its threads' calls are timed, and the watchdog over them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/soak.h"

namespace vekt::fs {
class MiniCluster;
}

namespace vekt::soak {

using Clock = std::chrono::steady_clock;

std::string ErrorName(int err);
std::string Describe(const std::string& call, int err);

// Thread-safe.
class SoakRun {
 public:
  SoakRun(const SoakOptions& options, fs::MiniCluster& cluster)
      : options(options), cluster(cluster) {}

  void Fail(const std::string& failure);
  bool failed();
  std::vector<std::string> failures();

  // A call that failed, by what it was and its errno. A status of the servers' own must not get
  // that far, and once the cluster is healthy again no call may fail.
  void Refused(const std::string& call, int err);
  std::string Refusals();

  const SoakOptions& options;
  fs::MiniCluster& cluster;
  std::atomic<uint64_t> operations = 0;
  std::atomic<uint64_t> lostSuccesses = 0;  // Operations that failed, but happened.
  std::atomic<bool> healthy = false;  // Set once the faults have ended and the work with them.

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::map<std::string, uint64_t> refusals_;
};

// The call that a thread is in, for the watchdog. Thread-safe.
class Slot {
 public:
  void Enter(std::string call);
  void Leave();
  std::pair<Clock::duration, std::string> Longest();
  // The call, if it has lasted longer than `limit`.
  std::optional<std::string> Overdue(Clock::duration limit);
  // The call, if it has gone on for longer than `limit` since `from`; once for each call.
  std::optional<std::string> OverdueSince(Clock::time_point from, Clock::duration limit);

 private:
  std::mutex mutex_;
  std::string call_;
  std::optional<Clock::time_point> since_;
  std::optional<Clock::time_point> reported_;  // The start of the call last found overdue.
  Clock::duration longest_{};
  std::string longestCall_;
};

class Timed {
 public:
  Timed(Slot& slot, std::string call) : slot_(slot) { slot.Enter(std::move(call)); }
  ~Timed() { slot_.Leave(); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Slot& slot_;
};

// Ends the process if any call lasts too long: a hang shows as its seed and call, not as a
// time-out of the test. Once the cluster is healthy, a call that goes on for longer than the
// options allow fails the run.
class Watchdog {
 public:
  Watchdog(SoakRun& run, std::vector<Slot*> slots)
      : run_(run), slots_(std::move(slots)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Every node is up and no fault is dealt out any more.
  void Healthy();

 private:
  void Watch();

  SoakRun& run_;
  const std::vector<Slot*> slots_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::optional<Clock::time_point> healthySince_;  // Guarded by mutex_.
  std::thread thread_;
};

// Lets this process act for other users on a cluster that is not secure, as a secure cluster's
// ticket lets it: the switch in the environment and an entry for the process's user in a
// directory that root owns.
void AllowImpersonation();

// A duration in seconds with its milliseconds, for summaries.
std::string Seconds(Clock::duration duration);

}  // namespace vekt::soak
