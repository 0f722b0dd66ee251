#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "format/spill/key_index/fixed_iov_writer.h"

namespace vekt::fs {

// Where a block lies: 8 bytes on disk, fixed32 offset then fixed32 size of the whole block.
class BlockHandle {
 public:
  static constexpr size_t kEncodedLength = 8;

  uint32_t offset() const { return offset_; }
  void set_offset(uint32_t offset) { offset_ = offset; }
  uint32_t size() const { return size_; }
  void set_size(uint32_t size) { size_ = size; }

  void EncodeTo(std::string* to) const;
  // EINVAL when fewer than 8 bytes are given.
  [[nodiscard]] int DecodeFrom(StringRef from);

 private:
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};

// Builds blocks of prefix-compressed entries with a restart point every fifth entry, one after
// another, into a buffer it does not own:
//
//   entry    = varint32 shared, varint32 unshared, varint32 value length, key suffix, value
//   block    = entry..., fixed32 restart offset..., fixed32 restart count
//
// Keys ascend within a block; only the very first key written into the buffer may be empty.
class LDBBlockBuilder {
 public:
  static constexpr int kRestartInterval = 5;

  LDBBlockBuilder() = default;
  LDBBlockBuilder(const LDBBlockBuilder&) = delete;
  LDBBlockBuilder& operator=(const LDBBlockBuilder&) = delete;
  ~LDBBlockBuilder();

  // Starts a block at the buffer's end. The previous block must be finished.
  void InitBlockBuilder(FixedIOVWriter* fiov);
  void Add(StringRef key, StringRef value);
  // Adds an entry whose value of `valueSize` bytes the caller writes at the place given, before
  // the buffer is read. Null, with nothing added, when the entry would cross into a new chunk.
  [[nodiscard]] char* AddInPlace(StringRef key, size_t valueSize);
  // Writes the restart array; fills `handle` when given, with the block's place in the buffer.
  void Finish(BlockHandle* handle);

  uint32_t CurrentSizeEstimate() const {
    return static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_ + 4 * restarts_.size() + 4);
  }
  bool IsEmpty() const;
  int numEntries() const { return numEntries_; }
  // The key of the entry added last to this block; valid until the next Add.
  StringRef LastKey() const { return {lastKey_.get(), lastKeyLength_}; }

 private:
  // Copies `value` unless `inPlace`; gives where the value goes, or null where the entry crosses
  // chunks (and, in place, was not added).
  char* AddEntry(StringRef key, size_t valueSize, const char* value, bool inPlace);
  // Makes room for a last key of `n` bytes, keeping the first `keep`.
  void GrowLastKey(size_t n, size_t keep);

  int counter_ = 0;
  int numEntries_ = 0;
  bool finished_ = true;
  std::unique_ptr<char[]> lastKey_;
  size_t lastKeyLength_ = 0;
  size_t lastKeyCapacity_ = 0;
  std::vector<uint32_t> restarts_;  // Keeps its storage from block to block.
  FixedIOVWriter* fiov_ = nullptr;
  uint32_t curStartOff_ = 0;
  int block_restart_interval_ = kRestartInterval;
};

}  // namespace vekt::fs
