#pragma once

#include <cstdint>
#include <string>

#include "format/spill/key_index/block_builder.h"
#include "format/spill/key_index/fixed_iov_writer.h"
#include "format/spill/key_index/write_region.h"

namespace vekt::fs {

class FidMsg;

// The key index of a spill: a sorted table of row keys and key entries,
//
//   index block | data blocks | empty block (fixed32 0, fixed32 1)
//
// The index block holds one entry per data block: a separator key and the block's handle, whose
// offset counts from the first data block. A data block is cut once its size reaches the block
// size and it has at least 10 entries. Nothing follows a block; the file records where the index
// starts and how long it and its index block are. Keys are added in strictly increasing order.
class LDBTableBuilder {
 public:
  static constexpr int kMinBlockKeyEntries = 10;

  explicit LDBTableBuilder(uint32_t blockSize);
  LDBTableBuilder(const LDBTableBuilder&) = delete;
  LDBTableBuilder& operator=(const LDBTableBuilder&) = delete;
  ~LDBTableBuilder();

  void Add(StringRef key, StringRef value);
  // As LDBBlockBuilder::AddInPlace: the caller writes the value at the place given, or, given null,
  // adds the pair with Add.
  [[nodiscard]] char* AddInPlace(StringRef key, size_t valueSize) {
    if (pending_index_entry) AddPendingIndexEntry(key);
    char* const at = dataBlock_.AddInPlace(key, valueSize);
    if (at != nullptr) Added();
    return at;
  }
  // The key index's total length. Once.
  uint32_t Finish();

  uint32_t NumEntries() const { return numEntries_; }
  // The bytes of both buffers, which Finish gives as 32 bits.
  uint64_t Length() const { return idxFiov_.CurrentOffset() + dataFiov_.CurrentOffset(); }
  uint32_t GetLDBIndexLength() const { return static_cast<uint32_t>(idxFiov_.CurrentOffset()); }
  void MoveToNextBlock();

  FixedIOVWriter& IndexBuffer() { return idxFiov_; }
  FixedIOVWriter& DataBuffer() { return dataFiov_; }

 private:
  // The index entry of the block before `nextKey`'s.
  void AddPendingIndexEntry(StringRef nextKey);
  // Counts an entry added, and ends the block once it is full.
  void Added() {
    ++numEntries_;
    if (dataBlock_.CurrentSizeEstimate() >= blockSize_ &&
        dataBlock_.numEntries() >= kMinBlockKeyEntries) {
      MoveToNextBlock();
    }
  }

  uint32_t numEntries_ = 0;
  uint32_t blockSize_;
  std::string lastKey_;  // The last key of the block whose index entry is owed.
  BlockHandle pendingHandle_;
  FixedIOVWriter idxFiov_{8192};
  FixedIOVWriter dataFiov_{8192};
  LDBBlockBuilder dataBlock_;
  LDBBlockBuilder idxBlock_;
  bool pending_index_entry = false;
  bool finished_ = false;
};

enum LDBTableWriterState { StateGetIndexBlock = 0, StateGetDataBlock = 1 };

// Hands out a finished key index as two regions: the index block, then the data blocks. It owns
// nothing; the builder's buffers must outlive the writes.
class LDBTableWriter {
 public:
  void Init(LDBTableBuilder* tableBuilder, const FidMsg* fid, uint64_t offset,
            BlockHandle* idxHandle);
  void GetNextWriteRegion(SpillWriteRegion* region);
  const char* GetState() const;
  void FreeMem() {}

 private:
  LDBTableBuilder* tableBuilder_ = nullptr;
  LDBTableWriterState state_ = StateGetIndexBlock;
  LDBTableWriterState nextState_ = StateGetIndexBlock;
  uint64_t offset_ = 0;
  const FidMsg* fid_ = nullptr;
  BlockHandle* idxHandle_ = nullptr;
};

}  // namespace vekt::fs
