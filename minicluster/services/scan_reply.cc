#include "minicluster/services/scan_reply.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>

namespace vekt::fs::minicluster {
namespace {

using google::protobuf::io::CodedOutputStream;

// The tags of the fields written here: field number and wire type, each one byte.
constexpr char kRowsTag = (ScanResponse::kRowsFieldNumber << 3) | 2;
constexpr char kKeyLengthTag = (ScanRow::kKeylengthFieldNumber << 3) | 0;
constexpr char kValuesTag = (ScanRow::kValuesFieldNumber << 3) | 2;
constexpr char kIdTag = (FamilyValueIndex::kIdFieldNumber << 3) | 0;
constexpr char kLengthTag = (FamilyValueIndex::kLengthFieldNumber << 3) | 0;

size_t VarintSize(uint64_t value) { return CodedOutputStream::VarintSize64(value); }

char* PutVarint(uint64_t value, char* at) {
  while (value >= 0x80) {
    *at++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<char>(value);
  return at;
}

char* PutBytes(std::string_view bytes, char* at) {
  return std::copy(bytes.begin(), bytes.end(), at);
}

// An int32 goes on the wire sign-extended to 64 bits, as the generic serialisation writes it.
uint64_t Int32OnWire(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

size_t FamilyIndexSize(const FamilyValueIndex& value) {
  size_t size = value.unknown_fields().size();
  if (value.has_id()) size += 1 + VarintSize(Int32OnWire(value.id()));
  if (value.has_length()) size += 1 + VarintSize(value.length());
  return size;
}

size_t ScanRowSize(const ScanRow& row) {
  size_t size = row.unknown_fields().size();
  if (row.has_keylength()) size += 1 + VarintSize(row.keylength());
  for (const FamilyValueIndex& value : row.values()) {
    const size_t inner = FamilyIndexSize(value);
    size += 1 + VarintSize(inner) + inner;
  }
  return size;
}

// AppendScanRow for any row.
void AppendAnyScanRow(const ScanRow& row, std::string& out) {
  const size_t size = ScanRowSize(row);
  const size_t start = out.size();
  out.resize(start + 1 + VarintSize(size) + size);
  char* at = out.data() + start;
  *at++ = kRowsTag;
  at = PutVarint(size, at);
  if (row.has_keylength()) {
    *at++ = kKeyLengthTag;
    at = PutVarint(row.keylength(), at);
  }
  for (const FamilyValueIndex& value : row.values()) {
    *at++ = kValuesTag;
    at = PutVarint(FamilyIndexSize(value), at);
    if (value.has_id()) {
      *at++ = kIdTag;
      at = PutVarint(Int32OnWire(value.id()), at);
    }
    if (value.has_length()) {
      *at++ = kLengthTag;
      at = PutVarint(value.length(), at);
    }
    at = PutBytes(value.unknown_fields(), at);
  }
  PutBytes(row.unknown_fields(), at);
}

}  // namespace

void AppendScanRow(const ScanRow& row, std::string& out) {
  // A row as the table service makes it has a few families and no fields unknown here: its fields
  // are written on the stack, each family's in at most 19 bytes, and go out behind their tag and
  // length.
  constexpr int kMostFamilies = 16;
  if (row.values_size() > kMostFamilies || !row.unknown_fields().empty()) {
    return AppendAnyScanRow(row, out);
  }
  char fields[6 + kMostFamilies * 19];
  char* at = fields;
  if (row.has_keylength()) {
    *at++ = kKeyLengthTag;
    at = PutVarint(row.keylength(), at);
  }
  for (const FamilyValueIndex& value : row.values()) {
    if (!value.unknown_fields().empty()) return AppendAnyScanRow(row, out);
    // At most 17 bytes: the length takes one.
    char* const start = at;
    at += 2;
    if (value.has_id()) {
      *at++ = kIdTag;
      at = PutVarint(Int32OnWire(value.id()), at);
    }
    if (value.has_length()) {
      *at++ = kLengthTag;
      at = PutVarint(value.length(), at);
    }
    start[0] = kValuesTag;
    start[1] = static_cast<char>(at - start - 2);
  }
  const auto size = static_cast<size_t>(at - fields);
  char head[6] = {kRowsTag};
  const char* const headEnd = PutVarint(size, head + 1);
  out.append(head, static_cast<size_t>(headEnd - head)).append(fields, size);
}

void WriteScanReply(const ScanResponse& reply, std::string_view rows, std::string& out) {
  out.clear();
  reply.AppendPartialToString(&out);
  if (rows.empty()) return;
  // Fields go out in the order of their numbers, and only the status comes before the rows: the
  // others, and any unknown fields, follow them.
  size_t at = reply.has_status() ? 1 + VarintSize(Int32OnWire(reply.status())) : 0;
  for (const ScanRow& own : reply.rows()) {
    const size_t size = own.GetCachedSize();  // Set by the serialisation just made.
    at += 1 + VarintSize(size) + size;
  }
  out.insert(at, rows);
}

}  // namespace vekt::fs::minicluster
