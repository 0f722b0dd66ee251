// The message fetches that wait for rows, set aside on the RPC thread, and the watcher's thread
// that has that thread serve them again once another process or a worker has changed the store or
// their time is up.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "minicluster/node/node_parts.h"

namespace vekt::fs::minicluster::node_internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

// When a fetch set aside is to be answered, whatever the store does. A try sets a fetch aside only
// once it has that time (Parking::until, from its first try), so every one set aside has it; one
// without would be served again at once.
SteadyClock::time_point DueAt(const Arrival& fetch) {
  return fetch.parking.until.value_or(SteadyClock::time_point::min());
}

// A period of the watcher's, in milliseconds, from the environment variable `name`, which a test
// sets to show what the watcher does without the period's help; else `otherwise`.
std::chrono::milliseconds PeriodOr(const char* name, std::chrono::milliseconds otherwise) {
  const char* const text = std::getenv(name);
  if (text == nullptr) return otherwise;
  int64_t ms = 0;
  const char* const end = text + std::strlen(text);
  const auto [at, err] = std::from_chars(text, end, ms);
  if (err != std::errc() || at != end || ms < 0) return otherwise;
  return std::chrono::milliseconds(ms);
}

}  // namespace

void Node::Park(std::unique_ptr<Arrival> arrival) {
  parkedOn = &arrival->call.binding->instance();
  parked.push_back(std::move(arrival));
}

void Node::Recheck() {
  if (parked.empty() || rechecking) return;
  rechecking = true;
  const uint32_t changes = store.Changes();
  const auto now = SteadyClock::now();
  for (size_t i = 0; i < parked.size();) {
    Arrival& fetch = *parked[i];
    if (fetch.parking.seen == changes && now < DueAt(fetch)) {
      ++i;
      continue;
    }
    Worker::ServeParked(*this, fetch);
    if (fetch.parking.parked) {
      ++i;
      continue;
    }
    GiveBackHere(std::move(parked[i]));
    parked[i] = std::move(parked.back());
    parked.pop_back();
  }
  rechecking = false;
  Watch();
}

void Node::Watch() {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(watchMutex);
    watchAny = !parked.empty();
    if (watchAny) {
      watchSeen = parked.front()->parking.seen;
      watchUntil = DueAt(*parked.front());
      // The oldest count that a try began from: any change since any try wakes the watcher.
      for (const std::unique_ptr<Arrival>& fetch : parked) {
        watchSeen = std::min(watchSeen, fetch->parking.seen);
        watchUntil = std::min(watchUntil, DueAt(*fetch));
      }
      start = !std::exchange(watching, true);
    }
    // A watcher that waits for the store wakes at its change or within its look's period, and reads
    // what it is to wait for then.
    wake = watchAny && watcherIdle;
  }
  if (wake) watchChanged.notify_one();
  if (!start) return;
  watcherBit = store.TakeWaiterBit();
  store.ServesItsOwnChanges(watcherBit);
  std::thread([this] { WatchParked(); }).detach();
}

void Node::WatchParked() {
  // A fetch set aside after the watcher went to sleep may be due sooner than what it waits for;
  // so it looks again this often.
  const auto lookAgain = PeriodOr("MINICLUSTER_WATCH_LOOK_MS", std::chrono::milliseconds(5));
  // How long it goes on waiting on the store once no fetch is set aside, before it sleeps until
  // one is: a consumer that reads has its next fetch set aside well within it.
  const auto linger = PeriodOr("MINICLUSTER_WATCH_LINGER_MS", std::chrono::milliseconds(100));
  // The RPC thread serves the fetches that its own calls' changes wake; the watcher is for the
  // others' changes, and must not take the processor from the RPC thread.
  const sched_param batch{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  std::unique_lock lock(watchMutex);
  auto watched = SteadyClock::now();  // When a fetch was last waited for.
  for (;;) {
    auto now = SteadyClock::now();
    const bool due = watchAny && !recheckPosted;
    if (!due && now - watched >= linger) {
      watcherIdle = true;
      watchChanged.wait(lock, [this] { return watchAny && !recheckPosted; });
      watcherIdle = false;
      now = SteadyClock::now();
    }
    // Nothing to wait for yet: any change of the others, until the next look.
    uint32_t seen = store.Changes();
    auto until = now + lookAgain;
    if (watchAny && !recheckPosted) {
      watched = now;
      seen = watchSeen;
      until = std::min(watchUntil, until);
    }
    lock.unlock();
    (void)store.WaitForChange(seen, until, watcherBit);
    lock.lock();
    // The RPC thread may have served them after the change already.
    if (!watchAny || recheckPosted ||
        (store.Changes() == watchSeen && SteadyClock::now() < watchUntil)) {
      continue;
    }
    recheckPosted = true;
    parkedOn.load()->Post(Rechecked, this, 0, &recheckArea);
  }
}

void Node::Rechecked(void* arg, int) {
  Node& node = *static_cast<Node*>(arg);
  {
    std::lock_guard lock(node.watchMutex);
    node.recheckPosted = false;
  }
  node.Recheck();
}

}  // namespace vekt::fs::minicluster::node_internal
