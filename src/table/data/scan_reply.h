// A scan reply's row descriptions, read straight from the reply's message into one flat array.
//
// A reply describes up to some hundreds of rows, each its key's length and its families' ids and
// lengths. Parsed as a message, that is two objects a row, made on the RPC thread and walked again
// on the scanner's work queue; here the RPC thread writes them into one array, adds up the bytes
// they name as it goes, and the cut reads the array in order.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vekt::fs {

class ScanResponse;

// The rows of one reply. Each row is an entry of its key's length and its number of families,
// followed by one entry per family of its id and its length.
class ScanRowIndex {
 public:
  struct Entry {
    uint32_t first;   // A row: its key's length. A family: its id, as the bits of an int32.
    uint32_t second;  // A row: its number of families. A family: its length.
  };

  void Clear();

  // Appends the rows of a reply that was parsed as a message.
  void AddRows(const ScanResponse& reply);

  uint32_t rows() const { return rows_; }
  size_t families() const { return families_; }
  // What the rows name: their keys' and families' bytes, laid end to end.
  uint64_t plainLength() const { return plainLength_; }
  // Some row has more families, or some family more bytes, than a row handed out can count.
  bool oversized() const { return oversized_; }
  std::span<const Entry> entries() const { return {entries_.get(), size_}; }

 private:
  friend class ScanReplyReader;

  // Room for `count` more entries after those there are, which stay; left as it is found.
  Entry* Room(size_t count);
  void CountFamily(uint32_t length) {
    ++families_;
    plainLength_ += length;
    oversized_ |= length > INT_MAX;
  }
  void CountRow(uint32_t keyLength, uint32_t families) {
    ++rows_;
    plainLength_ += keyLength;
    oversized_ |= families > INT_MAX / sizeof(int);
  }

  std::unique_ptr<Entry[]> entries_;  // Kept from reply to reply, grown when one needs more.
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint32_t rows_ = 0;
  size_t families_ = 0;
  uint64_t plainLength_ = 0;
  bool oversized_ = false;
  std::string rest_;  // The reply's other fields, gathered for their parse; kept for its room.
};

// Reads a scan reply's message in place of its generic parse: the rows go to `rows`, everything
// else to `reply`, whose rows stay empty. A message that the generic parse would refuse is refused,
// and one that it would take gives the same fields and rows. What the reader does not take in its
// stride (unknown fields inside a row, groups, unusual encodings) goes through the generic parse.
class ScanReplyReader {
 public:
  ScanReplyReader(ScanResponse* reply, ScanRowIndex* rows) : reply_(reply), rows_(rows) {}

  [[nodiscard]] bool Read(const uint8_t* bytes, size_t length);

  const ScanResponse* reply() const { return reply_; }
  const ScanRowIndex* rows() const { return rows_; }

  // A reply parse callback of the RPC layer, whose argument is a ScanReplyReader.
  static bool ParseCB(void* arg, const uint8_t* bytes, int length);

 private:
  // The rows and the other fields, or false for anything to leave to the generic parse.
  bool ReadFast(const uint8_t* bytes, size_t length);
  bool ReadRow(const uint8_t* p, const uint8_t* end, ScanRowIndex::Entry** out);

  ScanResponse* const reply_;
  ScanRowIndex* const rows_;
};

}  // namespace vekt::fs
