#include "minicluster/model/spill_files.h"

#include <cerrno>
#include <cstring>

#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint32_t kSpillMagic = 0x4C495053;
constexpr size_t kHeaderSize = 12;

uint32_t Fixed32(std::string_view bytes, size_t at) {
  Require(at + 4 <= bytes.size(), EINVAL);
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint32_t Varint32(std::string_view bytes, size_t& at) {
  uint32_t value = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    Require(at < bytes.size(), EINVAL);
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    value |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  Require(false, EINVAL);
  return 0;
}

std::string_view Part(std::string_view bytes, uint64_t offset, uint64_t length) {
  Require(offset <= bytes.size() && length <= bytes.size() - offset, EINVAL);
  return bytes.substr(offset, length);
}

// The entries of one block, in order: (key, value).
std::vector<std::pair<std::string, std::string_view>> ReadBlock(std::string_view block) {
  const uint32_t restarts = Fixed32(block, block.size() < 4 ? block.size() : block.size() - 4);
  Require(restarts >= 1 && (uint64_t{restarts} + 1) * 4 <= block.size(), EINVAL);
  const std::string_view entries = block.substr(0, block.size() - (restarts + 1) * 4);
  std::vector<std::pair<std::string, std::string_view>> out;
  std::string key;
  for (size_t at = 0; at < entries.size();) {
    const uint32_t shared = Varint32(entries, at);
    const uint32_t unshared = Varint32(entries, at);
    const uint32_t valueLength = Varint32(entries, at);
    Require(shared <= key.size(), EINVAL);
    key.resize(shared);
    key += Part(entries, at, unshared);
    at += unshared;
    out.emplace_back(key, Part(entries, at, valueLength));
    at += valueLength;
  }
  return out;
}

const SpillMapEntry_FamilyEntry& FamilyOf(const SpillMapEntry& entry, int32_t id) {
  for (const SpillMapEntry_FamilyEntry& family : entry.families()) {
    if (family.id() == id) return family;
  }
  Require(false, EINVAL);
  return entry.families(0);
}

// A key entry: its values, each inlined or at an offset in its family's data.
SpillRow ReadRow(std::string key, std::string_view keyEntry, const SpillMapEntry& entry,
                 std::string_view file) {
  SpillRow row{.key = std::move(key)};
  const uint32_t head = Fixed32(keyEntry, 0);
  const uint32_t values = head & 0x3ff;
  const uint32_t inlineLength = head >> 10 & 0x3ff;
  const std::string_view inlined = Part(keyEntry, 4 + 12 * uint64_t{values}, inlineLength);
  for (uint32_t i = 0; i < values; ++i) {
    const size_t at = 4 + 12 * size_t{i};
    const uint32_t word = Fixed32(keyEntry, at);
    const uint32_t offset = Fixed32(keyEntry, at + 4);
    const uint32_t length = Fixed32(keyEntry, at + 8);
    const auto id = static_cast<int32_t>(word & 0x3fffffff);
    std::string_view value;
    if ((word & 0x80000000u) != 0) {
      value = Part(inlined, offset, length);
    } else {
      const SpillMapEntry_FamilyEntry& family = FamilyOf(entry, id);
      const std::string_view data = Part(file, family.offset(), family.length());
      value = Part(data, offset, length);
    }
    row.families.emplace_back(id, value);
  }
  return row;
}

}  // namespace

SpillFile ReadSpillFile(std::string_view file) {
  SpillFile spill;
  Require(Fixed32(file, 0) == kSpillMagic, EINVAL);
  spill.keyIndexLength = Fixed32(file, 4);
  spill.smeSize = static_cast<uint16_t>(Fixed32(file, 8) >> 8);
  const std::string_view sme =
      Part(file, kHeaderSize + uint64_t{spill.keyIndexLength}, spill.smeSize);
  Require(spill.entry.ParseFromArray(sme.data(), static_cast<int>(sme.size())), EINVAL);
  const SpillMapEntry& entry = spill.entry;
  Require(entry.keyidxoffset() == kHeaderSize && entry.keyidxlength() == spill.keyIndexLength,
          EINVAL);
  Require(entry.keyidxfmtversion() == 1 || entry.keyidxfmtversion() == 2, EINVAL);
  const std::string_view keyIndex = Part(file, entry.keyidxoffset(), entry.keyidxlength());
  const std::string_view indexBlock = Part(keyIndex, 0, entry.ldbidxlength());
  const std::string_view dataBlocks = keyIndex.substr(indexBlock.size());
  for (const auto& [separator, handle] : ReadBlock(indexBlock)) {
    Require(handle.size() == 8, EINVAL);
    const std::string_view block = Part(dataBlocks, Fixed32(handle, 0), Fixed32(handle, 4));
    for (auto& [key, keyEntry] : ReadBlock(block)) {
      Require(key <= separator, EINVAL);
      Require(spill.rows.empty() || spill.rows.back().key < key, EINVAL);
      spill.rows.push_back(ReadRow(std::move(key), keyEntry, entry, file));
    }
  }
  return spill;
}

}  // namespace vekt::fs::minicluster
