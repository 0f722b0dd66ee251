#pragma once

#include <cstdint>

namespace vekt::fs {

// Finds the first of `n` items that `matches`, trying them from `*hint` mod n and wrapping round.
// On a find at k the hint becomes k + 1, so items looked up in their stored order each match at
// the first try; a miss leaves the hint alone. A negative hint counts as 0. Gives k or -1.
template <typename Matches>
int HintedSearch(int n, int* hint, Matches matches) {
  if (n <= 0) return -1;
  int i = *hint > 0 ? *hint % n : 0;
  for (int tries = 0; tries < n; ++tries, i = i + 1 == n ? 0 : i + 1) {
    if (matches(i)) {
      *hint = i + 1;
      return i;
    }
  }
  return -1;
}

}  // namespace vekt::fs
