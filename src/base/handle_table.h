// The live handles of a C surface. A handle names a slot of the table and the slot's generation,
// which moves on each time the slot is freed: a handle whose object has gone is refused, even once
// the object's memory or the slot itself holds another object of the same kind. Handles are never
// addresses, so none is read through to judge it. A forked child does not use its parent's tables:
// a handle that another thread pinned at the fork would stay pinned there for good.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vekt::fs {

class HandleTable {
 public:
  // 0 is never a live handle.
  using Handle = uintptr_t;

  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  ~HandleTable();

  // A new handle for `object` of `kind`, which is not 0; 0 when the table is full. Any thread.
  [[nodiscard]] Handle Add(void* object, uint32_t kind);
  // The object behind a live `handle`, with its kind; null (and kind 0) for any other value. Any
  // thread, without a lock: a handle removed while this runs may still be found.
  void* Find(Handle handle, uint32_t* kind) const;
  // Ends `handle`; one that is not live is ignored. Any thread.
  void Remove(Handle handle);
  // Ends a live `handle` of `kind` and returns its object; null, and nothing ended, for any other
  // value. Of callers that race to end one handle, exactly one is given its object, so that only
  // one of them frees it. The handle ends at once, but the object is returned only once every pin
  // of it has been released, so a use that pinned it never sees it freed. Any thread, though not
  // one that holds a pin of `handle`: it would wait for itself.
  [[nodiscard]] void* Take(Handle handle, uint32_t kind);
  // The object of a live `handle` of `kind`, pinned for the caller's use until its Unpin; null,
  // and nothing pinned, for any other value. Any thread.
  [[nodiscard]] void* Pin(Handle handle, uint32_t kind);
  // Releases one pin that Pin gave for `handle`. Any thread.
  void Unpin(Handle handle);

 private:
  static constexpr uint32_t kSlotsPerChunk = 4096;
  static constexpr uint32_t kMaxChunks = 16384;  // 64 M handles

  // `state` packs the generation (high half) and the kind (low half, 0 while free).
  struct Slot {
    std::atomic<uint64_t> state{uint64_t{1} << 32};
    std::atomic<void*> object{nullptr};
    // Uses of the object under way. An ended slot goes back to the free list only once it has
    // none, so a pinned handle's slot is never handed out again. Under `mutex_`.
    uint32_t pins = 0;
  };

  // The object of the live `handle` whose kind `kind` accepts (0 accepts any), the handle then
  // ended and its slot freed once no pin holds it; null for any other value. Under `mutex_`.
  void* EndLocked(Handle handle, uint32_t kind);
  // The slot of a `handle` whose index was handed out, or null. Under `mutex_`.
  Slot* UsedSlotLocked(Handle handle);

  const Slot* SlotOf(uint32_t index) const;
  Slot* SlotOf(uint32_t index);

  std::mutex mutex_;  // guards the free list, `used_`, the growth of `chunks_` and the pins
  std::condition_variable unpinned_;  // a slot's last pin released
  std::vector<uint32_t> free_;
  uint32_t used_ = 0;  // slots ever handed out
  std::atomic<Slot*> chunks_[kMaxChunks] = {};
};

}  // namespace vekt::fs
