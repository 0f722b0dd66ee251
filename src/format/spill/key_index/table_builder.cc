/*
 * Builds the sorted table in two buffers, the data blocks in one and the index block in the other,
 * then hands both out as write regions. A block's index entry waits for the next key, because its
 * separator must fall between the two, so each Add first settles the entry still owed. Finish
 * settles the last one with a short successor instead. The writer takes its lengths from the
 * buffers as they stand, so it may run only after Finish.
 */
#include "format/spill/key_index/table_builder.h"

#include "base/check.h"
#include "format/spill/key_index/comparator.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

LDBTableBuilder::LDBTableBuilder(uint32_t blockSize) : blockSize_(blockSize) {
  idxBlock_.InitBlockBuilder(&idxFiov_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
}

LDBTableBuilder::~LDBTableBuilder() { VEKT_CHECK(finished_); }

void LDBTableBuilder::AddPendingIndexEntry(StringRef nextKey) {
  // The saved key is shortened in place; MoveToNextBlock assigns it anew before it is used again.
  FindShortestSeparator(&lastKey_, nextKey);
  std::string handle;
  pendingHandle_.EncodeTo(&handle);
  idxBlock_.Add(lastKey_, handle);
  pending_index_entry = false;
}

void LDBTableBuilder::Add(StringRef key, StringRef value) {
  if (pending_index_entry) AddPendingIndexEntry(key);
  dataBlock_.Add(key, value);
  Added();
}

void LDBTableBuilder::MoveToNextBlock() {
  if (dataBlock_.IsEmpty()) return;
  // There is room for one owed entry, and the Add that made this block non-empty has settled the
  // one before.
  VEKT_CHECK(!pending_index_entry);
  // The block's last key, which the separator is made from once the next key is known.
  lastKey_.assign(dataBlock_.LastKey().data(), dataBlock_.LastKey().size());
  dataBlock_.Finish(&pendingHandle_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
  pending_index_entry = true;
}

uint32_t LDBTableBuilder::Finish() {
  VEKT_CHECK(!finished_);
  MoveToNextBlock();
  finished_ = true;
  if (pending_index_entry) {
    FindShortSuccessor(&lastKey_);
    std::string handle;
    pendingHandle_.EncodeTo(&handle);
    idxBlock_.Add(lastKey_, handle);
    pending_index_entry = false;
  }
  // The cut above left the current data block without entries, so this writes the empty block that
  // ends the table.
  dataBlock_.Finish(nullptr);
  idxBlock_.Finish(nullptr);
  return static_cast<uint32_t>(idxFiov_.CurrentOffset() + dataFiov_.CurrentOffset());
}

void LDBTableWriter::Init(LDBTableBuilder* tableBuilder, const FidMsg* fid, uint64_t offset,
                          BlockHandle* idxHandle) {
  tableBuilder_ = tableBuilder;
  fid_ = fid;
  offset_ = offset;
  idxHandle_ = idxHandle;
  state_ = nextState_ = StateGetIndexBlock;
}

void LDBTableWriter::GetNextWriteRegion(SpillWriteRegion* region) {
  // state_ names the region being handed out, nextState_ the one for the next call.
  state_ = nextState_;
  const FidMsg& fid = fid_ != nullptr ? *fid_ : FidMsg::default_instance();
  const uint32_t indexLength = tableBuilder_->GetLDBIndexLength();
  switch (state_) {
    case StateGetIndexBlock: {
      FixedIOVWriter& index = tableBuilder_->IndexBuffer();
      idxHandle_->set_offset(static_cast<uint32_t>(offset_));
      idxHandle_->set_size(indexLength);
      VEKT_TRACE(DB, Debug, "Write Idx Block handle on %u.%u.%u as %u-%u", fid.cid(), fid.cinum(),
                 fid.uniq(), 0, indexLength);
      region->Init(offset_, indexLength, 0, index.NVecsUsed(), index.vecs(), false, 0, true, false,
                   false);
      // The data region starts where the index block ends: an index of 300 bytes at 4096 puts the
      // data at 4396.
      offset_ += indexLength;
      nextState_ = StateGetDataBlock;
      return;
    }
    case StateGetDataBlock: {
      FixedIOVWriter& data = tableBuilder_->DataBuffer();
      const auto dataLength = static_cast<uint32_t>(data.CurrentOffset());
      VEKT_TRACE(DB, Debug, "Write Data Block handle on %u.%u.%u as %u-%u", fid.cid(), fid.cinum(),
                 fid.uniq(), indexLength, dataLength);
      region->Init(offset_, dataLength, 0, data.NVecsUsed(), data.vecs(), false, 0, true, false,
                   true);
      return;
    }
  }
  VEKT_CHECK(false);
}

const char* LDBTableWriter::GetState() const {
  switch (state_) {
    case StateGetIndexBlock:
      return "StateGetIndexBlock";
    case StateGetDataBlock:
      return "StateGetDataBlock";
  }
  return "Invalid";
}

}  // namespace vekt::fs
