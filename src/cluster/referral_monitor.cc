/*
 * Runs an external program on a background thread, at once and then after each pause, with the
 * latest referral list as an argument. SetReferralInfoPointers replaces the mutex-guarded
 * process-wide list, and each round works on its own copy, so a slow program never holds up a
 * caller that sets a new list. Closing the client ends both the pause and a program that is still
 * running.
 */
#include "cluster/referral_monitor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/no_destructor.h"
#include "cluster/client_threads.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr auto kFetchExportsInterval = std::chrono::seconds(600);
constexpr auto kChildPollInterval = std::chrono::milliseconds(20);
constexpr size_t kMaxReferrals = 16;
constexpr size_t kMaxEntryLength = 127;

struct ReferralList {
  std::mutex mutex;
  std::vector<Referral> referrals;  // Guarded by mutex.
};

ReferralList& ProcessReferrals() {
  static NoDestructor<ReferralList> list;
  return *list;
}

std::vector<Referral> CurrentReferrals() {
  ReferralList& list = ProcessReferrals();
  std::lock_guard lock(list.mutex);
  return list.referrals;
}

// "name,address,name,address,..." with the first address of each.
std::string ReferralArgument(const std::vector<Referral>& referrals) {
  std::string text;
  // Referrals past the sixteenth are dropped. Each entry is cut at 127 characters, counting name,
  // comma and address together, so the argument has at most 16 * 127 + 15 = 2047 characters.
  for (size_t i = 0; i < referrals.size() && i < kMaxReferrals; ++i) {
    const auto& [name, addresses] = referrals[i];
    const std::string entry = name + "," + addresses.substr(0, addresses.find(','));
    text.append(i == 0 ? "" : ",").append(entry, 0, kMaxEntryLength);
  }
  return text;
}

// A program that hangs on a dead server must not keep the client from closing.
void AwaitChild(pid_t child, const ClientThreads& threads) {
  // waitpid returns 0 only while the child runs. The loop goes on after SIGKILL so that the child
  // is still reaped and leaves no zombie.
  while (waitpid(child, nullptr, WNOHANG) == 0) {
    if (threads.closeInProgress()) kill(child, SIGKILL);
    std::this_thread::sleep_for(kChildPollInterval);
  }
}

// The names come from the network, so no shell ever sees them.
void FetchExports(const ClientThreads& threads, std::string infoPath) {
  const std::vector<Referral> referrals = CurrentReferrals();
  if (referrals.empty()) return;
  std::string program = VektHomePath("/server/getexportsinfo");
  std::string timeoutSeconds = "30";
  std::string list = ReferralArgument(referrals);
  char* const argv[] = {program.data(), infoPath.data(), timeoutSeconds.data(), list.data(),
                        nullptr};

  pid_t child = 0;
  // posix_spawn returns its error instead of setting errno; after a failure there is no child to
  // wait for.
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    VEKT_TRACE(Client, Err, "Error executing %s numRefs %d",
               program + " " + infoPath + " " + timeoutSeconds + " " + list, referrals.size());
    return;
  }
  AwaitChild(child, threads);
}

}  // namespace

void SetReferralInfoPointers(std::vector<Referral> referrals) {
  ReferralList& list = ProcessReferrals();
  std::lock_guard lock(list.mutex);
  list.referrals = std::move(referrals);
}

int StartReferralMonitor(ClientThreads& threads, std::string infoPath) {
  // The thread holds `threads` by reference, so that object must outlive it; the path is moved
  // into the lambda.
  return threads.StartOnce("ReferralMonitor", [&threads, infoPath = std::move(infoPath)] {
    do {
      FetchExports(threads, infoPath);
    } while (threads.SleepUnlessClosing(kFetchExportsInterval));
  });
}

}  // namespace vekt::fs
