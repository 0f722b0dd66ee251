// The keys of a key-value table, built from unsigned 32-bit numbers.
#pragma once

#include <cstdint>

#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// Writes `type` and the one key field that it selects over `key`, leaving its other fields as they
// are. A LongKey is the number zero-extended. `type` is UintKey or LongKey.
void BuildKvKey(FSKeyType type, uint32_t number, KvStoreKey* key);

// The two ends of the key space: a LongKey space runs beyond what a 32-bit number can name.
KvStoreKey MinKvKey(FSKeyType type);
KvStoreKey MaxKvKey(FSKeyType type);

}  // namespace vekt::fs
