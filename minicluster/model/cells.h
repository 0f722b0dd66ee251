// The cells of one column family of one row, as the table service reads and writes them.
//
// A row's cells travel as a list of row-level values (deletes of the whole row, then a map marker)
// followed by columns, each a name and a list of values. Integers are little-endian. A value is a
// header byte (bit 7: last of its list; bits 6-0: the type), then, for all but the map marker and
// the base time, its time, then its payload. After a base-time record, times are compressed
// against that base. This reader is written from the format's description alone, so that the
// server never shares a misreading with the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"

namespace vekt::fs::minicluster {

enum class CellType : uint8_t {
  kDeleteAll = 1,
  kMap = 4,
  kExternalFile = 8,
  kBinary8 = 16,
  kBinary16 = 17,
  kBinary32 = 18,
  kDeleteExact = 20,
  kBaseTime = 22,
};

// The version that stands for "no version given": the reader's default time replaces it.
inline constexpr int64_t kDefaultVersion = INT64_MAX;

struct Cell {
  bool IsDelete() const { return type == CellType::kDeleteAll || type == CellType::kDeleteExact; }
  bool operator==(const Cell&) const = default;

  CellType type = CellType::kBinary8;  // Any byte string is kBinary8 until it is written.
  int64_t time = 0;                    // The cell time, the version.
  int64_t entryTime = 0;               // 0: none.
  uint32_t uniquifier = 0;
  std::string payload;  // The bytes of a string; the 12 bytes of a file reference.
};

struct Column {
  bool operator==(const Column&) const = default;

  std::string name;
  std::vector<Cell> cells;
};

struct FamilyCells {
  bool operator==(const FamilyCells&) const = default;

  std::vector<Cell> rowCells;  // Without the map marker.
  std::vector<Column> columns;
};

// Empty if the bytes are not one well-formed row. `defaultTime` replaces kDefaultVersion.
std::optional<FamilyCells> ReadCells(std::string_view bytes, int64_t defaultTime);
// The same into `into`, whose lists and strings keep their storage for what is read next: for a
// loop over many rows. False, with `into` left partly read, where ReadCells gives nothing.
bool ReadCellsInto(std::string_view bytes, int64_t defaultTime, FamilyCells& into);

// With full times, row deletes first, then the map marker, then the columns in the given order.
std::string WriteCells(const FamilyCells& cells);
// One value as WriteCells writes it, onto the end of `out`.
void AppendCell(std::string& out, const Cell& cell, bool last);
// The same but for its payload, which follows what this writes.
void AppendCellHead(std::string& out, const Cell& cell, bool last);
// The same for a value of `type` and `time` whose payload has `size` bytes.
void AppendCellHead(std::string& out, CellType type, int64_t time, size_t size, bool last);
// The same head in bytes of its own, for a writer that keeps no string for it.
struct CellHead {
  char bytes[1 + sizeof(int64_t) + sizeof(uint32_t)];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
CellHead MakeCellHead(CellType type, int64_t time, size_t size, bool last);

// The size of the one value at the front of `bytes`, from its header to the end of its payload, as
// WrittenCells reads it; nothing if they do not begin with a value.
std::optional<size_t> ValueSize(std::string_view bytes);

// Reads in place, without copying, what WriteCells wrote for cells without row-level values: the
// values one by one, each with its column and its bytes from header to payload.
class WrittenCells {
 public:
  explicit WrittenCells(std::string_view bytes);

  // Steps to the next value: false at the end, and for bytes that do not read, after which ok()
  // is false too.
  bool Next();
  bool ok() const { return ok_; }

  std::string_view column() const { return column_; }
  bool firstOfColumn() const { return first_; }
  bool lastOfColumn() const { return last_; }
  std::string_view value() const { return value_; }
  int64_t time() const { return time_; }
  // As ReadCells reads it: a string of any width is kBinary8.
  CellType type() const { return type_; }
  std::string_view payload() const { return payload_; }

 private:
  bool Fail() { return ok_ = false; }

  std::string_view rest_;
  std::string_view column_;
  std::string_view value_;
  std::string_view payload_;
  int64_t time_ = 0;
  CellType type_ = CellType::kBinary8;
  bool ok_ = true;
  bool first_ = false;
  bool last_ = true;
};

// Reads what WrittenCells reads where each column holds one string and nothing else, as the
// common write sends its cells, without its steps for any other kind: calls `take(column, time,
// payload)` for each column in turn, and stops at once where `take` returns false. False for bytes
// that do not read and for cells of any other kind, perhaps after some calls.
template <typename Take>
bool ReadOneStringEach(std::string_view bytes, Take&& take) {
  constexpr auto kOnlyMapMarker = static_cast<char>(static_cast<uint8_t>(CellType::kMap) | 0x80);
  if (bytes.empty() || bytes.front() != kOnlyMapMarker) return false;
  const char* at = bytes.data() + 1;
  const char* const end = bytes.data() + bytes.size();
  while (at != end) {
    // The name, then its one value: the header, last of its list, the time and the length.
    if (end - at < 2) return false;
    const size_t name = LoadLittleEndian<uint16_t>(at);
    at += 2;
    if (static_cast<size_t>(end - at) < name + 1 + sizeof(int64_t)) return false;
    const std::string_view column(at, name);
    at += name;
    const auto header = static_cast<uint8_t>(*at);
    const auto time = LoadLittleEndian<int64_t>(at + 1);
    at += 1 + sizeof(int64_t);
    const auto left = static_cast<size_t>(end - at);
    size_t size = 0;
    switch (header) {
      case static_cast<uint8_t>(CellType::kBinary8) | 0x80:
        if (left < 1) return false;
        size = static_cast<uint8_t>(*at);
        at += 1;
        break;
      case static_cast<uint8_t>(CellType::kBinary16) | 0x80:
        if (left < 2) return false;
        size = LoadLittleEndian<uint16_t>(at);
        at += 2;
        break;
      case static_cast<uint8_t>(CellType::kBinary32) | 0x80:
        if (left < 4) return false;
        size = LoadLittleEndian<uint32_t>(at);
        at += 4;
        break;
      default:
        return false;
    }
    if (static_cast<size_t>(end - at) < size) return false;
    if (!take(column, time, std::string_view(at, size))) return false;
    at += size;
  }
  return true;
}

}  // namespace vekt::fs::minicluster
