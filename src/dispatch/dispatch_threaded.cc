#include "dispatch/dispatch_threaded.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/coarse_clock.h"

namespace vekt::fs {
namespace {

void Futex(std::atomic<uint32_t>& word, int operation, uint32_t value) {
  const int callersErrno = errno;
  syscall(SYS_futex, &word, operation, value, nullptr, nullptr, 0);
  errno = callersErrno;
}

// The callbacks that say what to ask for ahead of their turns, and how.
struct AskerOf {
  std::atomic<CallbackFunc*> callback = nullptr;
  std::atomic<DispatchThreaded::Asker*> asker = nullptr;
};
constinit std::array<AskerOf, 4> g_askers{};

// Asks for what an item's callback touches first, or for the first lines of its argument.
void AskFor(const GlobalDispatchWA& item, int depth) {
  for (const AskerOf& each : g_askers) {
    CallbackFunc* const callback = each.callback.load(std::memory_order_relaxed);
    if (callback == nullptr) break;
    if (callback != item.cb) continue;
    if (DispatchThreaded::Asker* asker = each.asker.load(std::memory_order_acquire))
      return asker(item.arg, depth);
    break;
  }
  // To read: many arguments are long-lived objects that other threads read or poll, which a
  // fetch for writing would take from them, and the callback may well only read these lines.
  if (depth != 0) return;
  constexpr int kLines = 4;
  const auto* const start = static_cast<const char*>(item.arg);
  for (int line = 0; line < kLines; ++line) __builtin_prefetch(start + 64 * line);
}

// Other threads wrote most items last, and each callback's first touches of what its item names
// would wait in turn: the start of that is asked for some items ahead of its turn, so that it is
// on its way while those before it run. The items are found from the batch's head each time, as a
// callback may run a pass of its own that takes items from the batch.
constexpr std::array<int, 3> kAhead = {4, 2, 1};  // By depth.

// At the start of a pass, for the first items at every depth.
void AskForFirst(const GlobalDispatchWA* head) {
  for (int depth = 0; depth < 3; ++depth) {
    const GlobalDispatchWA* first = head;
    for (int i = 0; i < kAhead[depth] && first != nullptr; ++i, first = first->next) {
      AskFor(*first, depth);
    }
  }
}

// Before the turn of the item at `head`, for those that each depth is ahead by.
void AskAheadOf(const GlobalDispatchWA* head) {
  const GlobalDispatchWA* ahead = head;
  for (int depth = 2, at = 0; depth >= 0 && ahead != nullptr; --depth) {
    for (; at < kAhead[depth] && ahead != nullptr; ++at) ahead = ahead->next;
    if (ahead != nullptr) AskFor(*ahead, depth);
  }
}

}  // namespace

void DispatchThreaded::SetAsker(CallbackFunc* callback, Asker* asker) {
  for (AskerOf& each : g_askers) {
    CallbackFunc* none = nullptr;
    if (each.callback.load(std::memory_order_acquire) == callback) return;
    if (each.callback.compare_exchange_strong(none, callback, std::memory_order_acq_rel)) {
      each.asker.store(asker, std::memory_order_release);
      return;
    }
  }
}

void DispatchThreaded::EventAdd(uint32_t sourceSlot, WorkList chain) {
  // Whoever finds the inbox empty announces it, for those who follow too.
  if (!inboxes_[sourceSlot].Push(chain)) return;
  if (state_.fetch_or(1u << sourceSlot, std::memory_order_acq_rel) == 0) PokeDispatcher();
}

void DispatchThreaded::PokeDispatcher() {
  std::unique_lock lock(wakeMutex_);
  // Both under the lock, because their owners withdraw them and then destroy them.
  if (wakeHook_ != nullptr) return wakeHook_(wakeArg_);
  if (timerWait_ != nullptr) return timerWait_->notify_one();
  lock.unlock();
  Futex(state_, FUTEX_WAKE_PRIVATE, 1);
}

void DispatchThreaded::SetWakeHook(WakeHook* hook, void* arg) {
  std::lock_guard lock(wakeMutex_);
  wakeHook_ = hook;
  wakeArg_ = arg;
  if (hook != nullptr && state_.load(std::memory_order_relaxed) != 0) hook(arg);
}

bool DispatchThreaded::HasWakeHook() {
  std::lock_guard lock(wakeMutex_);
  return wakeHook_ != nullptr;
}

bool DispatchThreaded::HasWaitingWork() const {
  return std::any_of(inboxes_.begin(), inboxes_.end(),
                     [](const Inbox& inbox) { return !inbox.empty(); });
}

void DispatchThreaded::AddTimed(GlobalDispatchWA* item) {
  timed_.Insert(item, CoarseMonotonicMillis());
}

uint64_t DispatchThreaded::MillisTillFirstEvent(uint64_t now) const {
  if (timed_.empty()) return 0;
  return timed_.firstDue() > now ? timed_.firstDue() - now : 1;
}

void DispatchThreaded::CollectInboxes() {
  if (state_.load(std::memory_order_relaxed) == kInDispatch) return;
  uint32_t filled = state_.exchange(kInDispatch, std::memory_order_acq_rel) & ~kInDispatch;
  for (; filled != 0; filled &= filled - 1) {
    batch_.Append(inboxes_[std::countr_zero(filled)].TakeAll());
  }
}

void DispatchThreaded::CollectDueTimers() {
  if (timed_.empty()) return;
  batch_.Append(timed_.TakeDue(CoarseMonotonicMillis()));
}

bool DispatchThreaded::RunPass(bool askAhead) {
  CollectInboxes();
  CollectDueTimers();
  batch_.Append(std::exchange(own_, {}));

  if (askAhead) AskForFirst(batch_.head);
  for (int run = 0; run < kMaxCallbacksPerPass && !batch_.empty(); ++run) {
    if (askAhead) AskAheadOf(batch_.head);
    const GlobalDispatchWA* item = batch_.PopFront();
    currentId_ = item->dispatchId;
    const uint32_t oldest = dispatchHistoryIdx_.load(std::memory_order_relaxed);
    dispatchHistory_[oldest].store(item->cb, std::memory_order_relaxed);
    dispatchHistoryIdx_.store((oldest + 1) % DispatchHistoryMax, std::memory_order_relaxed);
    item->cb(item->arg, item->err);
  }
  if (!batch_.empty() || !own_.empty()) return true;

  uint32_t nothingNew = kInDispatch;
  return !state_.compare_exchange_strong(nothingNew, 0, std::memory_order_acq_rel);
}

void DispatchThreaded::Sleep() {
  if (!timed_.empty()) return SleepUntilFirstEvent();
  while (state_.load(std::memory_order_relaxed) == 0) Futex(state_, FUTEX_WAIT_PRIVATE, 0);
}

void DispatchThreaded::SleepUntilFirstEvent() {
  // An item runs only once its millisecond is over. The cap keeps a far one from overflowing.
  using namespace std::chrono;
  const milliseconds gap(
      std::min<uint64_t>(MillisTillFirstEvent(CoarseMonotonicMillis()), UINT32_MAX));
  std::condition_variable cond;
  std::unique_lock lock(wakeMutex_);
  timerWait_ = &cond;
  WaitFor(cond, lock, gap + microseconds(999), [this] {
    return state_.load(std::memory_order_relaxed) != 0 ||
           timed_.firstDue() < CoarseMonotonicMillis();
  });
  timerWait_ = nullptr;
}

int DispatchThreaded::GetDispatchHistory(CallbackFunc** cbList, int listSz) const {
  const uint32_t oldest = dispatchHistoryIdx_.load(std::memory_order_relaxed);
  int copied = 0;
  for (int i = 0; i < DispatchHistoryMax && copied < listSz; ++i) {
    const auto& entry = dispatchHistory_[(oldest + i) % DispatchHistoryMax];
    if (CallbackFunc* cb = entry.load(std::memory_order_relaxed)) cbList[copied++] = cb;
  }
  return copied;
}

}  // namespace vekt::fs
