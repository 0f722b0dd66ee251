#include "base/read_epochs.h"

#include <limits>
#include <mutex>

#include "base/no_destructor.h"
#include "base/thread_kept.h"

namespace vekt::fs {

struct alignas(64) ReadEpochs::Slot {
  std::atomic<uint64_t> epoch = 0;  // Written only by the thread that has the slot; 0 when out.
  Slot* next = nullptr;             // Fixed once the slot is on the list.
  bool taken = false;               // Guarded by the registry's mutex.
  uint32_t depth = 0;               // Sections open on the slot's thread; only it reads this.
};

namespace {

// Epochs start at 1, so that 0 can mean a slot outside every Section.
constinit std::atomic<uint64_t> gEpoch = 1;

struct Registry {
  std::mutex mutex;                     // Guards the slots' `taken`, and adding slots.
  std::atomic<ReadEpochs::Slot*> head;  // Slots are never removed, so a walk needs no lock.
};

Registry& TheRegistry() {
  static NoDestructor<Registry> registry;
  return *registry;
}

ReadEpochs::Slot* TakeSlot() {
  Registry& registry = TheRegistry();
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
  slot->next = registry.head.load(std::memory_order_relaxed);
  registry.head.store(slot, std::memory_order_release);
  return slot;
}

void GiveSlot(ReadEpochs::Slot* slot) {
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  slot->taken = false;
}

// The slot a thread keeps while it lives; a Section after its end borrows one.
struct ThreadSlot {
  ReadEpochs::Slot* slot = TakeSlot();
  ~ThreadSlot() { GiveSlot(slot); }
};

}  // namespace

// The slot's store comes before the loads that reach objects, and both are sequentially
// consistent, as are the writer's unlinking, its Retire and its walk of the slots. So a walk that
// finds a slot out (or at an epoch above a tag) comes before that reader's loads, which then find
// only what was linked after the object was unlinked.
ReadEpochs::Section::Section() {
  ThreadSlot* mine = ThreadKept<ThreadSlot>::Live();
  if (mine == nullptr) [[unlikely]] {
    slot_ = TakeSlot();
    borrowed_ = true;
  } else {
    slot_ = mine->slot;
  }
  // An inner Section adds nothing: the outer one's epoch is the older.
  outer_ = slot_->depth++ == 0;
  if (outer_) slot_->epoch.store(gEpoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

ReadEpochs::Section::~Section() {
  --slot_->depth;
  if (!outer_) return;
  slot_->epoch.store(0, std::memory_order_release);
  if (borrowed_) [[unlikely]]
    GiveSlot(slot_);
}

uint64_t ReadEpochs::Retire() { return gEpoch.fetch_add(1, std::memory_order_seq_cst); }

uint64_t ReadEpochs::OldestReading() {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const Slot* slot = TheRegistry().head.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    const uint64_t epoch = slot->epoch.load(std::memory_order_seq_cst);
    if (epoch != 0 && epoch < oldest) oldest = epoch;
  }
  return oldest;
}

}  // namespace vekt::fs
