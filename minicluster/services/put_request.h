// A put request as the table service reads it. A request of many rows parsed as its message makes
// a message and a list of families for each row; here the rows' descriptions (field 3, each a
// CompressedRow) are read straight off the wire into one list, and only the rest of the request
// is parsed as its message.
//
// Only rows written as clients write them are read so: fields of the expected wire types, varints
// no longer than their values need (five bytes for 32-bit fields, ten for 64-bit ones), family
// ids that are not negative, no groups. A request with anything else is parsed whole as the
// message and its rows taken from there, so that the two ways never read a request differently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {

// A checksum of row bytes that a client computes as well: the XOR of the bytes as little-endian
// 32-bit words, the last one padded with zeros.
uint32_t RowChecksum(std::string_view bytes);

// What the table service reads of a row's description: where the row's bytes lie in the request's
// data and how to check and take them apart.
struct RowDescription {
  struct Family {
    int32_t id = 0;
    uint32_t length = 0;  // Of the family's cells, after the key and the families before it.
    bool operator==(const Family&) const = default;
  };

  uint32_t crc = 0;
  uint32_t payloadLength = 0;  // The key's bytes and its families' cells.
  uint32_t keyLength = 0;      // compressedkeylength
  bool hasTimestamp = false;
  int64_t timestamp = 0;
  bool isDelete = false;
  std::span<const Family> families;
};

// The description of a row that came as a message, its families in `families`.
RowDescription Describe(const CompressedRow& row, std::vector<RowDescription::Family>& families);

// One request's, for the thread that serves it. Its rows' families are valid while it lives.
class PutRequestRows {
 public:
  // Made for each request: its lists take the storage that the thread's last one gave back, so
  // that a request of many rows grows none of them again.
  PutRequestRows();
  ~PutRequestRows();
  PutRequestRows(const PutRequestRows&) = delete;
  PutRequestRows& operator=(const PutRequestRows&) = delete;

  // False for bytes that do not parse as a PutRequest.
  bool ParseFromArray(const void* data, int size);

  // The request without its rows.
  const PutRequest& message() const { return message_; }
  const CredentialsMsg& creds() const { return message_.creds(); }
  std::span<const RowDescription> rows() const { return rows_; }

 private:
  // False for a row that is not written as a client writes it.
  bool ReadRow(std::string_view bytes);
  // The same for a row whose fields come in the order of their numbers, each at most once but
  // the families, with tags of one byte, as clients write them; false, with what it read left to
  // ReadRow to clear, for any other row, which ReadRow then reads field by field.
  bool ReadRowInOrder(std::string_view bytes, RowDescription& row);
  bool ParseWhole(const void* data, int size);
  void SpanFamilies();

  struct Lists;
  static Lists& Spare();

  PutRequest message_;
  std::vector<RowDescription> rows_;
  std::vector<RowDescription::Family> families_;
  // Of each row, where its families begin in `families_`, until the spans are made at the end.
  std::vector<size_t> firstFamilies_;
};

}  // namespace vekt::fs::minicluster
