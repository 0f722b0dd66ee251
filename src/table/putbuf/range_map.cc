#include "table/putbuf/range_map.h"

#include <cerrno>
#include <mutex>

#include "base/check.h"
#include "table/putbuf/put_buffer.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

size_t PutBufferMap::LookSlot() {
  static std::atomic<size_t> next = 0;
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kLookSlots;
  return slot;
}

// Holds every look lock of a map.
class PutBufferMap::Change {
 public:
  explicit Change(const PutBufferMap& map) : map_(map) {
    for (LookLock& look : map_.look_) look.m.lock();
  }
  ~Change() {
    for (LookLock& look : map_.look_) look.m.unlock();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  const PutBufferMap& map_;
};

DbClntPutBuffer* KeyRange::lookup(uint32_t uid) const {
  const auto it = buffers_.find(uid);
  return it == buffers_.end() ? nullptr : it->second.load(std::memory_order_acquire);
}

int KeyRange::insert(uint32_t uid, DbClntPutBuffer* pbuf) {
  const auto [it, made] = buffers_.try_emplace(uid, pbuf);
  if (made) return 0;
  DbClntPutBuffer* empty = nullptr;
  return it->second.compare_exchange_strong(empty, pbuf, std::memory_order_release) ? 0 : EEXIST;
}

bool KeyRange::remove(uint32_t uid) {
  const auto it = buffers_.find(uid);
  return it != buffers_.end() && it->second.exchange(nullptr, std::memory_order_relaxed) != nullptr;
}

int KeyRange::getNumPutBuffers() const {
  int count = 0;
  forEachBuffer([&](DbClntPutBuffer*) { ++count; });
  return count;
}

PutBufferMap::~PutBufferMap() {
  for (auto& [start, range] : ranges_) delete range;
}

KeyRange* PutBufferMap::RangeOf(std::string_view key) const {
  // The range with the greatest start at or below the key, if it reaches past it.
  const auto it = ranges_.upper_bound(key);
  if (it == ranges_.begin()) return nullptr;
  KeyRange* below = std::prev(it)->second;
  return below->endKey().empty() || CompareKeys(key, below->endKey()) < 0 ? below : nullptr;
}

KeyRange* PutBufferMap::FindFirstInRange(std::string_view start, std::string_view end) const {
  if (KeyRange* holder = RangeOf(start)) return holder;
  // A key alone; but both keys empty are the whole key space, as a tablet of one table's whole
  // range has them, and overlap every range.
  if (!end.empty() && CompareKeys(start, end) == 0) return nullptr;
  // Else the first that starts above `start`, if it starts below `end`.
  const auto it = ranges_.upper_bound(start);
  if (it == ranges_.end()) return nullptr;
  if (end.empty() || CompareKeys(it->first, end) < 0) return it->second;
  return nullptr;
}

int PutBufferMap::Insert(std::string_view startKey, std::string_view endKey, DbClntPutBuffer* pbuf,
                         uint32_t uid) {
  // The user's place, if the range has one, is filled under the put lock alone: the shape stays.
  if (KeyRange* range = FindFirstInRange(startKey, endKey);
      range != nullptr && range->buffers_.contains(uid)) {
    if (range->startKey() != startKey || range->endKey() != endKey) return EEXIST;
    return range->insert(uid, pbuf);
  }
  const Change change(*this);
  if (KeyRange* range = FindFirstInRange(startKey, endKey)) {
    if (range->startKey() != startKey || range->endKey() != endKey) return EEXIST;
    // With every look kept out, the places that other users' buffers have left go: else a range
    // written under ever new users would keep a place for each of them until it goes.
    std::erase_if(range->buffers_, [](const auto& place) {
      return place.second.load(std::memory_order_relaxed) == nullptr;
    });
    return range->insert(uid, pbuf);
  }
  auto* range = new KeyRange(startKey, endKey);
  VEKT_CHECK(ranges_.emplace(range->startKey(), range).second);
  range->inRangeMap_ = true;
  return range->insert(uid, pbuf);
}

DbClntPutBuffer* PutBufferMap::Lookup(std::string_view key, uint32_t uid) const {
  const KeyRange* range = RangeOf(key);
  if (range == nullptr) {
    VEKT_TRACE(Client, Debug, "Lookup %s -> NULL[no map]", Printable(key));
    return nullptr;
  }
  return range->lookup(uid);
}

bool PutBufferMap::Remove(std::string_view startKey, uint32_t uid) {
  KeyRange* range = RangeOf(startKey);
  if (range == nullptr || !range->remove(uid)) return false;
  // A look that found the buffer holds its slot until it is done with it; one that takes its slot
  // after this has passed it finds the place empty. Each slot is held only for that instant, so a
  // look meets this far more seldom than a change of the shape, which holds them all.
  for (LookLock& look : look_) {
    look.m.lock();
    look.m.unlock();
  }
  return true;
}

void PutBufferMap::RemoveRange(KeyRange* range) {
  const Change change(*this);
  if (range->inRangeMap_) {
    ranges_.erase(range->startKey());
    range->inRangeMap_ = false;
  }
  if (range->CanDelete()) {
    VEKT_TRACE(Client, Debug, "Deleting keyrange %p, waiterCount %d", range, 0);
    delete range;
  }
}

int PutBufferMap::GetNumPutBuffers() const {
  int count = 0;
  for (const auto& [start, range] : ranges_) count += range->getNumPutBuffers();
  return count;
}

KeyRange* PutBufferMap::FindFrom(std::string_view key) const {
  if (KeyRange* holder = RangeOf(key)) return holder;
  const auto it = ranges_.upper_bound(key);
  return it == ranges_.end() ? nullptr : it->second;
}

KeyRange* PutBufferMap::Next(const KeyRange* range) const {
  const auto it = ranges_.upper_bound(range->startKey());
  return it == ranges_.end() ? nullptr : it->second;
}

}  // namespace vekt::fs
