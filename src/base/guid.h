#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs {

// A 128-bit identifier: a hash of the machine's MAC address, the time and a random number, then the
// time itself. Unique in practice, but guessable.
union GUID {
  uint64_t id64[2];
  uint8_t id8[16];
};
static_assert(sizeof(GUID) == 16);

// These read the machine's interfaces, so they block briefly. Thread-safe.
void GenerateGuid(GUID* guid);
uint64_t GenerateUid_64();

// The bytes in memory order, as 8-4-4-4-12 upper-case hexadecimal digits.
std::string GenerateGuidAsString();

// One of 8192 buckets.
inline uint64_t GUIDHashFunc(const GUID& guid) { return (guid.id64[0] + guid.id64[1]) & 0x1fff; }

inline bool GUIDEquals(const GUID& a, const GUID& b) {
  return a.id64[0] == b.id64[0] && a.id64[1] == b.id64[1];
}

}  // namespace vekt::fs
