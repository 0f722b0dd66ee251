#include "base/read_epochs.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>
#include <mutex>

#include "base/fork_safe_mutex.h"
#include "base/thread_kept.h"

namespace vekt::fs {

struct alignas(64) ReadEpochs::Slot {
  std::atomic<uint64_t> epoch = 0;  // Written only by the thread that has the slot; 0 when out.
  Slot* next = nullptr;             // Fixed once the slot is on the list.
  bool taken = false;               // Guarded by the registry's mutex.
  uint32_t depth = 0;               // Sections open on the slot's thread; only it reads this.
  bool light = false;               // Fixed when made: OnlyWritersFence().
};

namespace {

// Epochs start at 1, so that 0 can mean a slot outside every Section.
constinit std::atomic<uint64_t> gEpoch = 1;

struct Registry {
  // Guards the slots' `taken`, and adding slots. A forked child gets it back unlocked: a slot that
  // another thread was taking or giving back at the fork is then either taken or not, and stays so.
  ForkSafeMutex mutex;
  // Slots are never removed, so a walk needs no lock. A walk that misses a slot added since came
  // before that slot's first Section, which then finds what the walker linked.
  std::atomic<ReadEpochs::Slot*> head = nullptr;
};

// Whether readers order their slot's store before their loads by a compiler barrier alone, the
// writers making every running thread of the process pass a processor barrier before they read
// the slots (the kernel's process-wide barrier, a few microseconds to a writer). Else a reader's
// store is sequentially consistent: one locked instruction a Section. Decided once, as the
// library loads, and fixed in each slot as it is made; a slot made before that (by another file's
// start-up code) keeps its readers' own barrier, which serves writers of either kind. Thread
// sanitizer does not see the kernel's barrier, so its builds keep the readers' own.
#if defined(__SANITIZE_THREAD__)
#define VEKT_READ_EPOCHS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEKT_READ_EPOCHS_TSAN 1
#endif
#endif
bool RegisterWritersFence() {
#if defined(VEKT_READ_EPOCHS_TSAN)
  return false;
#else
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
}
// Not a function's static: a fork while another thread was inside its first use would leave the
// child waiting for good on its guard.
const bool gOnlyWritersFence = RegisterWritersFence();
bool OnlyWritersFence() { return gOnlyWritersFence; }

// The calling thread's slot while its ThreadSlot lives, null before and after: one thread-local
// load for a Section, where the ThreadSlot's own lookup takes several.
constinit thread_local ReadEpochs::Slot* tSlot = nullptr;
// The slot that the calling thread's outermost Section borrowed, after its ThreadSlot ended, while
// that Section lasts: the Sections inside it use it too.
constinit thread_local ReadEpochs::Slot* tBorrowed = nullptr;

constinit Registry gRegistry;

// The slots of the parent's other threads stay taken in a forked child, but out of every Section:
// those threads do not run there, and the mark of one that was reading at the fork would keep all
// that the child retires from being freed. The forking thread keeps its own, or the one it borrowed
// as it ended. The child runs alone here. Registered at load, so that no thread is inside a first
// use of it when a fork comes.
void ClearOthersMarksInChild() {
  for (ReadEpochs::Slot* slot = gRegistry.head.load(std::memory_order_relaxed); slot != nullptr;
       slot = slot->next) {
    if (slot != tSlot && slot != tBorrowed) slot->epoch.store(0, std::memory_order_relaxed);
  }
}
[[maybe_unused]] const int gOthersMarksCleared =
    pthread_atfork(nullptr, nullptr, &ClearOthersMarksInChild);

ReadEpochs::Slot* TakeSlot() {
  Registry& registry = gRegistry;
  const std::lock_guard lock(registry.mutex);
  for (ReadEpochs::Slot* slot = registry.head.load(std::memory_order_relaxed); slot != nullptr;
       slot = slot->next) {
    if (!slot->taken) {
      slot->taken = true;
      return slot;
    }
  }
  auto* slot = new ReadEpochs::Slot();
  slot->taken = true;
  slot->light = OnlyWritersFence();
  slot->next = registry.head.load(std::memory_order_relaxed);
  registry.head.store(slot, std::memory_order_seq_cst);
  return slot;
}

void GiveSlot(ReadEpochs::Slot* slot) {
  const std::lock_guard lock(gRegistry.mutex);
  slot->taken = false;
}

// The slot a thread keeps while it lives; a Section after its end borrows one.
struct ThreadSlot {
  ThreadSlot() : slot(TakeSlot()) { tSlot = slot; }
  ~ThreadSlot() {
    tSlot = nullptr;
    GiveSlot(slot);
  }
  ReadEpochs::Slot* slot;
};

}  // namespace

// The slot's store comes before the loads that reach objects: both sequentially consistent, as are
// the writer's unlinking, its Retire and its walk of the slots, or ordered by the barrier that the
// writer makes every running thread pass before its walk. So a walk that finds a slot out comes
// before that reader's loads, which then find only what was linked after the object was
// unlinked; and a slot at an epoch above a tag was marked after the Retire that made the tag, so
// after the unlinking.
ReadEpochs::Section::Section() {
  slot_ = tSlot;
  if (slot_ == nullptr) [[unlikely]] {
    if (ThreadSlot* mine = ThreadKept<ThreadSlot>::Live()) {
      slot_ = mine->slot;
    } else if (tBorrowed != nullptr) {
      slot_ = tBorrowed;
    } else {
      slot_ = TakeSlot();
      borrowed_ = true;
      tBorrowed = slot_;
    }
  }
  // An inner Section adds nothing: the outer one's epoch is the older.
  outer_ = slot_->depth++ == 0;
  if (!outer_) return;
  const uint64_t epoch = gEpoch.load(std::memory_order_acquire);
  if (slot_->light) [[likely]] {
    slot_->epoch.store(epoch, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    slot_->epoch.store(epoch, std::memory_order_seq_cst);
  }
}

ReadEpochs::Section::~Section() {
  --slot_->depth;
  if (!outer_) return;
  slot_->epoch.store(0, std::memory_order_release);
  if (borrowed_) [[unlikely]] {
    tBorrowed = nullptr;
    GiveSlot(slot_);
  }
}

uint64_t ReadEpochs::Retire() { return gEpoch.fetch_add(1, std::memory_order_seq_cst); }

uint64_t ReadEpochs::OldestReading() {
  // Should the barrier fail, some reader may not have shown its slot yet: nothing may go.
  if (OnlyWritersFence() && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    return 0;
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const Slot* slot = gRegistry.head.load(std::memory_order_seq_cst); slot != nullptr;
       slot = slot->next) {
    const uint64_t epoch = slot->epoch.load(std::memory_order_seq_cst);
    if (epoch != 0 && epoch < oldest) oldest = epoch;
  }
  return oldest;
}

}  // namespace vekt::fs
