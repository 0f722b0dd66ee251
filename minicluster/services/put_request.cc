#include "minicluster/services/put_request.h"

#include <algorithm>
#include <climits>

#include "base/byte_order.h"

namespace vekt::fs::minicluster {
namespace {

enum WireType { kVarint = 0, kFixed64 = 1, kDelimited = 2, kFixed32 = 5 };

constexpr int kVarint32 = 5;
constexpr int kVarint64 = 10;

// Reads the wire's pieces off the front of its bytes. Each read says whether the piece was there
// as clients write it; the caller then leaves the bytes to the message's own parse.
class Wire {
 public:
  explicit Wire(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  const char* at() const { return rest_.data(); }

  // A varint of at most `most` bytes.
  bool Varint(uint64_t& value, int most) {
    // Most of a request's tags and numbers fit in a byte.
    if (!rest_.empty() && static_cast<uint8_t>(rest_.front()) < 0x80) {
      value = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      return true;
    }
    value = 0;
    const size_t length = std::min(rest_.size(), static_cast<size_t>(most));
    for (size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<uint8_t>(rest_[i]);
      // The tenth byte holds the 64th bit and no more.
      if (i == kVarint64 - 1 && byte > 1) return false;
      value |= uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        rest_.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  }

  // Takes the next byte where it is `tag`, a tag of one byte.
  bool Take(uint8_t tag) {
    if (rest_.empty() || static_cast<uint8_t>(rest_.front()) != tag) return false;
    rest_.remove_prefix(1);
    return true;
  }

  bool Varint32(uint32_t& value) {
    uint64_t wide = 0;
    if (!Varint(wide, kVarint32) || wide > UINT32_MAX) return false;
    value = static_cast<uint32_t>(wide);
    return true;
  }

  // The same for a number that most often takes all five bytes, as a row's checksum does: where
  // five are left, read without a look at the end for each.
  [[gnu::always_inline]] bool FullVarint32(uint32_t& value) {
    if (rest_.size() < kVarint32) return Varint32(value);
    const auto* const bytes = reinterpret_cast<const uint8_t*>(rest_.data());
    uint32_t read = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < kVarint32 - 1; ++i) {
      const uint32_t byte = bytes[i];
      read |= (byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        value = read;
        rest_.remove_prefix(i + 1);
        return true;
      }
    }
    // The fifth holds the top four bits and ends the number.
    const uint32_t last = bytes[kVarint32 - 1];
    if (last >= 0x10) return false;
    value = read | last << 28;
    rest_.remove_prefix(kVarint32);
    return true;
  }

  bool Tag(uint32_t& field, int& type) {
    uint32_t tag = 0;
    if (!Varint32(tag)) return false;
    field = tag >> 3;
    type = static_cast<int>(tag & 7);
    return field != 0;
  }

  bool Delimited(std::string_view& bytes) {
    uint32_t size = 0;
    if (!Varint32(size) || size > rest_.size()) return false;
    bytes = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

  // A field of any wire type but a group's.
  bool Skip(int type) {
    uint64_t varint = 0;
    std::string_view bytes;
    switch (type) {
      case kVarint:
        return Varint(varint, kVarint64);
      case kFixed64:
        return Fixed(sizeof(uint64_t));
      case kDelimited:
        return Delimited(bytes);
      case kFixed32:
        return Fixed(sizeof(uint32_t));
      default:
        return false;
    }
  }

 private:
  bool Fixed(size_t size) {
    if (rest_.size() < size) return false;
    rest_.remove_prefix(size);
    return true;
  }

  std::string_view rest_;
};

constexpr uint8_t TagOf(uint32_t field, WireType type) {
  return static_cast<uint8_t>(field << 3 | type);
}

// A family's description field by field, in any order.
[[gnu::noinline]] bool ReadFamilyByFields(std::string_view bytes, RowDescription::Family& family) {
  family = {};
  Wire wire(bytes);
  while (!wire.empty()) {
    uint32_t field = 0;
    int type = 0;
    if (!wire.Tag(field, type)) return false;
    if (field == 1 && type == kVarint) {
      uint32_t id = 0;
      if (!wire.Varint32(id) || id > INT32_MAX) return false;
      family.id = static_cast<int32_t>(id);
    } else if (field == 2 && type == kVarint) {
      if (!wire.Varint32(family.length)) return false;
    } else if (!wire.Skip(type)) {
      return false;
    }
  }
  return true;
}

// As clients write it, the id and then the length, read in the row's own reading; any other
// description field by field.
[[gnu::always_inline]] inline bool ReadFamily(std::string_view bytes,
                                              RowDescription::Family& family) {
  Wire wire(bytes);
  uint32_t id = 0;
  if (wire.Take(TagOf(1, kVarint)) && wire.Varint32(id) && id <= INT32_MAX &&
      wire.Take(TagOf(2, kVarint)) && wire.Varint32(family.length) && wire.empty()) {
    family.id = static_cast<int32_t>(id);
    return true;
  }
  return ReadFamilyByFields(bytes, family);
}

// A description without its families' span, which is made once the list of families is whole.
RowDescription DescribeInto(const CompressedRow& row,
                            std::vector<RowDescription::Family>& families) {
  for (const FamilyValueIndex& family : row.families()) {
    families.push_back({.id = family.id(), .length = family.length()});
  }
  return {.crc = row.crc(),
          .payloadLength = row.payloadlength(),
          .keyLength = row.compressedkeylength(),
          .hasTimestamp = row.has_timestamp(),
          .timestamp = row.timestamp(),
          .isDelete = row.isdelete()};
}

}  // namespace

uint32_t RowChecksum(std::string_view bytes) {
  // Two words at a time, folded at the end: XOR does not care how the words are grouped. Four
  // such pairs apart, so that their loads and sums do not wait on each other.
  uint64_t pairs[4] = {};
  size_t i = 0;
  for (; i + sizeof(pairs) <= bytes.size(); i += sizeof(pairs)) {
    for (size_t j = 0; j < std::size(pairs); ++j) {
      pairs[j] ^= LoadLittleEndian<uint64_t>(bytes.data() + i + j * sizeof(uint64_t));
    }
  }
  uint64_t all = pairs[0] ^ pairs[1] ^ pairs[2] ^ pairs[3];
  for (; i + sizeof(all) <= bytes.size(); i += sizeof(all)) {
    all ^= LoadLittleEndian<uint64_t>(bytes.data() + i);
  }
  // The last seven bytes or fewer, from a word's start, as one word padded with zeros: read four,
  // two and one at a time rather than byte by byte.
  const size_t left = bytes.size() - i;
  const char* const tail = bytes.data() + i;
  uint64_t last = 0;
  size_t at = 0;
  if (left & 4) {
    last = LoadLittleEndian<uint32_t>(tail);
    at = 4;
  }
  if (left & 2) {
    last |= uint64_t{LoadLittleEndian<uint16_t>(tail + at)} << (8 * at);
    at += 2;
  }
  if (left & 1) last |= uint64_t{static_cast<uint8_t>(tail[at])} << (8 * at);
  all ^= last;
  return static_cast<uint32_t>(all ^ (all >> 32));
}

struct PutRequestRows::Lists {
  std::vector<RowDescription> rows;
  std::vector<RowDescription::Family> families;
  std::vector<size_t> firstFamilies;
};

PutRequestRows::Lists& PutRequestRows::Spare() {
  thread_local Lists spare;
  return spare;
}

PutRequestRows::PutRequestRows() {
  Lists& spare = Spare();
  rows_.swap(spare.rows);
  families_.swap(spare.families);
  firstFamilies_.swap(spare.firstFamilies);
}

PutRequestRows::~PutRequestRows() {
  rows_.clear();
  families_.clear();
  firstFamilies_.clear();
  Lists& spare = Spare();
  // The larger storage is kept, where two requests of one thread were alive at once.
  if (rows_.capacity() > spare.rows.capacity()) rows_.swap(spare.rows);
  if (families_.capacity() > spare.families.capacity()) families_.swap(spare.families);
  if (firstFamilies_.capacity() > spare.firstFamilies.capacity()) {
    firstFamilies_.swap(spare.firstFamilies);
  }
}

RowDescription Describe(const CompressedRow& row, std::vector<RowDescription::Family>& families) {
  families.clear();
  RowDescription described = DescribeInto(row, families);
  described.families = families;
  return described;
}

bool PutRequestRows::ParseFromArray(const void* data, int size) {
  rows_.clear();
  families_.clear();
  firstFamilies_.clear();
  // The fields other than the rows, as they came, for the message's parse.
  thread_local std::string others;
  others.clear();
  Wire wire(std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
  while (!wire.empty()) {
    const char* const start = wire.at();
    uint32_t field = 0;
    int type = 0;
    if (!wire.Tag(field, type)) return ParseWhole(data, size);
    if (field == 3 && type == kDelimited) {
      std::string_view row;
      if (!wire.Delimited(row) || !ReadRow(row)) return ParseWhole(data, size);
      continue;
    }
    if (!wire.Skip(type)) return ParseWhole(data, size);
    others.append(start, static_cast<size_t>(wire.at() - start));
  }
  if (!message_.ParseFromString(others)) return false;
  SpanFamilies();
  return true;
}

bool PutRequestRows::ReadRowInOrder(std::string_view bytes, RowDescription& row) {
  Wire wire(bytes);
  uint64_t varint = 0;
  if (wire.Take(TagOf(1, kVarint)) && !wire.FullVarint32(row.crc)) return false;
  if (wire.Take(TagOf(2, kVarint)) && !wire.Varint32(row.payloadLength)) return false;
  if (wire.Take(TagOf(3, kVarint)) && !wire.Varint32(row.keyLength)) return false;
  if (wire.Take(TagOf(4, kVarint)) && !wire.Varint(varint, kVarint64)) return false;
  if (wire.Take(TagOf(5, kVarint))) {
    if (!wire.Varint(varint, kVarint64)) return false;
    row.hasTimestamp = true;
    row.timestamp = static_cast<int64_t>(varint);
  }
  if (wire.Take(TagOf(6, kVarint))) {
    if (!wire.Varint(varint, kVarint64)) return false;
    row.isDelete = varint != 0;
  }
  while (wire.Take(TagOf(7, kDelimited))) {
    std::string_view family;
    if (!wire.Delimited(family) || !ReadFamily(family, families_.emplace_back())) return false;
  }
  return wire.empty();
}

bool PutRequestRows::ReadRow(std::string_view bytes) {
  RowDescription& row = rows_.emplace_back();
  firstFamilies_.push_back(families_.size());
  if (ReadRowInOrder(bytes, row)) return true;
  row = {};
  families_.resize(firstFamilies_.back());
  Wire wire(bytes);
  while (!wire.empty()) {
    uint32_t field = 0;
    int type = 0;
    if (!wire.Tag(field, type)) return false;
    uint64_t varint = 0;
    std::string_view family;
    bool read = true;
    if (type == kVarint && field == 1) {
      read = wire.Varint32(row.crc);
    } else if (type == kVarint && field == 2) {
      read = wire.Varint32(row.payloadLength);
    } else if (type == kVarint && field == 3) {
      read = wire.Varint32(row.keyLength);
    } else if (type == kVarint && field == 5) {
      read = wire.Varint(varint, kVarint64);
      row.hasTimestamp = true;
      row.timestamp = static_cast<int64_t>(varint);
    } else if (type == kVarint && field == 6) {
      read = wire.Varint(varint, kVarint64);
      row.isDelete = varint != 0;
    } else if (type == kDelimited && field == 7) {
      read = wire.Delimited(family) && ReadFamily(family, families_.emplace_back());
    } else if (type == kDelimited && (field == 8 || field == 12 || field == 13)) {
      // Messages that a put of the table service does not read, but that must parse: its large
      // values, internal families and index information, which ordinary rows do not carry.
      return false;
    } else {
      read = wire.Skip(type);
    }
    if (!read) return false;
  }
  return true;
}

void PutRequestRows::SpanFamilies() {
  for (size_t i = 0; i < rows_.size(); ++i) {
    const size_t end = i + 1 < rows_.size() ? firstFamilies_[i + 1] : families_.size();
    rows_[i].families = std::span(families_).subspan(firstFamilies_[i], end - firstFamilies_[i]);
  }
}

bool PutRequestRows::ParseWhole(const void* data, int size) {
  PutRequest whole;
  rows_.clear();
  families_.clear();
  firstFamilies_.clear();
  if (!whole.ParseFromArray(data, size)) return false;
  for (const CompressedRow& row : whole.compressedrows()) {
    firstFamilies_.push_back(families_.size());
    rows_.push_back(DescribeInto(row, families_));
  }
  SpanFamilies();
  whole.clear_compressedrows();
  message_.Swap(&whole);
  return true;
}

}  // namespace vekt::fs::minicluster
