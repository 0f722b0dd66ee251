/*
 * Records what goes wrong in a soak and times the calls that its threads make. Threads report
 * failures and refused calls to one SoakRun, and mark the call they are in through a Slot. The
 * watchdog's thread polls the slots ten times a second: a call that outlasts the healthy limit
 * adds a failure, and one that outlasts the general limit aborts the process. The healthy limit
 * counts for nothing until Healthy has been called.
 */
#include "tests/integration/run.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vekt::soak {

using namespace std::chrono_literals;

std::string ErrorName(int err) {
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : "errno " + std::to_string(err);
}

std::string Describe(const std::string& call, int err) {
  return call + " failed with " + ErrorName(err);
}

void SoakRun::Fail(const std::string& failure) {
  const std::lock_guard lock(mutex_);
  failures_.push_back(failure);
}

bool SoakRun::failed() {
  const std::lock_guard lock(mutex_);
  return !failures_.empty();
}

std::vector<std::string> SoakRun::failures() {
  const std::lock_guard lock(mutex_);
  return failures_;
}

void SoakRun::Refused(const std::string& call, int err) {
  const std::lock_guard lock(mutex_);
  // The key joins the call and the error's name, so a kind of call has a count for each error it
  // met.
  ++refusals_[call + " " + ErrorName(err)];
  if (err <= 0 || strerrorname_np(err) == nullptr) {
    failures_.push_back("a " + call + " failed with " + std::to_string(err) +
                        ", which is no error number");
  } else if (healthy) {
    failures_.push_back("a " + call + " failed with " + ErrorName(err) + " on a healthy cluster");
  }
}

std::string SoakRun::Refusals() {
  const std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& [what, count] : refusals_)
    text += " " + std::to_string(count) + " " + what + ",";
  // Takes off the last comma: two entries give " 3 write EIO, 1 mkdir EIO".
  if (!text.empty()) text.pop_back();
  return text.empty() ? " none" : text;
}

void Slot::Enter(std::string call) {
  const std::lock_guard lock(mutex_);
  call_ = std::move(call);
  since_ = Clock::now();
}

void Slot::Leave() {
  const std::lock_guard lock(mutex_);
  // Timed objects may nest on one slot: the inner one's Leave clears the start, and the outer one
  // then has nothing to measure.
  if (!since_) return;
  const Clock::duration took = Clock::now() - *since_;
  if (took > longest_) {
    longest_ = took;
    longestCall_ = call_;
  }
  since_.reset();
}

std::pair<Clock::duration, std::string> Slot::Longest() {
  const std::lock_guard lock(mutex_);
  return {longest_, longestCall_};
}

std::optional<std::string> Slot::Overdue(Clock::duration limit) {
  const std::lock_guard lock(mutex_);
  if (!since_ || Clock::now() - *since_ < limit) return std::nullopt;
  return call_;
}

std::optional<std::string> Slot::OverdueSince(Clock::time_point from, Clock::duration limit) {
  const std::lock_guard lock(mutex_);
  // The later of the two starts counts, so a call begun long before `from` still gets the full
  // limit after it. A call is known by its start time, so one already reported is passed over and
  // the next can be reported again.
  if (!since_ || reported_ == *since_ || Clock::now() - std::max(*since_, from) < limit) {
    return std::nullopt;
  }
  reported_ = *since_;
  return call_;
}

void Watchdog::Healthy() {
  const std::lock_guard lock(mutex_);
  healthySince_ = Clock::now();
}

void Watchdog::Watch() {
  const SoakOptions& options = run_.options;
  const auto limit = std::chrono::seconds(options.callLimitSeconds);
  const auto healthyLimit = std::chrono::seconds(options.healthyCallSeconds);
  while (!stop_) {
    std::this_thread::sleep_for(100ms);
    std::optional<Clock::time_point> healthy;
    {
      const std::lock_guard lock(mutex_);
      healthy = healthySince_;
    }
    for (Slot* slot : slots_) {
      if (healthy) {
        if (const auto call = slot->OverdueSince(*healthy, healthyLimit)) {
          run_.Fail("a call went on for more than " + std::to_string(options.healthyCallSeconds) +
                    " s after every node was up: " + *call);
        }
      }
      const auto call = slot->Overdue(limit);
      if (!call) continue;
      for (const std::string& failure : run_.failures()) {
        fprintf(stderr, "soak: %s\n", failure.c_str());
      }
      fprintf(stderr, "soak: %s has not ended after %d seconds\nseed %llu; repeat with: %s\n",
              call->c_str(), options.callLimitSeconds,
              static_cast<unsigned long long>(options.seed), options.repeat.c_str());
      fflush(stderr);
      // Ends the process without joining the thread that is stuck in its call.
      abort();
    }
  }
}

void AllowImpersonation() {
  setenv("VEKT_IMPERSONATION_ENABLED", "1", 1);
  const std::filesystem::path proxy = std::filesystem::path(getenv("VEKT_HOME")) / "conf/proxy";
  std::filesystem::create_directories(proxy);
  chmod(proxy.c_str(), 0755);
  // Opening the stream creates the file, named after the effective user, and the temporary closes
  // it at once.
  std::ofstream(proxy / getpwuid(geteuid())->pw_name);
}

std::string Seconds(Clock::duration duration) {
  // Cut to whole milliseconds, then printed with to_string's six decimals: 1234 ms gives 1.234000.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() /
                        1000.0);
}

}  // namespace vekt::soak
