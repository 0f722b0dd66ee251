// How the store records an object's 8 KiB blocks.
//
// A record lies under the index of its first block and covers that block and the ones after it,
// and no two records cover the same block. It is either a block kept in the record itself (its
// type, then its bytes: compressed, or plain bytes that may be fewer than a block), or a run of up
// to kMostInRun blocks that each cover all 8 KiB, plain or compressed, kept in slots of the
// object's file (`BlockFiles`) and each named by an entry of its own. So a write of many blocks
// costs a record for every kMostInRun of them, not one a block, and a read finds a run's blocks
// with one look.
//
// These functions read and change records only; counting blocks and sizes is the file's
// (model/file_data.h). They run in the caller's transaction, on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "minicluster/store/store.h"
#include "proto/common.pb.h"

namespace vekt::fs::minicluster {

inline constexpr uint64_t kMostInRun = 128;

// A block kept in a slot, as its run names it.
struct SlotEntry {
  FileCompressionType type = FCT_OFF;
  int copy = 0;         // Which of the block's two slots holds it.
  uint32_t length = 0;  // 1 to 8192 bytes.
  uint32_t crc = 0;     // The XOR of the words of its bytes.
};

// Appends the entry of a run, as the record holds it.
void AppendEntry(std::string& run, const SlotEntry& entry);

// A record as the store holds it; a view of its value, valid until the transaction's next change.
class BlockRecord {
 public:
  // Throws EIO where `value` is not a record.
  BlockRecord(uint64_t first, std::string_view value);

  uint64_t first() const { return first_; }
  uint64_t end() const { return first_ + count_; }
  bool inSlots() const { return inSlots_; }
  std::string_view value() const { return value_; }

  // Of a block kept in the record.
  FileCompressionType type() const;
  std::string_view bytes() const { return value_.substr(1); }

  // Of the block `index` of a run, which the record covers.
  SlotEntry Entry(uint64_t index) const;
  // The bytes that stand for that block in the record.
  std::string_view EntryBytes(uint64_t index) const;

 private:
  uint64_t first_;
  std::string_view value_;
  bool inSlots_;
  uint64_t count_;
};

// Visits, in order, the records of `holder` that cover any of the blocks [first, end), until
// `visit` returns false.
void VisitRecords(const Txn& txn, const FidMsg& holder, uint64_t first, uint64_t end,
                  const std::function<bool(const BlockRecord&)>& visit);
// The record that covers the block `index` of `holder`, if one does.
std::optional<BlockRecord> RecordOf(const Txn& txn, const FidMsg& holder, uint64_t index);

// Takes the blocks [first, end) of `holder` out of its records: a record that lies inside goes,
// and one that reaches past either end keeps its blocks there. Returns how many of the blocks had
// a record.
uint64_t EraseBlocks(Txn& txn, const FidMsg& holder, uint64_t first, uint64_t end);
// Records a block kept in its record at `index`, where EraseBlocks has left no record.
void PutBlock(Txn& txn, const FidMsg& holder, uint64_t index, FileCompressionType type,
              std::string_view bytes);
// Records the blocks from `first` on that `entries` name (AppendEntry), in runs of at most
// kMostInRun, where EraseBlocks has left no record.
void PutRun(Txn& txn, const FidMsg& holder, uint64_t first, std::string_view entries);

// The bytes that a record's value stands for: its blocks' own and a byte of type for each.
uint64_t RecordedBytes(std::string_view value);

}  // namespace vekt::fs::minicluster
