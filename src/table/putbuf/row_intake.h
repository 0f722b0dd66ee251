// The rows that an open put buffer takes without its lock. One word says whether the buffer takes
// rows so, how many it has taken since its lock last let go, and how many more bytes it takes
// before it is full or would move past the next size bucket.
// An adder claims a slot and the bytes of its row by one compare-and-swap of that word, fills its
// slot, marks it filled and leaves; a thread that takes the buffer's lock closes the word first and
// waits for every claimed slot to be filled, so that it finds every row claimed before it and none
// lands after. The lock's holder opens the word again as it lets go, with the room that the
// buffer's state then allows. Until it lets go the word says that it is held shut (Shut), so that
// an adder who finds it so may watch for the opening a moment rather than queue on the lock, whose
// every holder would shut it again for the others. An adder marks its own slot, not the word, so
// that the word's line, which every adder takes once for its claim, is not taken again for its
// fill.
//
// Claim and Fill on any thread that keeps the buffer alive, each claimed slot filled once by its
// claimer; the rest with the buffer's lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace vekt::fs {

class ApiCommonPut;

class RowIntake {
 public:
  // What a row adds to its buffer's flags, worked out by its adder.
  enum Kind : uint8_t { kAsync = 1, kBuffered = 2, kSync = 4, kRegular = 8 };
  struct Slot {
    ApiCommonPut* row;  // Null: the adder took nothing after all.
    uint32_t size;
    uint8_t kinds;
  };
  // Rows between two holders of the lock; past them a row takes the lock.
  static constexpr uint32_t kSlots = 128;
  static constexpr int kNone = -1;

  // The slot for a row of `size` bytes; or kNone when the word is closed or has no slot or room
  // left.
  int Claim(uint64_t size) {
    uint64_t word = word_.load(std::memory_order_relaxed);
    for (;;) {
      if ((word & kClosed) != 0 || SlotsOf(word) == kSlots || size == 0 || size > RoomOf(word)) {
        return kNone;
      }
      if (word_.compare_exchange_weak(word, word - size + kOneSlot, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return static_cast<int>(SlotsOf(word));
      }
    }
  }
  // The claimed slot's row, then the adder is done: a holder of the lock may read the slot.
  void Fill(int slot, const Slot& row) {
    Place& place = places_[static_cast<size_t>(slot)];
    place.row = row;
    // A holder that went to sleep waiting for this slot is woken.
    if (place.state.exchange(kFilled, std::memory_order_release) == kAwaited) {
      place.state.notify_all();
    }
  }

  // With the lock just taken: no adder claims a slot from here, and those under way are done. The
  // slots claimed since the word was last opened, for the caller to take in order (slot()).
  uint32_t Close() {
    const uint32_t claimed = SlotsOf(word_.fetch_or(kClosed | kHeld, std::memory_order_acquire));
    // An adder's window is a few stores and the taking hook, without locks of ours: it ends soon
    // unless its thread lost its processor there, or the hook waits. Past a short watch the holder
    // sleeps until that adder wakes it, rather than spend its processor meanwhile.
    for (uint32_t i = 0; i < claimed; ++i) {
      std::atomic<uint32_t>& state = places_[i].state;
      for (int tries = 0; state.load(std::memory_order_acquire) != kFilled; ++tries) {
        if (tries >= kWatch) {
          uint32_t empty = kEmpty;
          if (state.compare_exchange_strong(empty, kAwaited, std::memory_order_acquire) ||
              empty == kAwaited) {
            state.wait(kAwaited, std::memory_order_acquire);
          }
        } else if (tries >= kSpins) {
          std::this_thread::yield();
        }
      }
    }
    return claimed;
  }
  const Slot& slot(uint32_t index) const { return places_[index].row; }
  // With the lock held and the `claimed` slots taken: rows take the lock until Open.
  void Clear(uint32_t claimed) {
    for (uint32_t i = 0; i < claimed; ++i)
      places_[i].state.store(kEmpty, std::memory_order_relaxed);
    word_.store(kClosed | kHeld, std::memory_order_relaxed);
  }
  // With the lock held, closed and cleared, as it is let go: up to `room` bytes go in without it.
  // With no room it stays closed, no longer held: the next row takes the lock.
  void Open(uint64_t room) {
    word_.store(room == 0          ? kClosed
                : room < kRoomMask ? room
                                   : kRoomMask,
                std::memory_order_release);
  }
  // Closed, as a buffer made anew is, by nobody who holds the lock; with the lock held, or with
  // the buffer seen by nobody, and its claimed slots taken. A recycled buffer's slots are empty
  // because its last reference goes under the lock, after every claimed slot was taken.
  void Reset() { word_.store(kClosed, std::memory_order_relaxed); }
  // Whether a holder of the lock keeps the word closed: it opens it again as it lets go, unless
  // the buffer then has no room for rows without the lock.
  bool Shut() const { return (word_.load(std::memory_order_acquire) & kHeld) != 0; }

 private:
  // Bits 0 to 31 the room, 32 to 39 the slots claimed, 61 closed by a holder of the lock who has
  // not let go, 63 closed.
  static constexpr uint64_t kRoomMask = 0xffff'ffff;
  static constexpr uint64_t kOneSlot = uint64_t{1} << 32;
  static constexpr uint64_t kHeld = uint64_t{1} << 61;
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  // A slot's state: claimed or free, filled, or awaited by a holder asleep on it.
  static constexpr uint32_t kEmpty = 0, kFilled = 1, kAwaited = 2;
  // Close's looks at a slot before it yields between them, and before it sleeps.
  static constexpr int kSpins = 64;
  static constexpr int kWatch = 128;
  static uint64_t RoomOf(uint64_t word) { return word & kRoomMask; }
  static uint64_t SlotsOf(uint64_t word) { return (word >> 32) & 0xff; }

  struct Place {
    Slot row;
    std::atomic<uint32_t> state = kEmpty;
  };
  // A line of its own: the adders write it, the rest of the buffer is read by its lock's holders.
  alignas(64) std::atomic<uint64_t> word_ = kClosed;
  alignas(64) std::array<Place, kSlots> places_{};
};

}  // namespace vekt::fs
