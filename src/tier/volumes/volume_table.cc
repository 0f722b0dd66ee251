#include "tier/volumes/volume_table.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "trace/trace.h"

namespace vekt::fs {

VolumeTable::VolumeTable(Fill fill, Pause pause, HardMount hardMount)
    : fill_(std::move(fill)),
      pause_(std::move(pause)),
      hardMount_(std::move(hardMount)),
      entries_(new Entry[kNumEntries]),
      lastUse_(new LastUse[kNumEntries]) {
  for (uint16_t i = 1; i + 1 < kNumEntries; ++i) entries_[i].hNext = i + 1;
}

size_t VolumeTable::size() const {
  std::shared_lock lock(lock_);
  return kNumEntries - 1 - numFree_;
}

uint16_t VolumeTable::LookupIdx(uint64_t volId) const {
  for (uint16_t idx = table_[Hash(volId)]; idx != 0; idx = entries_[idx].hNext) {
    if (entries_[idx].volId == volId) return idx;
  }
  return 0;
}

void VolumeTable::TouchIdx(uint16_t idx) {
  thread_local uint64_t lastStamp = 0;
  std::atomic<uint64_t>& entryStamp = lastUse_[idx].stamp;
  const uint64_t clock = useClock_.load(std::memory_order_relaxed);
  const uint64_t stamp =
      std::max({lastStamp, clock, entryStamp.load(std::memory_order_relaxed)}) + 1;
  entryStamp.store(stamp, std::memory_order_relaxed);
  lastStamp = stamp;
  if (stamp > clock + kClockSlack) {
    uint64_t seen = clock;
    while (seen < stamp &&
           !useClock_.compare_exchange_weak(seen, stamp, std::memory_order_relaxed)) {
    }
  }
}

void VolumeTable::InsertIdx(uint16_t idx) {
  Entry& entry = entries_[idx];
  uint16_t& bucket = table_[Hash(entry.volId)];
  entry.hPrev = 0;
  entry.hNext = bucket;
  if (bucket != 0) entries_[bucket].hPrev = idx;
  bucket = idx;
  TouchIdx(idx);
}

void VolumeTable::RemoveFromHash(uint16_t idx) {
  Entry& entry = entries_[idx];
  uint16_t& bucket = table_[Hash(entry.volId)];
  if (bucket == idx) bucket = entry.hNext;
  if (entry.hNext != 0) entries_[entry.hNext].hPrev = entry.hPrev;
  if (entry.hPrev != 0) entries_[entry.hPrev].hNext = entry.hNext;
  entry.hNext = entry.hPrev = 0;
}

uint16_t VolumeTable::FreeIdx(std::shared_ptr<DirectReadPair>* evicted) {
  if (numFree_ != 0) {
    const uint16_t idx = curFree_;
    curFree_ = entries_[idx].hNext;
    --numFree_;
    entries_[idx].hNext = 0;
    return idx;
  }
  uint16_t idx = 1;
  for (uint16_t i = 2; i < kNumEntries; ++i) {
    if (lastUse_[i].stamp.load(std::memory_order_relaxed) <
        lastUse_[idx].stamp.load(std::memory_order_relaxed)) {
      idx = i;
    }
  }
  RemoveFromHash(idx);
  // Readers that were handed the pair keep it; the entry's share goes once the lock is released.
  *evicted = std::move(entries_[idx].facts.pair);
  entries_[idx].facts = {};
  return idx;
}

bool VolumeTable::Update(uint64_t volId, const std::function<void(VolumeFacts&)>& change) {
  std::unique_lock lock(lock_);
  const uint16_t idx = LookupIdx(volId);
  if (idx == 0) return false;
  change(entries_[idx].facts);
  return true;
}

int VolumeTable::FillAndUse(uint64_t volId, const std::function<void(const VolumeFacts&)>& use) {
  std::unique_lock lock(lock_);
  // Another thread may have filled it since; that is no use of ours, so the order stays.
  for (;;) {
    if (const uint16_t idx = LookupIdx(volId)) {
      use(entries_[idx].facts);
      return 0;
    }
    const auto it = pending_.find(volId);
    if (it == pending_.end()) break;
    const std::shared_ptr<Pending> pending = it->second;
    fillEnded_.wait(lock, [&] { return pending->done; });
    if (pending->err != 0) return pending->err;
    // Filled, though perhaps evicted again already: look once more.
  }

  const auto pending = std::make_shared<Pending>();
  pending_.emplace(volId, pending);
  lock.unlock();
  VolumeFacts facts;
  const int err = fill_(volId, &facts);
  std::shared_ptr<DirectReadPair> evicted;
  lock.lock();
  pending_.erase(volId);
  pending->done = true;
  pending->err = err;
  if (err == 0) {
    const uint16_t idx = FreeIdx(&evicted);
    entries_[idx].volId = volId;
    entries_[idx].facts = std::move(facts);
    InsertIdx(idx);
    use(entries_[idx].facts);
  }
  lock.unlock();
  fillEnded_.notify_all();
  // A failed fill's pair, and an evicted one, go here, outside the lock.
  return err;
}

int VolumeTable::Retrying(uint64_t volId, const char* what, const std::function<int()>& attempt) {
  int err = 0;
  for (int tries = 1;; tries = std::min(tries + 1, kAttempts)) {
    err = attempt();
    // The mount is read after each attempt: ZIVU's ESRCH may have made it hard meanwhile.
    if (err != EAGAIN || (tries == kAttempts && !hardMount_())) break;
    VEKT_TRACE(Cidcache, Err, "Got Eagain from zivu for vol %lu ", volId);
    if (!pause_(kEagainPause)) break;
  }
  if (err != 0 && what == nullptr) {
    // The refresh's line has always run the volume id into the next word; readers of the logs
    // match it so.
    VEKT_TRACE(Cidcache, Err, "Error %d in getting volid %luto ferrygateway mapping", err, volId);
  } else if (err != 0) {
    VEKT_TRACE(Cidcache, Err, "Error %d in getting volid %lu to %s mapping", err, volId, what);
  }
  return err;
}

}  // namespace vekt::fs
