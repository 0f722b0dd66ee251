/*
 * Builds identifiers from the MAC address, the clock and a random number. GenerateGuid does the
 * work; the other two functions wrap it, one keeping just the hashed half, the other printing all
 * sixteen bytes.
 */
#include "base/guid.h"

#include "base/byte_order.h"
#include "base/clock.h"
#include "base/host.h"
#include "base/murmur_hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace vekt::fs {

void GenerateGuid(GUID* guid) {
  const uint64_t now = CurrentTimeMicros();
  const uint64_t seconds = now / 1'000'000;
  const uint64_t micros = now % 1'000'000;

  uint8_t input[30] = {};
  GetOneMacAddress(input, 6);  // A machine without one hashes zeros.
  StoreLittleEndian(input + 6, seconds);
  StoreLittleEndian(input + 14, micros);
  StoreLittleEndian(input + 22, RandomU64());

  guid->id64[0] = MurmurHash64A(input, sizeof(input), kMurmurSeed);
  // Microseconds stay below 1,000,000 and so fit in 20 bits, clear of the shifted seconds: 5 s and
  // 3 us give 0x5000003.
  guid->id64[1] = seconds << 24 | micros;
}

uint64_t GenerateUid_64() {
  GUID guid;
  GenerateGuid(&guid);
  return guid.id64[0];
}

std::string GenerateGuidAsString() {
  GUID guid;
  GenerateGuid(&guid);
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += StringPrintf("%02X", guid.id8[i]);
  }
  return text;
}

}  // namespace vekt::fs
