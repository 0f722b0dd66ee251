// A table's open put buffers by key range and user. Ranges are half-open, never overlap and are
// the tablets' ranges as the tablet cache knew them when their first buffer was made; a buffer
// joins a range only with exactly equal bounds. An emptied range stays, for the next buffer.
//
// Its table holds its put lock around every call but LookOpen, which a sender makes without it:
// the calls that change the map's shape keep those out meanwhile, so that they see a whole map. A
// user's place in a range, once made, stays: a buffer leaves it and the next one of that user and
// range takes it without changing the shape, so that a sender who flushes its full buffer and makes
// the next holds the other senders' looks off for none of it. The emptied places go with their
// range, or when another user's place is made in it, a change of the shape anyway: a range keeps
// places only for the users who used it since its last new place.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "table/tablet/row_key.h"

namespace vekt::fs {

class DbClntPutBuffer;

class KeyRange {
 public:
  KeyRange(std::string_view startKey, std::string_view endKey) : sKey_(startKey), eKey_(endKey) {}

  const std::string& startKey() const { return sKey_; }
  const std::string& endKey() const { return eKey_; }

  DbClntPutBuffer* lookup(uint32_t uid) const;
  // EEXIST, changing nothing, if the user has a buffer here.
  [[nodiscard]] int insert(uint32_t uid, DbClntPutBuffer* pbuf);
  bool remove(uint32_t uid);
  int getNumPutBuffers() const;
  // Its users' places, filled or emptied.
  size_t numPlaces() const { return buffers_.size(); }
  // Calls `visit` with each buffer, in the order of their users.
  template <typename Visit>
  void forEachBuffer(Visit&& visit) const {
    for (const auto& [uid, place] : buffers_) {
      if (DbClntPutBuffer* pbuf = place.load(std::memory_order_acquire)) visit(pbuf);
    }
  }

  // Threads that wait on one of its buffers with the table's lock released keep it alive.
  void IncWaiterCount() { ++waiterCount_; }
  void DecWaiterCount() { --waiterCount_; }
  bool CanDelete() const { return waiterCount_ == 0; }
  bool inRangeMap() const { return inRangeMap_; }

 private:
  friend class PutBufferMap;

  const std::string sKey_;
  const std::string eKey_;  // Empty: no upper bound.
  // By user: null where the user's buffer has left. Read by the looks without the put lock.
  std::map<uint32_t, std::atomic<DbClntPutBuffer*>> buffers_;
  std::atomic<uint32_t> waiterCount_ = 0;
  bool inRangeMap_ = false;
};

class PutBufferMap {
 public:
  static constexpr size_t kLookSlots = 16;
  // The look lock of this thread, below kLookSlots: threads take them in turn as they first look.
  // Callers may key lines of their own that threads do not share by it as well.
  static size_t LookSlot();

  PutBufferMap() = default;
  PutBufferMap(const PutBufferMap&) = delete;
  PutBufferMap& operator=(const PutBufferMap&) = delete;
  // Destroys the ranges; their buffers must be gone.
  ~PutBufferMap();

  // The first range, in key order, that overlaps [start, end); an empty end is no bound, and
  // start == end asks for the range that holds the key, but for two empty keys, which are the
  // whole key space.
  KeyRange* FindFirstInRange(std::string_view start, std::string_view end) const;
  // The range that holds `key`, or null.
  KeyRange* RangeOf(std::string_view key) const;

  // EEXIST when an overlapping range has other bounds, or the user has a buffer in it. Into the
  // user's place of a range, if it has one, without a change of the shape; else the range's
  // emptied places go as the user's is made.
  [[nodiscard]] int Insert(std::string_view startKey, std::string_view endKey,
                           DbClntPutBuffer* pbuf, uint32_t uid);
  DbClntPutBuffer* Lookup(std::string_view key, uint32_t uid) const;
  // Lookup without the put lock: `look` is given the buffer, or null, and the buffer stays in the
  // map, so alive, until it returns. `look` takes no lock of the table's puts. Any thread; `slot`
  // is its LookSlot.
  template <typename Look>
  decltype(auto) LookOpen(std::string_view key, uint32_t uid, Look&& look,
                          size_t slot = LookSlot()) const {
    const std::lock_guard guard(look_[slot].m);
    const KeyRange* range = RangeOf(key);
    return look(range != nullptr ? range->lookup(uid) : nullptr);
  }
  // From the range that holds `startKey`; the user's place stays, emptied. Returns once no look
  // that may have found the buffer is under way.
  bool Remove(std::string_view startKey, uint32_t uid);
  // Out of the map, and destroyed unless waited on; a range already out is destroyed once
  // nobody waits.
  void RemoveRange(KeyRange* range);
  int GetNumPutBuffers() const;

  // The range that holds `key`, else the first that starts above it; null past the end.
  KeyRange* FindFrom(std::string_view key) const;
  KeyRange* First() const { return ranges_.empty() ? nullptr : ranges_.begin()->second; }
  KeyRange* Next(const KeyRange* range) const;
  size_t size() const { return ranges_.size(); }

 private:
  // A look takes the lock of its thread's slot, a change of the shape (a range or a user's place
  // made, a range removed) all of them in order, and a buffer's removal each in turn: senders on
  // threads of their own look side by side, each on a line of its own, while a change of the
  // shape is rare.
  struct alignas(64) LookLock {
    std::mutex m;
  };
  class Change;

  std::map<std::string, KeyRange*, KeyLess> ranges_;  // By start key.
  mutable std::array<LookLock, kLookSlots> look_;
};

}  // namespace vekt::fs
