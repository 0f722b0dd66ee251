#include "table/data/scan_reply.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "proto/dbserver.pb.h"

namespace vekt::fs {
namespace {

// The wire types of the fields that the reader steps over.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

constexpr uint8_t Tag(uint32_t field, uint32_t wireType) {
  return static_cast<uint8_t>(field << 3 | wireType);
}

// A reply's `rows`; in a row its `keylength` and `values`; in a value its `id` and `length`.
constexpr uint64_t kRowTag = Tag(2, kLengthDelimited);
constexpr uint8_t kKeyLengthTag = Tag(1, kVarint);
constexpr uint8_t kValueTag = Tag(2, kLengthDelimited);
constexpr uint8_t kIdTag = Tag(1, kVarint);
constexpr uint8_t kLengthTag = Tag(2, kVarint);

// A varint of at most `maxBytes` bytes, or null for one that runs longer or past `end`.
const uint8_t* ReadLongVarint(const uint8_t* p, const uint8_t* end, int maxBytes, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < maxBytes && p < end; ++i) {
    const uint8_t byte = *p++;
    result |= uint64_t{byte & 0x7fU} << (7 * i);
    if ((byte & 0x80U) == 0) {
      *value = result;
      return p;
    }
  }
  return nullptr;
}

// Most of a reply's numbers fit one byte.
inline const uint8_t* ReadVarint(const uint8_t* p, const uint8_t* end, int maxBytes,
                                 uint64_t* value) {
  if (p < end && *p < 0x80) {
    *value = *p;
    return p + 1;
  }
  return ReadLongVarint(p, end, maxBytes, value);
}

// A length that must lie inside what is left; the generic parse refuses any other.
const uint8_t* ReadSize(const uint8_t* p, const uint8_t* end, size_t* size) {
  uint64_t value = 0;
  p = ReadVarint(p, end, 5, &value);
  if (p == nullptr || value > static_cast<size_t>(end - p)) return nullptr;
  *size = static_cast<size_t>(value);
  return p;
}

}  // namespace

void ScanRowIndex::Clear() {
  size_ = 0;
  rows_ = 0;
  families_ = 0;
  plainLength_ = 0;
  oversized_ = false;
}

ScanRowIndex::Entry* ScanRowIndex::Room(size_t count) {
  if (capacity_ - size_ < count) {
    const size_t capacity = std::max(size_ + count, 2 * capacity_);
    auto larger = std::make_unique_for_overwrite<Entry[]>(capacity);
    if (size_ != 0) std::memcpy(larger.get(), entries_.get(), size_ * sizeof(Entry));
    entries_ = std::move(larger);
    capacity_ = capacity;
  }
  return entries_.get() + size_;
}

void ScanRowIndex::AddRows(const ScanResponse& reply) {
  size_t count = static_cast<size_t>(reply.rows_size());
  for (const ScanRow& row : reply.rows()) count += static_cast<size_t>(row.values_size());
  Entry* out = Room(count);
  size_ += count;
  for (const ScanRow& row : reply.rows()) {
    const auto families = static_cast<uint32_t>(row.values_size());
    *out++ = {row.keylength(), families};
    for (const FamilyValueIndex& value : row.values()) {
      *out++ = {static_cast<uint32_t>(value.id()), value.length()};
      CountFamily(value.length());
    }
    CountRow(row.keylength(), families);
  }
}

bool ScanReplyReader::ParseCB(void* arg, const uint8_t* bytes, int length) {
  return static_cast<ScanReplyReader*>(arg)->Read(bytes, length < 0 ? 0 : length);
}

bool ScanReplyReader::Read(const uint8_t* bytes, size_t length) {
  rows_->Clear();
  if (length > INT_MAX) return false;
  if (ReadFast(bytes, length)) return true;
  rows_->Clear();
  if (!reply_->ParseFromArray(bytes, static_cast<int>(length))) return false;
  rows_->AddRows(*reply_);
  reply_->clear_rows();
  return true;
}

bool ScanReplyReader::ReadFast(const uint8_t* bytes, size_t length) {
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + length;
  std::string& rest = rows_->rest_;
  rest.clear();
  // Every entry stands for at least two bytes of the message, its field's tag and length, so the
  // rows are written into room for as many entries as that allows.
  ScanRowIndex::Entry* const first = rows_->Room(length / 2);
  ScanRowIndex::Entry* out = first;
  // The fields between rows are gathered run by run; parsed together they set what the whole
  // message would, since the rows are the only field that they leave out.
  const uint8_t* run = p;
  while (p < end) {
    const uint8_t* const field = p;
    uint64_t tag = 0;
    p = ReadVarint(p, end, 5, &tag);
    if (p == nullptr || tag > UINT32_MAX || tag >> 3 == 0) return false;
    switch (tag & 7) {
      case kVarint: {
        uint64_t value = 0;
        p = ReadVarint(p, end, 10, &value);
        if (p == nullptr) return false;
        break;
      }
      case kFixed64:
        if (end - p < 8) return false;
        p += 8;
        break;
      case kFixed32:
        if (end - p < 4) return false;
        p += 4;
        break;
      case kLengthDelimited: {
        size_t size = 0;
        p = ReadSize(p, end, &size);
        if (p == nullptr) return false;
        if (tag == kRowTag) {
          if (!ReadRow(p, p + size, &out)) return false;
          rest.append(reinterpret_cast<const char*>(run), static_cast<size_t>(field - run));
          run = p + size;
        }
        p += size;
        break;
      }
      default:  // Groups, and wire types that do not exist.
        return false;
    }
  }
  rest.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  if (!reply_->ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return false;
  rows_->size_ = static_cast<size_t>(out - first);
  return true;
}

// Only the encoding that a server writes: anything else inside a row, even what the generic parse
// takes, is left to it.
bool ScanReplyReader::ReadRow(const uint8_t* p, const uint8_t* end, ScanRowIndex::Entry** out) {
  ScanRowIndex::Entry* const row = (*out)++;
  uint32_t keyLength = 0;
  uint32_t families = 0;
  uint64_t value = 0;
  while (p < end) {
    const uint8_t tag = *p++;
    if (tag == kKeyLengthTag) {
      p = ReadVarint(p, end, 5, &value);
      if (p == nullptr) return false;
      keyLength = static_cast<uint32_t>(value);
    } else if (tag == kValueTag) {
      size_t size = 0;
      p = ReadSize(p, end, &size);
      if (p == nullptr) return false;
      const uint8_t* const valueEnd = p + size;
      uint32_t id = 0;
      uint32_t length = 0;
      while (p < valueEnd) {
        const uint8_t valueTag = *p++;
        p = ReadVarint(p, valueEnd, 5, &value);
        if (p == nullptr) return false;
        if (valueTag == kIdTag) {
          id = static_cast<uint32_t>(value);
        } else if (valueTag == kLengthTag) {
          length = static_cast<uint32_t>(value);
        } else {
          return false;
        }
      }
      *(*out)++ = {id, length};
      rows_->CountFamily(length);
      ++families;
    } else {
      return false;
    }
  }
  *row = {keyLength, families};
  rows_->CountRow(keyLength, families);
  return true;
}

}  // namespace vekt::fs
