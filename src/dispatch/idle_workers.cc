#include "dispatch/idle_workers.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include "dispatch/brief_watch.h"

namespace vekt::fs {
namespace {

// The calling thread's HeldWakes that holds what it wakes, if it has one.
constinit thread_local HeldWakes* t_heldWakes = nullptr;

}  // namespace

HeldWakes::HeldWakes() : holds_(t_heldWakes == nullptr) {
  if (holds_) t_heldWakes = this;
}

HeldWakes::~HeldWakes() {
  if (!holds_) return;
  t_heldWakes = nullptr;
  WakeHeld();
}

void HeldWakes::WakeHeld() {
  for (size_t i = 0; i < count_; ++i) workers_[i]->Wake();
  count_ = 0;
}

void HeldWakes::WakeSoon(IdleWorker* worker) {
  HeldWakes* const held = t_heldWakes;
  if (held == nullptr || held->count_ == kMost) return worker->Wake();
  held->workers_[held->count_++] = worker;
}

bool HeldWakes::AnyHeld() {
  const HeldWakes* const held = t_heldWakes;
  return held != nullptr && held->count_ != 0;
}

unsigned IdleWorkers::UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

bool IdleWorkers::SpinningPays() {
  static const bool enoughProcessors = UsableProcessors() >= 4;
  return enoughProcessors;
}

void IdleWorkers::Sleep(IdleWorker& me, std::unique_lock<std::mutex>& lock) {
  me.next = top_;
  top_ = &me;
  lock.unlock();
  if (!spins_ || !SpinUntilWoken(me)) {
    while (sem_wait(&me.wake) != 0) continue;  // Interrupted.
  }
  lock.lock();
}

bool IdleWorkers::SpinUntilWoken(IdleWorker& me) {
  // Taking over from an earlier spinner sends it to sleep: it is deeper in the stack, so the next
  // work goes to this one.
  spinner_.store(&me, std::memory_order_relaxed);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(kSpinNanos);
  bool woken = false;
  for (unsigned i = 1;; ++i) {
    // Only a read of the count until a wake was posted.
    if (sem_trywait(&me.wake) == 0) {
      woken = true;
      break;
    }
    if (spinner_.load(std::memory_order_relaxed) != &me) break;
    if (i % 16 == 0 && Clock::now() >= until) break;
    CpuRelaxOnce();
  }
  IdleWorker* self = &me;
  spinner_.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
  return woken;
}

}  // namespace vekt::fs
