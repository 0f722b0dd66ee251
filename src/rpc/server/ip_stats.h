#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/ip_addr.h"

namespace vekt::fs {

// The calls to and from one peer. Java reads these in memory that it supplies.
struct IPStat {
  uint32_t in = 0;  // In a free entry, the index of the next free one.
  uint32_t out = 0;
  IpAddr ip;
  uint16_t port = 0;
  uint16_t hnext = 0;
};
static_assert(sizeof(IpAddr) == 24 && sizeof(IPStat) == 36);

// A server's table of IPStat. Entry 0 is not used; entry 1 is shared by the peers that get none of
// their own. Only the RPC thread counts; any thread may take and give back entries.
class IPStats {
 public:
  static constexpr uint32_t AnyIpIndex = 1;

  // Lays the table into `memory`, if that holds at least two entries.
  explicit IPStats(std::span<uint8_t> memory);

  uint32_t AllocEntry(const IpAddr& ip, uint16_t port);
  void FreeEntry(uint32_t index);

  IPStat& operator[](uint32_t index) { return entries_[index]; }

 private:
  IPStat inline_[2];
  std::span<IPStat> entries_ = inline_;
  std::mutex mutex_;  // Guards the free chain.
  uint32_t lruHead_ = 0;
};

// Set by an embedding program: logs the peer's entry at every incoming call.
inline constinit std::atomic<bool> enableIPStatTrace = false;

}  // namespace vekt::fs
