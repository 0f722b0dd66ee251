#include "format/spill/key_index/block_builder.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/check.h"
#include "format/spill/key_index/coding.h"
#include "format/spill/key_index/comparator.h"
#include "format/spill/key_index/short_copy.h"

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
  lastKeyLength_ = 0;
  curStartOff_ = static_cast<uint32_t>(fiov_->CurrentOffset());
  restarts_.clear();
  restarts_.push_back(0);
  counter_ = 0;
  numEntries_ = 0;
}

namespace {

// The length of the common prefix of the first `n` bytes of `a` and `b`, eight bytes a step.
[[gnu::always_inline]] inline size_t SharedPrefix(const char* a, const char* b, size_t n) {
  size_t shared = 0;
  for (; shared + 8 <= n; shared += 8) {
    // Loaded so that the first byte is the lowest: the lowest set bit is the first difference.
    const auto x = LoadLittleEndian<uint64_t>(a + shared);
    const auto y = LoadLittleEndian<uint64_t>(b + shared);
    if (x != y) return shared + static_cast<size_t>(std::countr_zero(x ^ y) / 8);
  }
  while (shared < n && a[shared] == b[shared]) ++shared;
  return shared;
}

}  // namespace

void LDBBlockBuilder::GrowLastKey(size_t n, size_t keep) {
  const size_t capacity = std::max<size_t>({n, 2 * lastKeyCapacity_, 32});
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (keep != 0) memcpy(grown.get(), lastKey_.get(), keep);
  lastKey_ = std::move(grown);
  lastKeyCapacity_ = capacity;
}

// On the path of every row.
[[gnu::always_inline]] inline char* LDBBlockBuilder::AddEntry(StringRef key, size_t valueSize,
                                                              const char* value, bool inPlace) {
  VEKT_CHECK(!finished_);
  VEKT_CHECK(counter_ <= block_restart_interval_);
  const char* const last = lastKey_.get();
  const size_t n = std::min(lastKeyLength_, key.size());
  const size_t common = SharedPrefix(last, key.data(), n);
  // Keys ascend: the first byte that differs is greater, or the last key is a proper prefix. A
  // block's first entry is compared with the empty key, so only the buffer's first may be empty.
  // The full comparison runs only to report a breach.
  const bool ascends =
      common < n ? static_cast<uint8_t>(key.data()[common]) > static_cast<uint8_t>(last[common])
                 : key.size() > lastKeyLength_;
  if (!ascends) [[unlikely]] {
    const StringRef last_key_piece = LastKey();
    VEKT_CHECK((fiov_->CurrentOffset() == 0) || Compare(key, last_key_piece) > 0);
  }
  const bool restart = counter_ == block_restart_interval_;
  const size_t shared = restart ? 0 : common;
  const size_t unshared = key.size() - shared;
  const auto sharedLength = static_cast<uint32_t>(shared);
  const auto unsharedLength = static_cast<uint32_t>(unshared);
  const auto valueLength = static_cast<uint32_t>(valueSize);
  // Three one-byte varints are the rule for row keys and key entries.
  const size_t headerLength = (sharedLength | unsharedLength | valueLength) < 0x80
                                  ? 3
                                  : Varint32Length(sharedLength) + Varint32Length(unsharedLength) +
                                        Varint32Length(valueLength);
  const uint64_t entryStart = fiov_->CurrentOffset();
  char* to = fiov_->Claim(headerLength + unshared + valueSize);
  // An entry across two chunks has no one place for its value.
  if (to == nullptr && inPlace) return nullptr;
  if (restart) {
    VEKT_CHECK(entryStart >= curStartOff_);
    restarts_.push_back(static_cast<uint32_t>(entryStart - curStartOff_));
    counter_ = 0;
  }
  if (to != nullptr) {
    if (headerLength == 3) {
      to[0] = static_cast<char>(sharedLength);
      to[1] = static_cast<char>(unsharedLength);
      to[2] = static_cast<char>(valueLength);
      to += 3;
    } else {
      to = EncodeVarint32(to, sharedLength);
      to = EncodeVarint32(to, unsharedLength);
      to = EncodeVarint32(to, valueLength);
    }
    CopyShort(to, key.data() + shared, unshared);
    to += unshared;
    if (!inPlace) CopyShort(to, value, valueSize);
  } else {
    PutVarint32(fiov_, sharedLength);
    PutVarint32(fiov_, unsharedLength);
    PutVarint32(fiov_, valueLength);
    fiov_->CopyIn(key.data() + shared, unshared);
    fiov_->CopyIn(value, valueSize);
  }
  // The last key keeps what it shares with this one.
  if (key.size() > lastKeyCapacity_) GrowLastKey(key.size(), common);
  if (key.size() > common) {
    CopyShort(lastKey_.get() + common, key.data() + common, key.size() - common);
  }
  lastKeyLength_ = key.size();
  ++counter_;
  ++numEntries_;
  return to;
}

void LDBBlockBuilder::Add(StringRef key, StringRef value) {
  AddEntry(key, value.size(), value.data(), false);
}

char* LDBBlockBuilder::AddInPlace(StringRef key, size_t valueSize) {
  return AddEntry(key, valueSize, nullptr, true);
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

bool LDBBlockBuilder::IsEmpty() const {
  VEKT_CHECK(fiov_->CurrentOffset() >= curStartOff_);
  return fiov_->CurrentOffset() == curStartOff_;
}

}  // namespace vekt::fs
