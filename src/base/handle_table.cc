#include "base/handle_table.h"

namespace vekt::fs {
namespace {

// A handle: the slot's index + 1 in the low half, its generation in the high half.
constexpr uint32_t SlotIndexOf(HandleTable::Handle handle) {
  return static_cast<uint32_t>(handle & 0xFFFFFFFFu) - 1;
}
constexpr uint32_t SlotGenerationOf(uint64_t packed) { return static_cast<uint32_t>(packed >> 32); }
constexpr uint32_t SlotKindOf(uint64_t packed) {
  return static_cast<uint32_t>(packed & 0xFFFFFFFFu);
}

static_assert(sizeof(HandleTable::Handle) == sizeof(uint64_t), "a handle holds 64 bits");

}  // namespace

HandleTable::~HandleTable() {
  for (std::atomic<Slot*>& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

const HandleTable::Slot* HandleTable::SlotOf(uint32_t index) const {
  const uint32_t chunk = index / kSlotsPerChunk;
  if (chunk >= kMaxChunks) return nullptr;
  const Slot* slots = chunks_[chunk].load(std::memory_order_acquire);
  return slots == nullptr ? nullptr : &slots[index % kSlotsPerChunk];
}

HandleTable::Slot* HandleTable::SlotOf(uint32_t index) {
  return const_cast<Slot*>(static_cast<const HandleTable*>(this)->SlotOf(index));
}

HandleTable::Handle HandleTable::Add(void* object, uint32_t kind) {
  if (kind == 0) return 0;
  const std::lock_guard lock(mutex_);
  uint32_t index = 0;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if (used_ == kSlotsPerChunk * kMaxChunks) return 0;
    index = used_;
    std::atomic<Slot*>& chunk = chunks_[index / kSlotsPerChunk];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      chunk.store(new Slot[kSlotsPerChunk], std::memory_order_release);
    }
    ++used_;
  }
  Slot& slot = *SlotOf(index);
  const uint32_t generation = SlotGenerationOf(slot.state.load(std::memory_order_relaxed));
  slot.object.store(object, std::memory_order_relaxed);
  slot.state.store((uint64_t{generation} << 32) | kind, std::memory_order_release);
  return (Handle{generation} << 32) | (Handle{index} + 1);
}

void* HandleTable::Find(Handle handle, uint32_t* kind) const {
  *kind = 0;
  if ((handle & 0xFFFFFFFFu) == 0) return nullptr;
  const Slot* slot = SlotOf(SlotIndexOf(handle));
  if (slot == nullptr) return nullptr;
  const uint64_t state = slot->state.load(std::memory_order_acquire);
  if (SlotKindOf(state) == 0 || SlotGenerationOf(state) != static_cast<uint32_t>(handle >> 32)) {
    return nullptr;
  }
  void* object = slot->object.load(std::memory_order_acquire);
  // Freed and handed out again between the two loads: the object read may be the new one's.
  if (slot->state.load(std::memory_order_acquire) != state) return nullptr;
  *kind = SlotKindOf(state);
  return object;
}

void HandleTable::Remove(Handle handle) {
  const std::lock_guard lock(mutex_);
  (void)EndLocked(handle, 0);
}

void* HandleTable::Take(Handle handle, uint32_t kind) {
  if (kind == 0) return nullptr;
  std::unique_lock lock(mutex_);
  void* const object = EndLocked(handle, kind);
  if (object == nullptr) return nullptr;
  // The slot is not handed out again while pinned, so it is still this handle's.
  const Slot& slot = *UsedSlotLocked(handle);
  unpinned_.wait(lock, [&] { return slot.pins == 0; });
  return object;
}

void* HandleTable::Pin(Handle handle, uint32_t kind) {
  if (kind == 0) return nullptr;
  const std::lock_guard lock(mutex_);
  Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr) return nullptr;
  const uint64_t state = slot->state.load(std::memory_order_relaxed);
  if (SlotKindOf(state) != kind || SlotGenerationOf(state) != static_cast<uint32_t>(handle >> 32))
    return nullptr;
  ++slot->pins;
  return slot->object.load(std::memory_order_relaxed);
}

void HandleTable::Unpin(Handle handle) {
  const std::lock_guard lock(mutex_);
  Slot* const slot = UsedSlotLocked(handle);
  if (slot == nullptr || slot->pins == 0) return;
  if (--slot->pins != 0) return;
  // Ended while pinned: EndLocked left the slot to its last use.
  if (SlotKindOf(slot->state.load(std::memory_order_relaxed)) == 0) {
    free_.push_back(SlotIndexOf(handle));
    unpinned_.notify_all();
  }
}

HandleTable::Slot* HandleTable::UsedSlotLocked(Handle handle) {
  if ((handle & 0xFFFFFFFFu) == 0) return nullptr;
  const uint32_t index = SlotIndexOf(handle);
  return index < used_ ? SlotOf(index) : nullptr;
}

void* HandleTable::EndLocked(Handle handle, uint32_t kind) {
  Slot* const found = UsedSlotLocked(handle);
  if (found == nullptr) return nullptr;
  Slot& slot = *found;
  const uint64_t state = slot.state.load(std::memory_order_relaxed);
  if (SlotKindOf(state) == 0 || SlotGenerationOf(state) != static_cast<uint32_t>(handle >> 32))
    return nullptr;
  if (kind != 0 && SlotKindOf(state) != kind) return nullptr;
  // A slot's generation starts at 1 and skips 0 when it wraps.
  uint32_t next = SlotGenerationOf(state) + 1;
  if (next == 0) next = 1;
  void* const object = slot.object.load(std::memory_order_relaxed);
  slot.object.store(nullptr, std::memory_order_relaxed);
  slot.state.store(uint64_t{next} << 32, std::memory_order_release);
  if (slot.pins == 0) free_.push_back(SlotIndexOf(handle));
  return object;
}

}  // namespace vekt::fs
