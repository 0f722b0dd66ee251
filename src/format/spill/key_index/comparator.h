// The order of keys in the key index: bytes compared unsigned, a prefix first, and the separators
// that the index block stores in place of whole keys.
#pragma once

#include <string>

#include "base/string_ref.h"

namespace vekt::fs {

// Negative, zero or positive; only the sign means anything.
int Compare(StringRef a, StringRef b);

// Shortens `start` to a key that is not less than it and less than `limit`, when one byte can do
// it; otherwise leaves it.
void FindShortestSeparator(std::string* start, StringRef limit);

// Shortens `key` to a short key not less than it. Empty and all-0xFF keys stay.
void FindShortSuccessor(std::string* key);

}  // namespace vekt::fs
