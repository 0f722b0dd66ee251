#include "minicluster/model/block_records.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

// An entry of a run: its type with this bit set, the copy, then the length and the checksum,
// 32-bit little-endian. The first byte of a block kept in its record is its type alone, so the
// bit tells the two kinds of record apart.
constexpr uint8_t kInSlot = 0x80;
constexpr size_t kEntrySize = 10;
constexpr uint64_t kBlockBytes = 8192;

std::string BlockRecordKey(const FidMsg& holder, uint64_t index) {
  return KeyOf(holder, Facet::kBlock, index);
}

}  // namespace

void AppendEntry(std::string& run, const SlotEntry& entry) {
  const size_t at = run.size();
  run.resize(at + kEntrySize);
  run[at] = static_cast<char>(kInSlot | static_cast<uint8_t>(entry.type));
  run[at + 1] = static_cast<char>(entry.copy);
  StoreLittleEndian(&run[at + 2], entry.length);
  StoreLittleEndian(&run[at + 6], entry.crc);
}

BlockRecord::BlockRecord(uint64_t first, std::string_view value)
    : first_(first), value_(value), inSlots_(!value.empty() && (value[0] & kInSlot)) {
  Require(!value.empty(), EIO);
  count_ = inSlots_ ? value.size() / kEntrySize : 1;
  Require(!inSlots_ || value.size() % kEntrySize == 0, EIO);
  Require(first <= UINT64_MAX - count_, EIO);
}

FileCompressionType BlockRecord::type() const {
  return static_cast<FileCompressionType>(static_cast<uint8_t>(value_[0]));
}

std::string_view BlockRecord::EntryBytes(uint64_t index) const {
  return value_.substr((index - first_) * kEntrySize, kEntrySize);
}

SlotEntry BlockRecord::Entry(uint64_t index) const {
  const std::string_view bytes = EntryBytes(index);
  Require(static_cast<uint8_t>(bytes[0]) & kInSlot, EIO);
  const SlotEntry entry = {
      static_cast<FileCompressionType>(static_cast<uint8_t>(bytes[0]) & ~kInSlot), bytes[1] & 1,
      LoadLittleEndian<uint32_t>(&bytes[2]), LoadLittleEndian<uint32_t>(&bytes[6])};
  Require(entry.length > 0 && entry.length <= kBlockBytes, EIO);
  return entry;
}

void VisitRecords(const Txn& txn, const FidMsg& holder, uint64_t first, uint64_t end,
                  const std::function<bool(const BlockRecord&)>& visit) {
  if (first >= end) return;
  const std::string prefix = KeyOf(holder, Facet::kBlock);
  const auto each = [&](std::string_view key, std::string_view value) {
    Require(key.size() == prefix.size() + sizeof(uint64_t), EIO);
    const BlockRecord record(LoadBigEndian<uint64_t>(&key[prefix.size()]), value);
    if (record.first() >= end) return false;
    // The record before the first block, which may or may not reach it.
    return record.end() <= first || visit(record);
  };
  txn.ScanFromFloor(prefix, each, BlockRecordKey(holder, first));
}

std::optional<BlockRecord> RecordOf(const Txn& txn, const FidMsg& holder, uint64_t index) {
  std::optional<BlockRecord> found;
  VisitRecords(txn, holder, index, index + 1, [&](const BlockRecord& record) {
    found = record;
    return false;
  });
  return found;
}

uint64_t EraseBlocks(Txn& txn, const FidMsg& holder, uint64_t first, uint64_t end) {
  // Copied out, as the changes below move what the views point at.
  std::vector<std::pair<uint64_t, std::string>> cut;
  uint64_t had = 0;
  VisitRecords(txn, holder, first, end, [&](const BlockRecord& record) {
    cut.emplace_back(record.first(), record.value());
    had += std::min(end, record.end()) - std::max(first, record.first());
    return true;
  });
  for (const auto& [at, value] : cut) {
    const BlockRecord record(at, value);
    // Only a run can reach past either end: a block kept in its record covers one.
    if (record.first() < first) {
      txn.Put(BlockRecordKey(holder, at), value.substr(0, (first - at) * kEntrySize));
    } else {
      txn.Erase(BlockRecordKey(holder, at));
    }
    if (record.end() > end) {
      txn.Put(BlockRecordKey(holder, end), std::string_view(value).substr((end - at) * kEntrySize));
    }
  }
  return had;
}

void PutBlock(Txn& txn, const FidMsg& holder, uint64_t index, FileCompressionType type,
              std::string_view bytes) {
  const char head = static_cast<char>(type);
  txn.Put(BlockRecordKey(holder, index), {&head, 1}, bytes);
}

void PutRun(Txn& txn, const FidMsg& holder, uint64_t first, std::string_view entries) {
  constexpr size_t kMostBytes = kMostInRun * kEntrySize;
  for (uint64_t index = first; !entries.empty(); index += kMostInRun) {
    txn.Put(BlockRecordKey(holder, index), entries.substr(0, kMostBytes));
    entries.remove_prefix(std::min(entries.size(), kMostBytes));
  }
}

uint64_t RecordedBytes(std::string_view value) {
  if (value.empty()) return 0;
  const BlockRecord record(0, value);
  if (!record.inSlots()) return value.size();
  uint64_t bytes = 0;
  for (uint64_t index = 0; index < record.end(); ++index) bytes += 1 + record.Entry(index).length;
  return bytes;
}

}  // namespace vekt::fs::minicluster
