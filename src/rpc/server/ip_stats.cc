/*
 * Hands out per-peer entries from a table laid in the caller's memory. Free entries form a
 * last-in, first-out chain through their `in` fields, starting at `lruHead_` and ended by 0. A
 * peer that gets no entry shares entry 1.
 */
#include "rpc/server/ip_stats.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace vekt::fs {

IPStats::IPStats(std::span<uint8_t> memory) {
  const size_t count = memory.size() / sizeof(IPStat);
  const bool aligned = reinterpret_cast<uintptr_t>(memory.data()) % alignof(IPStat) == 0;
  // On a refusal `entries_` stays on the two inline entries and the chain stays empty, so
  // AllocEntry gives 1.
  if (memory.data() == nullptr || !aligned || count <= AnyIpIndex) return;
  std::ranges::fill(memory, 0);
  entries_ = {reinterpret_cast<IPStat*>(memory.data()), count};
  std::uninitialized_value_construct(entries_.begin(), entries_.end());
  // Freeing from the top down leaves 2 at the head: 180 bytes make five entries, handed out as 2,
  // 3, 4.
  for (auto index = static_cast<uint32_t>(count - 1); index > AnyIpIndex; --index) FreeEntry(index);
}

uint32_t IPStats::AllocEntry(const IpAddr& ip, uint16_t port) {
  std::lock_guard lock(mutex_);
  // The chain lies in the caller's memory, so it is not trusted to stay inside the table.
  if (!ip.isValid() || port == 0 || lruHead_ <= AnyIpIndex || lruHead_ >= entries_.size()) {
    return AnyIpIndex;
  }
  const uint32_t index = std::exchange(lruHead_, entries_[lruHead_].in);
  entries_[index] = {.ip = ip, .port = port};
  return index;
}

void IPStats::FreeEntry(uint32_t index) {
  if (index <= AnyIpIndex) return;
  std::lock_guard lock(mutex_);
  entries_[index] = {.in = std::exchange(lruHead_, index)};
}

}  // namespace vekt::fs
