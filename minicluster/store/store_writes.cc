#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "minicluster/store/store.h"
#include "minicluster/store/store_internal.h"

namespace vekt::fs::minicluster {

using store_internal::Check;
using store_internal::Found;
using store_internal::IsLong;
using store_internal::kLongKey;
using store_internal::LongItem;
using store_internal::ReadLongEntry;
using store_internal::StoredKey;
using store_internal::Value;
using store_internal::View;

namespace {

// Whether `key` begins with `prefix`, for the keys beside a cursor, which share most of their
// first bytes with it: compared from the prefix's end, where such neighbours differ, a word at a
// time.
bool BeginsWith(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  size_t left = prefix.size();
  for (; left >= sizeof(uint64_t); left -= sizeof(uint64_t)) {
    uint64_t stored, wanted;
    std::memcpy(&stored, key.data() + left - sizeof(uint64_t), sizeof(stored));
    std::memcpy(&wanted, prefix.data() + left - sizeof(uint64_t), sizeof(wanted));
    if (stored != wanted) return false;
  }
  for (; left > 0; --left) {
    if (key[left - 1] != prefix[left - 1]) return false;
  }
  return true;
}

char* WriteSized(char* out, size_t size) {
  StoreLittleEndian(out, static_cast<uint32_t>(size));
  return out + sizeof(uint32_t);
}

size_t LongItemSize(size_t rest, size_t value) { return 2 * sizeof(uint32_t) + rest + value; }

}  // namespace

void Txn::Want(uint64_t bytes) {
  // Each change comes here first, and ends the views of the long keys that scans visited, and what
  // PutKeepingFirst knows of the keys beside its cursor.
  longKeys_.clear();
  passed_.valid = false;
  placedValid_ = false;
  wanted_ += bytes;
  if (wanted_ > room_) room_ = store_.MakeRoom(wanted_);
}

void Txn::WantToErase() {
  const uint64_t bytes = std::min<uint64_t>(store_.pageSize_, eraseRoom_);
  eraseRoom_ -= bytes;
  Want(bytes);
}

MDB_cursor* Txn::PutCursor() {
  if (putCursor_ == nullptr) Check(mdb_cursor_open(txn_, table_, &putCursor_));
  // Its taker may move it: PutInPlace's step from the key it placed is over.
  placedValid_ = false;
  return putCursor_;
}

char* Txn::ReserveLong(std::string_view key, size_t size) {
  const std::string stored = StoredKey(key);
  const std::string_view rest = key.substr(kLongKey);
  // The other keys of the entry, copied out before the entry is written again.
  std::string others;
  if (const auto entry = GetStored(stored)) {
    std::vector<LongItem> items;
    ReadLongEntry(*entry, items);
    for (const LongItem& item : items) {
      if (item.rest == rest) continue;
      const size_t at = others.size();
      others.resize(at + LongItemSize(item.rest.size(), item.value.size()));
      char* out = WriteSized(others.data() + at, item.rest.size());
      std::memcpy(out, item.rest.data(), item.rest.size());
      out = WriteSized(out + item.rest.size(), item.value.size());
      if (!item.value.empty()) std::memcpy(out, item.value.data(), item.value.size());
    }
  }
  MDB_val k = Value(stored), value = {others.size() + LongItemSize(rest.size(), size), nullptr};
  Want(2 * (stored.size() + value.mv_size) + store_.pageSize_);
  Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
  char* out = static_cast<char*>(value.mv_data);
  if (!others.empty()) std::memcpy(out, others.data(), others.size());
  out = WriteSized(out + others.size(), rest.size());
  std::memcpy(out, rest.data(), rest.size());
  return WriteSized(out + rest.size(), size);
}

bool Txn::EraseLong(std::string_view key) {
  const std::string stored = StoredKey(key);
  const auto entry = GetStored(stored);
  if (!entry) return false;
  std::vector<LongItem> items;
  ReadLongEntry(*entry, items);
  const auto found = std::ranges::find(items, key.substr(kLongKey), &LongItem::rest);
  if (found == items.end()) return false;
  MDB_val k = Value(stored);
  if (items.size() == 1) {
    Check(mdb_del(txn_, table_, &k, nullptr));
    return true;
  }
  // The entry without the key: what lies before it and what after, copied out first.
  const size_t begin = static_cast<size_t>(found->rest.data() - sizeof(uint32_t) - entry->data());
  const size_t end = static_cast<size_t>(found->value.data() + found->value.size() - entry->data());
  const std::string kept = std::string(entry->substr(0, begin)) + std::string(entry->substr(end));
  Want(2 * (stored.size() + kept.size()) + store_.pageSize_);
  MDB_val value = {kept.size(), nullptr};
  Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
  std::memcpy(value.mv_data, kept.data(), kept.size());
  return true;
}

void Txn::Wrote(std::string_view key) {
  if (!KeptDecoded(key)) return;
  if (!WroteKept(key)) written_.emplace_back(key);
  // What was saved to be kept is stale once its key is written again (SaveAndKeep writes first,
  // then adds its record).
  std::erase_if(saved_, [&](const auto& saved) { return saved.first == key; });
}

void Txn::Put(std::string_view key, std::string_view head, std::string_view tail) {
  char* out = nullptr;
  if (IsLong(key)) {
    out = ReserveLong(key, head.size() + tail.size());
  } else {
    MDB_val k = Value(key), value = {head.size() + tail.size(), nullptr};
    Want(2 * (key.size() + value.mv_size) + store_.pageSize_);
    Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
    Wrote(key);
    out = static_cast<char*>(value.mv_data);
  }
  // Not std::ranges::copy, which this compiler makes a loop of single bytes.
  if (!head.empty()) std::memcpy(out, head.data(), head.size());
  if (!tail.empty()) std::memcpy(out + head.size(), tail.data(), tail.size());
}

bool Txn::PutNew(std::string_view key, std::string_view value) {
  if (IsLong(key)) {
    if (GetLong(key)) return false;
    Put(key, value);
    return true;
  }
  MDB_val k = Value(key), reserved = {value.size(), nullptr};
  Want(2 * (key.size() + value.size()) + store_.pageSize_);
  const int result = mdb_put(txn_, table_, &k, &reserved, MDB_RESERVE | MDB_NOOVERWRITE);
  if (result == MDB_KEYEXIST) return false;
  Check(result);
  Wrote(key);
  if (!value.empty()) std::memcpy(reserved.mv_data, value.data(), value.size());
  return true;
}

char* Txn::Reserve(std::string_view key, size_t size) {
  if (IsLong(key)) return ReserveLong(key, size);
  MDB_val k = Value(key), value = {size, nullptr};
  Want(2 * (key.size() + size) + store_.pageSize_);
  Check(mdb_put(txn_, table_, &k, &value, MDB_RESERVE));
  Wrote(key);
  return static_cast<char*>(value.mv_data);
}

bool Txn::Erase(std::string_view key) {
  WantToErase();
  return EraseOne(key);
}

bool Txn::EraseOne(std::string_view key) {
  if (IsLong(key)) return EraseLong(key);
  MDB_val k = Value(key);
  if (!Found(mdb_del(txn_, table_, &k, nullptr))) return false;
  Wrote(key);
  return true;
}

size_t Txn::EraseAll(std::string_view prefix, std::string_view from) {
  std::vector<std::string> keys;
  // A value of more than a page lies in pages of its own, which are freed, not copied.
  uint64_t bytes = store_.pageSize_;
  const auto collect = [&](std::string_view key, std::string_view value) {
    keys.emplace_back(key);
    bytes += key.size() + std::min<uint64_t>(value.size(), store_.pageSize_) + 16 +
             value.size() / store_.pageSize_ * 8;
    return true;
  };
  Scan(prefix, collect, from);
  Want(bytes);
  for (const std::string& key : keys) EraseOne(key);
  return keys.size();
}

size_t Txn::EraseChosen(std::string_view prefix,
                        const std::function<bool(std::string_view key)>& doomed) {
  MDB_cursor* cursor = nullptr;
  Check(mdb_cursor_open(txn_, table_, &cursor));
  const std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> closer(cursor, mdb_cursor_close);
  MDB_val key = Value(prefix.substr(0, kLongKey)), value;
  size_t erased = 0;
  bool found = Found(mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE));
  while (found) {
    const std::string_view stored = View(key);
    if (!stored.starts_with(prefix)) break;
    Require(!IsLong(stored), EINVAL);
    if (!doomed(stored)) {
      found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
      continue;
    }
    WantToErase();
    Wrote(stored);
    // The cursor is left on the key after the one it erased, if there is one.
    Check(mdb_cursor_del(cursor, 0));
    ++erased;
    found = Found(mdb_cursor_get(cursor, &key, &value, MDB_NEXT));
  }
  return erased;
}

bool Txn::Follows(std::string_view prefix, std::string_view key) const {
  // The keys under a prefix lie together: with no key between the last put's last kept key and
  // the key after it, one that is not under this prefix, a new key between those two is the first
  // under its prefix (and the prefix itself is not held, for it would lie between them too). Puts
  // of many rows in key order find it so for every row but the first.
  return passed_.valid && !BeginsWith(passed_.last, prefix) &&
         std::string_view(passed_.last) < key &&
         (passed_.atEnd || key < std::string_view(passed_.next));
}

std::optional<size_t> Txn::PutKeepingFirstUnlessHeld(std::string_view prefix, std::string_view key,
                                                     std::string_view head, std::string_view tail,
                                                     size_t keep) {
  Require(keep > 0 && key.starts_with(prefix) && !IsLong(key), EINVAL);
  const bool follows = Follows(prefix, key);
  if (!follows) {
    // Sought from the leaf where the cursor stands, where that holds it.
    MDB_val k = Value(prefix), value;
    if (Found(mdb_cursor_get(PutCursor(), &k, &value, MDB_SET))) return std::nullopt;
  }
  return PutKeeping(prefix, key, head, tail, keep, follows);
}

size_t Txn::PutKeepingFirst(std::string_view prefix, std::string_view key, std::string_view head,
                            std::string_view tail, size_t keep) {
  Require(keep > 0 && key.starts_with(prefix) && !IsLong(key), EINVAL);
  // The look back for a key before it is not needed where it follows the last put.
  return PutKeeping(prefix, key, head, tail, keep, Follows(prefix, key));
}

size_t Txn::PutKeeping(std::string_view prefix, std::string_view key, std::string_view head,
                       std::string_view tail, size_t keep, bool follows) {
  MDB_cursor* const cursor = PutCursor();
  MDB_val k = Value(key), value = {head.size() + tail.size(), nullptr};
  Want(2 * (key.size() + value.mv_size) + store_.pageSize_);
  Check(mdb_cursor_put(cursor, &k, &value, MDB_RESERVE));
  Wrote(key);
  auto* out = static_cast<char*>(value.mv_data);
  if (!head.empty()) std::memcpy(out, head.data(), head.size());
  if (!tail.empty()) std::memcpy(out + head.size(), tail.data(), tail.size());
  // The cursor stands on the new key. With a key before it under the prefix, the ones to keep are
  // counted from the first, by a look of their own.
  MDB_val at, bytes;
  bool found = true;
  if (!follows) {
    found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_PREV));
    if (found && BeginsWith(View(at), prefix)) {
      size_t seen = 0;
      return EraseChosen(prefix, [&](std::string_view) { return ++seen > keep; });
    }
    if (found) {
      found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_NEXT));
    } else {
      // Before the store's first key: the cursor is sought again.
      at = Value(key);
      found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_SET_KEY));
    }
    Require(found && at.mv_size == key.size() && BeginsWith(View(at), key), EIO);
  }
  size_t seen = 1, erased = 0;
  passed_.last.assign(key);
  found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_NEXT));
  while (found) {
    const std::string_view stored = View(at);
    if (!BeginsWith(stored, prefix)) break;
    Require(!IsLong(stored), EINVAL);
    if (++seen > keep) {
      WantToErase();
      Wrote(stored);
      // As in EraseChosen, the cursor is left on the key after the one it erased.
      Check(mdb_cursor_del(cursor, 0));
      ++erased;
    } else {
      passed_.last.assign(stored);
    }
    found = Found(mdb_cursor_get(cursor, &at, &bytes, MDB_NEXT));
  }
  // Where it stopped, for the next put of this kind, unless another change comes first.
  passed_.atEnd = !found;
  if (found) passed_.next.assign(View(at));
  passed_.valid = true;
  return erased;
}

Txn::Placed Txn::PutInPlace(std::string_view key, std::string_view head, std::string_view tail,
                            Borrowed<bool(std::string_view stored)> keepStored) {
  Require(!IsLong(key), EINVAL);
  // Taken after the look at where it was left, which taking it ends.
  const bool step = placedValid_;
  MDB_cursor* const cursor = PutCursor();
  MDB_val k = Value(key), stored;
  bool replace = false;
  // The first key at or after `key`: a step on from the last one placed, where that lies before
  // it and the step does not fall short of it; else sought from the cursor's leaf. A put of many
  // rows in key order that rewrites them mostly steps onto the key itself, which no key placed at
  // or after it could step onto; so only a step onto another key looks at the one placed.
  bool found = false, sought = true, exact = false;
  if (step) {
    found = Found(mdb_cursor_get(cursor, &k, &stored, MDB_NEXT));
    exact = found && View(k) == key;
    sought = !exact && (!(PlacedKey() < key) || (found && View(k) < key));
  }
  if (sought) {
    k = Value(key);
    found = Found(mdb_cursor_get(cursor, &k, &stored, MDB_SET_RANGE));
  }
  if (found) {
    const std::string_view at = View(k);
    if (exact || BeginsWith(at, key)) {
      if (at.size() != key.size()) return Placed::kLonger;
      if (keepStored(View(stored))) {
        Place(key);
        return Placed::kKept;
      }
      // Written over the held one at the cursor: the store copies it in place where the sizes
      // agree, and re-adds the node where they differ.
      replace = true;
    }
  }
  k = Value(key);
  const size_t size = head.size() + tail.size();
  Want(2 * (key.size() + size) + store_.pageSize_);
  // The store writes at the cursor without a look for the key only when MDB_CURRENT comes
  // alone: with MDB_RESERVE beside it, it seeks the key again from the cursor's page. So a short
  // value that replaces the held one is joined here on the stack and copied over it by the store;
  // a longer one, whose second copy would cost more than the seek, and a new key are given room
  // by the store and written in place.
  std::array<char, 512> joined;
  MDB_val value = {size, nullptr};
  if (replace && size <= joined.size()) {
    if (!head.empty()) std::memcpy(joined.data(), head.data(), head.size());
    if (!tail.empty()) std::memcpy(joined.data() + head.size(), tail.data(), tail.size());
    value.mv_data = joined.data();
    Check(mdb_cursor_put(cursor, &k, &value, MDB_CURRENT));
  } else {
    Check(mdb_cursor_put(cursor, &k, &value, replace ? MDB_RESERVE | MDB_CURRENT : MDB_RESERVE));
    auto* out = static_cast<char*>(value.mv_data);
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (!tail.empty()) std::memcpy(out + head.size(), tail.data(), tail.size());
  }
  // Looked at here first: a row's column, what a put in place mostly writes, is no kept record.
  if (KeptDecoded(key)) Wrote(key);
  // The cursor stands on the key it put.
  Place(key);
  return replace ? Placed::kReplaced : Placed::kPut;
}

void Txn::Place(std::string_view key) {
  // PutInPlace takes no long key.
  std::memcpy(placed_.data(), key.data(), key.size());
  placedSize_ = key.size();
  placedValid_ = true;
}

}  // namespace vekt::fs::minicluster