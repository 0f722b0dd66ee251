// The live handles of a C surface. A handle names a slot of the table and the slot's generation,
// which moves on each time the slot is freed: a handle whose object has gone is refused, even once
// the object's memory or the slot itself holds another object of the same kind. Handles are never
// addresses, so none is read through to judge it.
//
// A forked child goes on with its parent's tables, and its handles live at the fork: the table
// API's connections carry on there too. Each table's lock and the condition that Take waits on
// are made afresh in the child, as another thread may have held the lock at the fork, growing the
// table or pinning a handle, or waited in a Take. A handle that another thread had pinned at the
// fork stays pinned there, where no one releases it: the child may use it, but a Take of it would
// wait for good. The free slots that other threads kept, or were handing back at the fork, are
// lost to the child.
//
// Handing out, finding and ending a handle take no lock once the table has grown to the number of
// handles live at a time (the free slots are a lock-free list), so a hot path may make and end
// one for every request. A table that lives as long as the process may also keep a stock of free
// slots on each thread, so that a thread that makes handles and one that ends them (a caller's
// request and its completion) meet on the list only once every few dozen handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vekt::fs {

class HandleTable {
 public:
  // 0 is never a live handle.
  using Handle = uintptr_t;
  static constexpr uint32_t kMostTags = 32;

  // The handles of tables of different `tag`s (below kMostTags) never meet: each is refused by
  // the others, so a surface that keeps one table per kind of object still tells a handle of one
  // kind passed for another. With `threadStocks`, for a table never destroyed, each thread keeps
  // up to kStock free slots of its own (of the first kStockedTables such tables).
  explicit HandleTable(uint32_t tag = 0, bool threadStocks = false);
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  ~HandleTable();

  // A new handle for `object` of `kind`, which is not 0; 0 when the table is full. Any thread.
  [[nodiscard]] Handle Add(void* object, uint32_t kind);
  // The object behind a live `handle`, with its kind; null (and kind 0) for any other value. Any
  // thread, without a lock: a handle removed while this runs may still be found.
  void* Find(Handle handle, uint32_t* kind) const {
    *kind = 0;
    const uint32_t index = IndexOf(handle);
    if (index == UINT32_MAX) return nullptr;
    const Slot* slot = SlotOf(index);
    if (slot == nullptr) return nullptr;
    const uint64_t state = slot->state.load(std::memory_order_acquire);
    if (KindOfState(state) == 0 ||
        GenerationOfState(state) != static_cast<uint32_t>(handle >> 32)) {
      return nullptr;
    }
    void* object = slot->object.load(std::memory_order_acquire);
    // Freed and handed out again between the two loads: the object read may be the new one's.
    if (slot->state.load(std::memory_order_acquire) != state) return nullptr;
    *kind = KindOfState(state);
    return object;
  }
  // Ends `handle`; one that is not live is ignored. Any thread.
  void Remove(Handle handle);
  // Ends a live `handle` of `kind` and returns its object; null, and nothing ended, for any other
  // value. Of callers that race to end one handle, exactly one is given its object, so that only
  // one of them frees it. The handle ends at once, but the object is returned only once every pin
  // of it has been released, so a use that pinned it never sees it freed. Any thread, though not
  // one that holds a pin of `handle`: it would wait for itself.
  [[nodiscard]] void* Take(Handle handle, uint32_t kind);
  // Take in two steps, for a caller that acts between them: EndPinned ends a live `handle` of
  // `kind` at once and returns its object (null, and nothing ended, for any other value), and
  // AwaitUnpinned returns once every pin of the handle that EndPinned ended has been released.
  // Between the two the caller may wake the uses under way, or, on a thread that holds a pin of
  // the handle, leave the wait to the release of its own pin. Any thread, though AwaitUnpinned
  // not on one that still holds a pin of the handle: it would wait for itself.
  [[nodiscard]] void* EndPinned(Handle handle, uint32_t kind);
  void AwaitUnpinned(Handle handle);
  // Take without a lock, for a table whose handles are never pinned: it does not wait for pins.
  // Of callers that race to end one handle, exactly one is given its object. Any thread.
  [[nodiscard]] void* TakeUnpinned(Handle handle, uint32_t kind);
  // The object of a live `handle` of `kind`, pinned for the caller's use until its Unpin; null,
  // and nothing pinned, for any other value. Any thread.
  [[nodiscard]] void* Pin(Handle handle, uint32_t kind);
  // Releases one pin that Pin gave for `handle`; true when it was the last pin of a handle that
  // EndPinned had ended. Any thread.
  bool Unpin(Handle handle);
  // Whether no pin of a `handle` that EndPinned ended is held any longer. Any thread.
  bool Unpinned(Handle handle);
  // Asks for the slot of `handle` to be fetched for writing, a little before a thread other than
  // the one that made the handle looks it up and ends it. Any thread, any value.
  void PrefetchForEnd(Handle handle) const;

  // Run by a waiting Take each time it wakes, before it looks at the slot again, with no lock
  // held: a test's place for steps of other threads that must fall between the two. Null but in
  // tests.
  static inline std::atomic<void (*)()> takeWokenForTest{nullptr};
  // Holds the lock that growth takes, as a growth under way would.
  std::unique_lock<std::mutex> LockGrowthForTest() { return std::unique_lock(mutex_); }

 private:
  static constexpr uint32_t kSlotsPerChunk = 4096;
  static constexpr uint32_t kMaxChunks = 16384;
  static constexpr uint32_t kMaxHandles = kSlotsPerChunk * kMaxChunks;  // 64 M
  // A handle: in the low half the slot's index + 1 and, above it, the table's tag; in the high
  // half the slot's generation.
  static constexpr uint32_t kTagShift = 27;
  static constexpr uint32_t kIndexMask = (uint32_t{1} << kTagShift) - 1;
  static constexpr uint32_t GenerationOfState(uint64_t state) {
    return static_cast<uint32_t>(state >> 32);
  }
  static constexpr uint32_t KindOfState(uint64_t state) {
    return static_cast<uint32_t>(state & 0xFFFFFFFFu);
  }
  // Slots move between a stock and the list kChain at a time: a chain's first slot names the
  // others, so that taking a chain reads one line.
  static constexpr uint32_t kChain = 10;
  static constexpr uint32_t kStock = 4 * kChain;
  static constexpr uint32_t kStockedTables = 16;

  friend struct ThreadStocks;
  friend struct ListedTables;

  // `state` packs the generation (high half) and the kind (low half, 0 while free). A line of its
  // own: a slot is written by the thread that makes its handle and the one that ends it, and
  // would otherwise slow down the handles of its neighbours.
  struct alignas(64) Slot {
    std::atomic<uint64_t> state{uint64_t{1} << 32};
    std::atomic<void*> object{nullptr};
    // While free, the free list is a stack of chains of slots. The first slot of a chain names
    // the next chain (its first slot's index + 1; 0 ends the list) and the chain's other slots.
    std::atomic<uint32_t> nextChain{0};
    uint32_t chained = 0;  // of the others, read only by the thread that popped the chain
    uint32_t others[kChain - 1];
    // Uses of the object under way. An ended slot goes back to the free list only once it has
    // none, so a pinned handle's slot is never handed out again. Under `mutex_`.
    uint32_t pins = 0;
  };

  // The slot's index of a handle of this table, or none (UINT32_MAX).
  uint32_t IndexOf(Handle handle) const {
    const auto low = static_cast<uint32_t>(handle & 0xFFFFFFFFu);
    if ((low >> kTagShift) != tag_ || (low & kIndexMask) == 0) return UINT32_MAX;
    return (low & kIndexMask) - 1;
  }
  Handle HandleOf(uint32_t index, uint32_t generation) const;

  // Ends the live `handle` whose kind `kind` accepts (0 accepts any) and returns its object; null
  // for any other value. Of callers that race, one ends it. The slot is not freed.
  void* End(Handle handle, uint32_t kind);
  // The object of the live `handle` whose kind `kind` accepts, the handle then ended and its slot
  // freed once no pin holds it; null for any other value. Under `mutex_`.
  void* EndLocked(Handle handle, uint32_t kind);
  // AwaitUnpinned under `lock`, a lock of `mutex_`, which the wait releases while it sleeps.
  void AwaitUnpinnedLocked(std::unique_lock<std::mutex>& lock, Handle handle);
  // The slot of a `handle` whose index was handed out, or null. Under `mutex_`.
  Slot* UsedSlotLocked(Handle handle);

  // The free list, without a lock: the chain of `n` slots (at most kChain) whose indexes `chain`
  // holds, the first heading it.
  void PushChain(const uint32_t* chain, uint32_t n);
  // The first slot of the chain popped, or false for none.
  bool PopChain(uint32_t* first);
  void PushFree(uint32_t index) { PushChain(&index, 1); }
  // Up to `most` slots never handed out, from `*first` on: how many, 0 when the table is full.
  // Under `mutex_`.
  uint32_t GrowLocked(uint32_t most, uint32_t* first);
  // A free slot from the thread's stock, refilled from the list or by growth when empty.
  bool TakeFromStock(uint32_t* index);
  // An ended slot into the thread's stock, the oldest chain of it back to the list when full.
  void GiveToStock(uint32_t index);

  const Slot* SlotOf(uint32_t index) const {
    const uint32_t chunk = index / kSlotsPerChunk;
    if (chunk >= kMaxChunks) return nullptr;
    const Slot* slots = chunks_[chunk].load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : &slots[index % kSlotsPerChunk];
  }
  Slot* SlotOf(uint32_t index);
  // The slot of an index that was handed out.
  Slot& Used(uint32_t index) {
    return chunks_[index / kSlotsPerChunk].load(std::memory_order_acquire)[index % kSlotsPerChunk];
  }

  const uint32_t tag_;
  const uint32_t stockId_;  // kStockedTables for a table without thread stocks
  // The head of the free list: the first free slot's index + 1 (0: none) in the low half, and in
  // the high half a count of the head's changes, so that a pop that read a head since popped and
  // pushed back fails rather than link a slot in use.
  std::atomic<uint64_t> freeHead_{0};
  std::mutex mutex_;                  // guards the growth of `chunks_` and `used_`, and the pins
  std::condition_variable unpinned_;  // a slot's last pin released
  std::atomic<uint32_t> used_{0};     // slots ever handed out
  std::atomic<Slot*> chunks_[kMaxChunks] = {};
  // The next table of the process's list, which a forked child walks to make their locks afresh.
  std::atomic<HandleTable*> nextListed_{nullptr};
};

}  // namespace vekt::fs
