#include "base/handle_table.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/fork_safe_mutex.h"
#include "base/prefetch.h"

namespace vekt::fs {
namespace {

// A slot's generation starts at 1 and skips 0 when it wraps.
constexpr uint32_t NextGeneration(uint32_t generation) {
  return generation + 1 == 0 ? 1 : generation + 1;
}

constexpr uint32_t GenerationOf(HandleTable::Handle handle) {
  return static_cast<uint32_t>(handle >> 32);
}

static_assert(sizeof(HandleTable::Handle) == sizeof(uint64_t), "a handle holds 64 bits");

constinit std::atomic<uint32_t> g_stockedTables{0};

}  // namespace

// The free slots that one thread keeps of each table with thread stocks, given back to their
// tables' lists as the thread ends.
struct ThreadStocks {
  struct Stock {
    HandleTable* table = nullptr;
    uint32_t count = 0;
    uint32_t slots[HandleTable::kStock];
  };

  ThreadStocks() = default;
  ThreadStocks(const ThreadStocks&) = delete;
  ThreadStocks& operator=(const ThreadStocks&) = delete;
  ~ThreadStocks() {
    for (Stock& stock : of) {
      while (stock.count != 0) {
        const uint32_t n = std::min(stock.count, HandleTable::kChain);
        stock.count -= n;
        GiveBack(stock, stock.count, n);
      }
    }
  }

  // The `n` slots of `stock` from `at` on, as one chain onto its table's list.
  static void GiveBack(Stock& stock, uint32_t at, uint32_t n) {
    stock.table->PushChain(stock.slots + at, n);
  }

  Stock of[HandleTable::kStockedTables];
};

namespace {

thread_local ThreadStocks t_stocks;

}  // namespace

// The tables of the process. Each change of the list is one store, so that a fork finds it whole
// whenever it comes: a table joins by the store of the head, and leaves, before it is freed, by
// the store of the link that named it.
struct ListedTables {
  static constinit inline ForkSafeMutex listing;  // guards changes; a walk in the child needs none
  static constinit inline std::atomic<HandleTable*> head = nullptr;

  static void Join(HandleTable* table) {
    const std::lock_guard lock(listing);
    table->nextListed_.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(table, std::memory_order_release);
  }
  static void Leave(HandleTable* table) {
    const std::lock_guard lock(listing);
    std::atomic<HandleTable*>* link = &head;
    while (link->load(std::memory_order_relaxed) != table) {
      link = &link->load(std::memory_order_relaxed)->nextListed_;
    }
    link->store(table->nextListed_.load(std::memory_order_relaxed), std::memory_order_release);
  }

  // The child runs alone here. What a lock's holder left stays usable: growth stores a chunk
  // before the count that hands out its slots, and a pin is one count. A wait that a parent's
  // thread left in the condition never ends, and would hold up the child's later wakes of its own.
  static void RemakeInChild() {
    for (HandleTable* table = head.load(std::memory_order_acquire); table != nullptr;
         table = table->nextListed_.load(std::memory_order_relaxed)) {
      new (&table->mutex_) std::mutex;
      new (&table->unpinned_) std::condition_variable;
    }
  }
};

namespace {

// At load, so that no thread is inside the first use of a table when a fork comes.
[[maybe_unused]] const int g_tablesRemadeInChild =
    pthread_atfork(nullptr, nullptr, &ListedTables::RemakeInChild);

}  // namespace

HandleTable::HandleTable(uint32_t tag, bool threadStocks)
    : tag_(tag % kMostTags),
      stockId_(threadStocks ? std::min(g_stockedTables.fetch_add(1), kStockedTables)
                            : kStockedTables) {
  ListedTables::Join(this);
}

HandleTable::~HandleTable() {
  ListedTables::Leave(this);
  for (std::atomic<Slot*>& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

HandleTable::Handle HandleTable::HandleOf(uint32_t index, uint32_t generation) const {
  static_assert(kMostTags <= (uint32_t{1} << (32 - kTagShift)), "a tag fits above the index");
  static_assert(uint64_t{kMaxHandles} <= kIndexMask, "an index + 1 fits below the tag");
  return (Handle{generation} << 32) | (Handle{tag_} << kTagShift) | (Handle{index} + 1);
}

HandleTable::Slot* HandleTable::SlotOf(uint32_t index) {
  return const_cast<Slot*>(static_cast<const HandleTable*>(this)->SlotOf(index));
}

void HandleTable::PushChain(const uint32_t* chain, uint32_t n) {
  const uint32_t first = chain[0];
  Slot& slot = Used(first);
  slot.chained = n - 1;
  std::copy(chain + 1, chain + n, slot.others);
  uint64_t head = freeHead_.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    slot.nextChain.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
    next = (((head >> 32) + 1) << 32) | (uint64_t{first} + 1);
  } while (!freeHead_.compare_exchange_weak(head, next, std::memory_order_release,
                                            std::memory_order_relaxed));
}

bool HandleTable::PopChain(uint32_t* first) {
  uint64_t head = freeHead_.load(std::memory_order_acquire);
  while (static_cast<uint32_t>(head) != 0) {
    const uint32_t popped = static_cast<uint32_t>(head) - 1;
    // Slots are never freed, so this reads a slot even when another thread has popped it since;
    // the count in the head then fails the exchange.
    const uint32_t after = Used(popped).nextChain.load(std::memory_order_relaxed);
    const uint64_t next = (((head >> 32) + 1) << 32) | after;
    if (freeHead_.compare_exchange_weak(head, next, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
      *first = popped;
      return true;
    }
  }
  return false;
}

uint32_t HandleTable::GrowLocked(uint32_t most, uint32_t* first) {
  const uint32_t used = used_.load(std::memory_order_relaxed);
  const uint32_t n = std::min(most, kMaxHandles - used);
  for (uint32_t index = used; index < used + n; ++index) {
    std::atomic<Slot*>& chunk = chunks_[index / kSlotsPerChunk];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      chunk.store(new Slot[kSlotsPerChunk], std::memory_order_release);
    }
  }
  used_.store(used + n, std::memory_order_release);
  *first = used;
  return n;
}

bool HandleTable::TakeFromStock(uint32_t* index) {
  ThreadStocks::Stock& stock = t_stocks.of[stockId_];
  stock.table = this;
  if (stock.count == 0) {
    uint32_t first = 0;
    if (PopChain(&first)) {
      // The others first, so that the first, whose line this thread has read, is taken first.
      const Slot& head = Used(first);
      for (uint32_t i = head.chained; i > 0; --i) stock.slots[stock.count++] = head.others[i - 1];
      stock.slots[stock.count++] = first;
    } else {
      const std::lock_guard lock(mutex_);
      const uint32_t n = GrowLocked(kChain, &first);
      // Taken from the top: the lowest first.
      for (uint32_t i = n; i > 0; --i) stock.slots[stock.count++] = first + i - 1;
    }
    if (stock.count == 0) return false;
  }
  *index = stock.slots[--stock.count];
  // The next one's line, most likely last written by the thread that ended its handle.
  if (stock.count != 0) PrefetchForWrite(&Used(stock.slots[stock.count - 1]));
  return true;
}

void HandleTable::GiveToStock(uint32_t index) {
  ThreadStocks::Stock& stock = t_stocks.of[stockId_];
  stock.table = this;
  if (stock.count == kStock) {
    // The oldest go back, the slots this thread used last stay.
    ThreadStocks::GiveBack(stock, 0, kChain);
    std::copy(stock.slots + kChain, stock.slots + kStock, stock.slots);
    stock.count -= kChain;
  }
  stock.slots[stock.count++] = index;
}

HandleTable::Handle HandleTable::Add(void* object, uint32_t kind) {
  if (kind == 0) return 0;
  uint32_t index = 0;
  if (stockId_ < kStockedTables) {
    if (!TakeFromStock(&index)) return 0;
  } else if (!PopChain(&index)) {  // a chain of one: only stocks make longer ones
    const std::lock_guard lock(mutex_);
    if (GrowLocked(1, &index) == 0) return 0;
  }
  Slot& slot = Used(index);
  const uint32_t generation = GenerationOfState(slot.state.load(std::memory_order_relaxed));
  // Released, so that a Find that reads this object also reads the state that ended the handle
  // before it: it then refuses that handle rather than hand it this object.
  slot.object.store(object, std::memory_order_release);
  slot.state.store((uint64_t{generation} << 32) | kind, std::memory_order_release);
  return HandleOf(index, generation);
}

void* HandleTable::End(Handle handle, uint32_t kind) {
  const uint32_t index = IndexOf(handle);
  if (index == UINT32_MAX) return nullptr;
  Slot* const slot = SlotOf(index);
  if (slot == nullptr) return nullptr;
  uint64_t state = slot->state.load(std::memory_order_acquire);
  do {
    if (KindOfState(state) == 0 || GenerationOfState(state) != GenerationOf(handle)) return nullptr;
    if (kind != 0 && KindOfState(state) != kind) return nullptr;
  } while (!slot->state.compare_exchange_weak(
      state, uint64_t{NextGeneration(GenerationOfState(state))} << 32, std::memory_order_acq_rel,
      std::memory_order_acquire));
  // The slot is not free before its caller frees it, so the object is still this handle's. It
  // stays in the slot until the next Add: Find reads it only under a state that names it.
  return slot->object.load(std::memory_order_relaxed);
}

void HandleTable::Remove(Handle handle) {
  const std::lock_guard lock(mutex_);
  (void)EndLocked(handle, 0);
}

void* HandleTable::TakeUnpinned(Handle handle, uint32_t kind) {
  if (kind == 0) return nullptr;
  void* const object = End(handle, kind);
  if (object == nullptr) return nullptr;
  if (stockId_ < kStockedTables) {
    GiveToStock(IndexOf(handle));
  } else {
    PushFree(IndexOf(handle));
  }
  return object;
}

void* HandleTable::Take(Handle handle, uint32_t kind) {
  if (kind == 0) return nullptr;
  // One hold of the lock from the end to the wait, so that a pin seen at the end is waited for
  // rather than released unseen in between.
  std::unique_lock lock(mutex_);
  void* const object = EndLocked(handle, kind);
  if (object != nullptr) AwaitUnpinnedLocked(lock, handle);
  return object;
}

void* HandleTable::EndPinned(Handle handle, uint32_t kind) {
  if (kind == 0) return nullptr;
  const std::lock_guard lock(mutex_);
  return EndLocked(handle, kind);
}

void HandleTable::AwaitUnpinned(Handle handle) {
  std::unique_lock lock(mutex_);
  AwaitUnpinnedLocked(lock, handle);
}

void HandleTable::AwaitUnpinnedLocked(std::unique_lock<std::mutex>& lock, Handle handle) {
  const Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr) return;
  // The slot keeps the state that ended the handle until its last pin, whose release wakes this,
  // frees it. A pin seen once the state has moved on is a later handle's: its release wakes no
  // one, and its use may last as long as its caller likes.
  const uint64_t ended = uint64_t{NextGeneration(GenerationOf(handle))} << 32;
  while (slot->pins != 0 && slot->state.load(std::memory_order_relaxed) == ended) {
    unpinned_.wait(lock);
    if (void (*const woken)() = takeWokenForTest.load(std::memory_order_relaxed)) [[unlikely]] {
      lock.unlock();
      woken();
      lock.lock();
    }
  }
}

void* HandleTable::Pin(Handle handle, uint32_t kind) {
  if (kind == 0) return nullptr;
  const std::lock_guard lock(mutex_);
  Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr) return nullptr;
  const uint64_t state = slot->state.load(std::memory_order_acquire);
  if (KindOfState(state) != kind || GenerationOfState(state) != GenerationOf(handle))
    return nullptr;
  ++slot->pins;
  return slot->object.load(std::memory_order_relaxed);
}

bool HandleTable::Unpin(Handle handle) {
  const std::lock_guard lock(mutex_);
  Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr || slot->pins == 0) return false;
  if (--slot->pins != 0) return false;
  // Ended while pinned: EndLocked left the slot to its last use.
  if (KindOfState(slot->state.load(std::memory_order_acquire)) == 0) {
    PushFree(IndexOf(handle));
    unpinned_.notify_all();
    return true;
  }
  return false;
}

bool HandleTable::Unpinned(Handle handle) {
  const std::lock_guard lock(mutex_);
  const Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr) return true;
  // As AwaitUnpinnedLocked: a pin seen once the state has moved on is a later handle's.
  const uint64_t ended = uint64_t{NextGeneration(GenerationOf(handle))} << 32;
  return slot->pins == 0 || slot->state.load(std::memory_order_relaxed) != ended;
}

void HandleTable::PrefetchForEnd(Handle handle) const {
  const uint32_t index = IndexOf(handle);
  if (index == UINT32_MAX) return;
  if (const Slot* slot = SlotOf(index)) PrefetchForWrite(slot);
}

HandleTable::Slot* HandleTable::UsedSlotLocked(Handle handle) {
  const uint32_t index = IndexOf(handle);
  return index < used_.load(std::memory_order_relaxed) ? SlotOf(index) : nullptr;
}

void* HandleTable::EndLocked(Handle handle, uint32_t kind) {
  Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr) return nullptr;
  void* const object = End(handle, kind);
  if (object != nullptr && slot->pins == 0) PushFree(IndexOf(handle));
  return object;
}

}  // namespace vekt::fs
