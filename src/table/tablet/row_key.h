// Row keys: any bytes, zero bytes included, held as std::string. Every ordering of keys in the
// table client (tablets, the full tablet map, split keys, ranges) is this one.
#pragma once

#include <string_view>

#include "base/string_ref.h"

namespace vekt::fs {

// Unsigned bytes over the shorter length, then the shorter first; the empty key comes first.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const int order = CompareBytes(a, b);
  return (order > 0) - (order < 0);
}

struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareKeys(a, b) < 0; }
};

// A tablet's range holds the keys k with start <= k and, unless end is empty, k < end.
inline bool RangeHolds(std::string_view start, std::string_view end, std::string_view key) {
  return CompareKeys(start, key) <= 0 && (end.empty() || CompareKeys(key, end) < 0);
}

// Its end, if it has one, lies above its start.
inline bool RangeWellFormed(std::string_view start, std::string_view end) {
  return end.empty() || CompareKeys(start, end) < 0;
}

}  // namespace vekt::fs
