/*
 * Decodes the bytes of a key index back into keys and values, and rejects input whose layout is
 * not exactly the expected one. ReadKeyIndex runs ReadBlock on the index block, then on each data
 * block that the index points to, and checks that the blocks join without gaps. ReadKeyEntryV2 is
 * called by neither; it takes a single entry apart. The readers keep no state between calls: a
 * failure comes back as nullopt with its reason in `*why`.
 */
#include "tests/format/spill/file_reader.h"

#include <cstring>

namespace vekt::fs::test {

namespace {

// Returning nullopt lets callers with different optional types fail in one statement. `why` is
// written unconditionally, so it must not be null.
std::nullopt_t Fail(std::string* why, std::string text) {
  *why = std::move(text);
  return std::nullopt;
}

}  // namespace

// Little-endian: going from the highest byte down, 01 02 00 00 gives 0x201. at() throws if the
// four bytes run past the end.
uint32_t Fixed32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes.at(at + i));
  return value;
}

// Seven bits per byte, lowest first: AC 02 is 0x2c + (2 << 7) = 300. `*at` moves past the bytes
// read, even when the result is nullopt.
std::optional<uint32_t> Varint32(std::string_view bytes, size_t* at) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (*at >= bytes.size()) return std::nullopt;
    const uint8_t byte = static_cast<uint8_t>(bytes[(*at)++]);
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if (byte < 0x80) return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<Pairs> ReadBlock(std::string_view block, std::string* why) {
  if (block.size() < 8) return Fail(why, "block of " + std::to_string(block.size()));
  const uint32_t nRestarts = Fixed32(block, block.size() - 4);
  // Dividing instead of multiplying keeps a huge count from overflowing, and ensures `entriesEnd`
  // below cannot wrap. Eight bytes allow one restart and no entries.
  if (nRestarts == 0 || (block.size() - 4) / 4 < nRestarts) {
    return Fail(why, "restart count " + std::to_string(nRestarts));
  }
  const size_t entriesEnd = block.size() - 4 - 4 * size_t{nRestarts};
  Pairs pairs;
  std::vector<uint32_t> restarts;
  std::string last;
  for (size_t at = 0; at < entriesEnd;) {
    const size_t start = at;
    const auto shared = Varint32(block, &at);
    const auto unshared = Varint32(block, &at);
    const auto valueLength = Varint32(block, &at);
    if (!shared || !unshared || !valueLength || *shared > last.size() ||
        entriesEnd - at < uint64_t{*unshared} + *valueLength) {
      return Fail(why, "entry at " + std::to_string(start));
    }
    // Entries 0, 5, 10 and so on store their key whole, so 12 entries need three restarts.
    if (pairs.size() % 5 == 0) {
      if (*shared != 0) return Fail(why, "restart shares a prefix");
      restarts.push_back(static_cast<uint32_t>(start));
    }
    std::string key = last.substr(0, *shared) + std::string(block.substr(at, *unshared));
    at += *unshared;
    // Strictly ascending, so duplicates fail too. The first key is exempt, as an empty one would
    // equal the initial `last`.
    if (!pairs.empty() && key <= last) return Fail(why, "keys out of order");
    pairs.emplace_back(key, std::string(block.substr(at, *valueLength)));
    at += *valueLength;
    last = std::move(key);
  }
  // A block without entries still carries one restart, at offset 0.
  if (restarts.empty()) restarts.push_back(0);
  if (restarts.size() != nRestarts) return Fail(why, "restart count");
  for (uint32_t i = 0; i < nRestarts; ++i) {
    if (Fixed32(block, entriesEnd + 4 * i) != restarts[i]) {
      return Fail(why, "restart " + std::to_string(i));
    }
  }
  return pairs;
}

std::optional<KeyIndex> ReadKeyIndex(std::string_view keyIndex, uint32_t indexLength,
                                     std::string* why) {
  if (indexLength > keyIndex.size() || keyIndex.size() - indexLength < 8) {
    return Fail(why, "index block past the end");
  }
  const std::string_view data = keyIndex.substr(indexLength, keyIndex.size() - indexLength - 8);
  if (keyIndex.substr(keyIndex.size() - 8) != std::string_view("\0\0\0\0\1\0\0\0", 8)) {
    return Fail(why, "no empty block at the end");
  }
  const auto index = ReadBlock(keyIndex.substr(0, indexLength), why);
  if (!index) return std::nullopt;
  KeyIndex result;
  uint32_t expected = 0;
  for (const auto& [separator, handle] : *index) {
    if (handle.size() != 8) return Fail(why, "handle of " + std::to_string(handle.size()));
    const uint32_t offset = Fixed32(handle, 0);
    const uint32_t size = Fixed32(handle, 4);
    // Blocks must follow one another from offset 0: after 0+100 comes offset 100. Since `expected`
    // never exceeds the data, the subtraction cannot wrap.
    if (offset != expected || size > data.size() - offset) {
      return Fail(why, "handle " + std::to_string(offset) + "+" + std::to_string(size));
    }
    expected = offset + size;
    auto block = ReadBlock(data.substr(offset, size), why);
    if (!block) return std::nullopt;
    if (block->empty()) return Fail(why, "empty data block");
    // A separator is at least its own block's last key and less than the next block's first.
    if (separator < block->back().first) return Fail(why, "separator below its block");
    if (!result.rows.empty() && result.separators.back() >= block->front().first) {
      return Fail(why, "separator not below the next block");
    }
    // The rows are copied before the next line moves the block away.
    result.rows.insert(result.rows.end(), block->begin(), block->end());
    result.blocks.push_back(std::move(*block));
    result.separators.push_back(separator);
  }
  if (expected != data.size()) return Fail(why, "bytes behind the last block");
  return result;
}

std::optional<KeyEntry> ReadKeyEntryV2(std::string_view entry, std::string* why) {
  if (entry.size() < 16) return Fail(why, "short entry");
  const uint32_t header = Fixed32(entry, 0);
  if (header >> 20 != 0) return Fail(why, "high header bits");
  // The low ten bits count the families, the next ten give the inline length: 0x802 means two
  // families and two inline bytes, which start at 4 + 24 = 28.
  const uint32_t nFam = header & 0x3ff;
  const uint32_t inlineLength = header >> 10 & 0x3ff;
  size_t at = 4 + 12 * size_t{nFam};
  if (entry.size() < at + inlineLength) return Fail(why, "values past the end");
  KeyEntry result;
  for (uint32_t i = 0; i < nFam; ++i) {
    const uint32_t word = Fixed32(entry, 4 + 12 * i);
    result.values.push_back({.id = word & 0x3fffffff,
                             .hasRowIndex = (word & 1u << 30) != 0,
                             .inlined = (word & 1u << 31) != 0,
                             .offset = Fixed32(entry, 8 + 12 * i),
                             .length = Fixed32(entry, 12 + 12 * i)});
  }
  result.inlineArea = entry.substr(at, inlineLength);
  at += inlineLength;
  // These pointers stay valid because `values` no longer grows.
  std::vector<Value*> withIndex;
  for (Value& value : result.values) {
    if (value.hasRowIndex) withIndex.push_back(&value);
  }
  std::vector<uint32_t> lengths;
  // All the lengths come first, one for each flagged value, then the row indexes in the same
  // order.
  for (size_t i = 0; i < withIndex.size(); ++i, at += 4) {
    if (entry.size() < at + 4) return Fail(why, "row-index lengths");
    lengths.push_back(Fixed32(entry, at));
  }
  for (size_t i = 0; i < withIndex.size(); ++i) {
    if (entry.size() - at < lengths[i]) return Fail(why, "row index past the end");
    withIndex[i]->rowIndex = entry.substr(at, lengths[i]);
    at += lengths[i];
  }
  // The meta part is optional. When present, it has a length for every family, not just for
  // flagged ones.
  if (at == entry.size()) return result;
  if (entry.size() - at < 4 * size_t{nFam}) return Fail(why, "meta lengths");
  lengths.clear();
  for (uint32_t i = 0; i < nFam; ++i, at += 4) lengths.push_back(Fixed32(entry, at));
  for (uint32_t i = 0; i < nFam; ++i) {
    if (entry.size() - at < lengths[i]) return Fail(why, "meta past the end");
    result.values[i].meta = entry.substr(at, lengths[i]);
    at += lengths[i];
  }
  if (at != entry.size()) return Fail(why, "bytes behind the meta");
  return result;
}

}  // namespace vekt::fs::test
