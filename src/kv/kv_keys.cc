/*
 * Builds keys whose type matches the number field that is set: intkey for UintKey, longkey
 * otherwise.
 */
#include "kv/kv_keys.h"

#include <limits>

namespace vekt::fs {

void BuildKvKey(FSKeyType type, uint32_t number, KvStoreKey* key) {
  if (type == UintKey) {
    key->set_type(UintKey);
    key->set_intkey(number);
  } else {
    key->set_type(LongKey);
    key->set_longkey(uint64_t{number});
  }
}

KvStoreKey MinKvKey(FSKeyType type) {
  KvStoreKey key;
  BuildKvKey(type, 0, &key);
  return key;
}

KvStoreKey MaxKvKey(FSKeyType type) {
  KvStoreKey key;
  if (type == UintKey) {
    BuildKvKey(type, std::numeric_limits<uint32_t>::max(), &key);
  } else {
    // Set directly, because BuildKvKey takes 32 bits and would stop at 4294967295.
    key.set_type(LongKey);
    key.set_longkey(std::numeric_limits<uint64_t>::max());
  }
  return key;
}

}  // namespace vekt::fs
