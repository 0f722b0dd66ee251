// The key comparisons on every row of a load: its key above the one before, and below its
// spill's bound. They order keys as StringRef::cmp does (unsigned bytes, a prefix first) but in
// line, a word at a time, where the library's comparison is a call on each row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/string_ref.h"

namespace vekt::fs {

// Negative, 0 or positive as `a` orders before, with or after `b`.
[[gnu::always_inline]] inline int CompareKeys(StringRef a, StringRef b) {
  const size_t n = std::min(a.size(), b.size());
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  // Keys of more than a few words go to the library, which compares many bytes a step.
  if (n > 32) [[unlikely]] {
    if (const int c = memcmp(p, q, n); c != 0) return c;
  } else if (n >= 8) {
    const auto word = [](const unsigned char* at) {
      uint64_t w;
      memcpy(&w, at, sizeof(w));
      return __builtin_bswap64(w);  // Big-endian, so that words order as their bytes do.
    };
    // Whole words, then the last word of the shorter length, which overlaps bytes found equal.
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
      const uint64_t x = word(p + i);
      const uint64_t y = word(q + i);
      if (x != y) return x < y ? -1 : 1;
    }
    const uint64_t x = word(p + n - 8);
    const uint64_t y = word(q + n - 8);
    if (x != y) return x < y ? -1 : 1;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace vekt::fs
