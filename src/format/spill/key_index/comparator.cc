/*
 * Orders byte-string keys and shortens them at the first byte that can be raised, so that an index
 * entry need not hold a whole key.
 */
#include "format/spill/key_index/comparator.h"

#include <algorithm>
#include <cstring>

namespace vekt::fs {

int Compare(StringRef a, StringRef b) {
  if (a.data() != nullptr && b.data() != nullptr) {
    if (const int d = memcmp(a.data(), b.data(), std::min(a.size(), b.size())); d != 0) return d;
  }
  if (a.size() < b.size()) return -1;
  if (a.size() > b.size()) return 1;
  return 0;
}

void FindShortestSeparator(std::string* start, StringRef limit) {
  const size_t n = std::min(start->size(), limit.size());
  size_t i = 0;
  while (i < n && (*start)[i] == limit.data()[i]) ++i;
  if (i >= n) return;
  const uint8_t d = static_cast<uint8_t>((*start)[i]);
  // The gap must be two or more: "abcd" before "abxy" becomes "abd", but before "abdz" the raised
  // byte would equal the limit's, so the key stays.
  if (d < 0xff && d + 1 < static_cast<uint8_t>(limit.data()[i])) {
    (*start)[i] = static_cast<char>(d + 1);
    start->resize(i + 1);
  }
}

void FindShortSuccessor(std::string* key) {
  for (size_t i = 0; i < key->size(); ++i) {
    const uint8_t byte = static_cast<uint8_t>((*key)[i]);
    // Raising 0xFF would wrap to 0, so the next byte is tried: FF 41 07 becomes FF 42.
    if (byte != 0xff) {
      (*key)[i] = static_cast<char>(byte + 1);
      key->resize(i + 1);
      return;
    }
  }
}

}  // namespace vekt::fs
