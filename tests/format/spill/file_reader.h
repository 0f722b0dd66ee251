// A reader of spill files written from their description alone, apart from the library's own, so
// that one misreading cannot pass on both sides. It checks as it reads and says what it found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vekt::fs::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

uint32_t Fixed32(std::string_view bytes, size_t at);
// Null when the input ends or a fifth byte says more follow.
std::optional<uint32_t> Varint32(std::string_view bytes, size_t* at);

// One block: entries with shared prefixes, a restart at every fifth, the restart array. Empty
// with `why` set when anything in it is off.
std::optional<Pairs> ReadBlock(std::string_view block, std::string* why);

struct KeyIndex {
  Pairs rows;                 // key → key entry, in order
  std::vector<Pairs> blocks;  // the data blocks one by one
  std::vector<std::string> separators;
};
// A whole key index of `indexLength` bytes of index block.
std::optional<KeyIndex> ReadKeyIndex(std::string_view keyIndex, uint32_t indexLength,
                                     std::string* why);

struct Value {
  uint32_t id = 0;
  bool hasRowIndex = false;
  bool inlined = false;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string rowIndex;  // the bytes of its row index
  std::optional<std::string> meta;
};
struct KeyEntry {
  std::vector<Value> values;
  std::string inlineArea;
};
std::optional<KeyEntry> ReadKeyEntryV2(std::string_view entry, std::string* why);

}  // namespace vekt::fs::test
