#include "format/spill/key_index/block_builder.h"

#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "format/spill/key_index/coding.h"
#include "format/spill/key_index/comparator.h"

namespace vekt::fs {

void BlockHandle::EncodeTo(std::string* to) const {
  VEKT_CHECK(size_ > 0);
  PutFixed32(to, offset_);
  PutFixed32(to, size_);
}

int BlockHandle::DecodeFrom(StringRef from) {
  if (from.size() < kEncodedLength) return EINVAL;
  offset_ = DecodeFixed32(from.data());
  size_ = DecodeFixed32(from.data() + 4);
  return 0;
}

LDBBlockBuilder::~LDBBlockBuilder() { VEKT_CHECK(finished_); }

void LDBBlockBuilder::InitBlockBuilder(FixedIOVWriter* fiov) {
  VEKT_CHECK(finished_);
  fiov_ = fiov;
  block_restart_interval_ = kRestartInterval;
  finished_ = false;
  last_key_.clear();
  curStartOff_ = static_cast<uint32_t>(fiov_->CurrentOffset());
  restarts_.clear();
  restarts_.push_back(0);
  counter_ = 0;
  numEntries_ = 0;
}

void LDBBlockBuilder::Add(StringRef key, StringRef value) {
  const StringRef last_key_piece(last_key_);
  VEKT_CHECK(!finished_);
  VEKT_CHECK(counter_ <= block_restart_interval_);
  VEKT_CHECK((fiov_->CurrentOffset() == 0) || Compare(key, last_key_piece) > 0);
  size_t shared = 0;
  if (counter_ < block_restart_interval_) {
    const size_t n = std::min(last_key_.size(), key.size());
    const char* a = last_key_.data();
    const char* b = key.data();
    // Eight bytes at a time, then the rest one by one.
    while (shared + 8 <= n && memcmp(a + shared, b + shared, 8) == 0) shared += 8;
    while (shared < n && a[shared] == b[shared]) ++shared;
  } else {
    VEKT_CHECK(fiov_->CurrentOffset() >= curStartOff_);
    restarts_.push_back(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
    counter_ = 0;
  }
  const size_t unshared = key.size() - shared;
  char header[3 * kMaxVarint32Bytes];
  char* end = EncodeVarint32(header, static_cast<uint32_t>(shared));
  end = EncodeVarint32(end, static_cast<uint32_t>(unshared));
  end = EncodeVarint32(end, static_cast<uint32_t>(value.size()));
  const size_t headerLength = end - header;
  if (char* to = fiov_->Claim(headerLength + unshared + value.size()); to != nullptr) {
    memcpy(to, header, headerLength);
    memcpy(to + headerLength, key.data() + shared, unshared);
    if (!value.empty()) memcpy(to + headerLength + unshared, value.data(), value.size());
  } else {
    fiov_->CopyIn(header, headerLength);
    fiov_->CopyIn(key.data() + shared, unshared);
    fiov_->CopyIn(value.data(), value.size());
  }
  last_key_.resize(shared);
  last_key_.append(key.data() + shared, unshared);
  ++counter_;
  ++numEntries_;
}

void LDBBlockBuilder::Finish(BlockHandle* handle) {
  VEKT_CHECK(!finished_);
  finished_ = true;
  const size_t nRestarts_ = restarts_.size();
  VEKT_CHECK(nRestarts_ > 0);
  for (const uint32_t restart : restarts_) PutFixed32(fiov_, restart);
  PutFixed32(fiov_, static_cast<uint32_t>(nRestarts_));
  if (handle != nullptr) {
    handle->set_offset(curStartOff_);
    handle->set_size(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
  }
}

uint32_t LDBBlockBuilder::CurrentSizeEstimate() const {
  return static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_ + 4 * restarts_.size() + 4);
}

bool LDBBlockBuilder::IsEmpty() const {
  VEKT_CHECK(fiov_->CurrentOffset() >= curStartOff_);
  return fiov_->CurrentOffset() == curStartOff_;
}

}  // namespace vekt::fs
