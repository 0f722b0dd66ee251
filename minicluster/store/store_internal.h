// What the store's transactions share between their reads and their writes: the checks of
// the map's results, its values as views, and the entries of long keys.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "minicluster/store/keys.h"
#include "minicluster/store/refusal.h"
#include "minicluster/store/store.h"

namespace vekt::fs::minicluster::store_internal {

// The refusal or error for a result of the map other than success.
[[noreturn, gnu::cold, gnu::noinline]] inline void Fail(int result) {
  Require(result != MDB_MAP_FULL && result != ENOSPC, ENOSPC);
  Require(result != MDB_BAD_VALSIZE, ENAMETOOLONG);
  throw std::runtime_error(std::string("store: ") + mdb_strerror(result));
}

// Taken into each caller, which the map's calls of every row's put and step pass through.
inline void Check(int result) {
  if (result != MDB_SUCCESS) [[unlikely]]
    Fail(result);
}

inline bool Found(int result) {
  if (result != MDB_NOTFOUND) Check(result);
  return result == MDB_SUCCESS;
}

inline MDB_val Value(std::string_view bytes) {
  return {bytes.size(), const_cast<char*>(bytes.data())};
}

inline std::string_view View(const MDB_val& value) {
  return {static_cast<const char*>(value.mv_data), value.mv_size};
}

// Keys longer than the map takes (511 bytes) are kept as their first kLongKey bytes and a hash of
// the rest, and their value holds the rest of the key beside it. Every key that begins with the
// same kLongKey bytes sorts between that prefix and the next key that does not, so the entries
// of such keys lie together, in the order of their hashes: a scan reads them all, sorts them by
// their keys and visits them in that order. Two keys whose rests hash alike share an entry, which
// lists them one after the other:
//
//   entry = { rest length (u32 LE), rest, value length (u32 LE), value }
//
// A stored key is long if and only if it is longer than kLongKey.
constexpr size_t kLongKey = Txn::kLongestShortKey;
constexpr size_t kStoredLongKey = kLongKey + sizeof(uint64_t);

inline bool IsLong(std::string_view key) { return key.size() > kLongKey; }

inline std::string StoredKey(std::string_view key) {
  // FNV-1a: the same in every process and every build, as the stored entries must be.
  uint64_t hash = 0xcbf29ce484222325;
  for (const char c : key.substr(kLongKey)) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3;
  std::string stored(key.substr(0, kLongKey));
  AppendToKey(stored, hash);
  return stored;
}

struct LongItem {
  std::string_view rest;  // Of the key, after its first kLongKey bytes.
  std::string_view value;
};

inline std::string_view TakeSized(std::string_view& bytes) {
  Require(bytes.size() >= sizeof(uint32_t), EIO);
  const size_t size = LoadLittleEndian<uint32_t>(bytes.data());
  Require(bytes.size() - sizeof(uint32_t) >= size, EIO);
  const std::string_view taken = bytes.substr(sizeof(uint32_t), size);
  bytes.remove_prefix(sizeof(uint32_t) + size);
  return taken;
}

inline void ReadLongEntry(std::string_view entry, std::vector<LongItem>& items) {
  items.clear();
  while (!entry.empty()) {
    const std::string_view rest = TakeSized(entry);
    items.push_back({rest, TakeSized(entry)});
  }
}

}  // namespace vekt::fs::minicluster::store_internal
