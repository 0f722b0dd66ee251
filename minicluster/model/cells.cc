/*
 * Converts the cells of a row between their byte form and FamilyCells, and also steps through
 * written bytes in place. ReadCells and ReadCellsInto pull values through a Cursor, carrying one
 * base time from the row-level list on into the columns. Writing goes through MakeCellHead, which
 * picks the width of the length and puts out full times. WrittenCells accepts a narrower form,
 * with nothing but the map marker ahead of the columns and only strings and file references in
 * them, and takes the end of each value from ExtentOf.
 */
#include "minicluster/model/cells.h"

#include "base/byte_order.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint8_t kLastFlag = 0x80;
constexpr size_t kFileReferenceSize = 12;

// Reads from the front of the bytes; every read says whether the bytes held enough.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  size_t left() const { return rest_.size(); }

  // A read that fails moves nothing and leaves `number` as it was.
  template <typename Number>
  bool Take(Number& number) {
    if (rest_.size() < sizeof(Number)) return false;
    number = LoadLittleEndian<Number>(rest_.data());
    rest_.remove_prefix(sizeof(Number));
    return true;
  }

  bool Take(size_t count, std::string& bytes) {
    // Checked before the copy, so a length field larger than the remaining bytes causes no
    // allocation.
    if (rest_.size() < count) return false;
    bytes.assign(rest_.substr(0, count));
    rest_.remove_prefix(count);
    return true;
  }

 private:
  std::string_view rest_;
};

// TakeCell calls this before it acts on a type, so later switches there see only the listed ones.
bool IsValidType(uint8_t type) {
  switch (static_cast<CellType>(type)) {
    case CellType::kDeleteAll:
    case CellType::kMap:
    case CellType::kExternalFile:
    case CellType::kBinary8:
    case CellType::kBinary16:
    case CellType::kBinary32:
    case CellType::kDeleteExact:
    case CellType::kBaseTime:
      return true;
  }
  return false;
}

// A difference from the base, of the width that its code names, sign-extended.
template <typename Narrow>
bool TakeDifference(Cursor& cursor, int64_t base, int64_t& time) {
  Narrow difference;
  if (!cursor.Take(difference)) return false;
  // The difference is subtracted: with base 1000, 30 gives 970 and -5 gives 1005. Unsigned
  // arithmetic wraps where signed arithmetic would overflow, which is undefined.
  time = static_cast<int64_t>(static_cast<uint64_t>(base) -
                              static_cast<uint64_t>(int64_t{difference}));
  return true;
}

// The descriptor packs three codes of two bits: entry time in bits 5-4, cell time in bits 3-2,
// uniquifier in bits 1-0, and their fields follow in that order. For 0x15 all three codes are 1:
// the entry time is the base, the cell time a 16-bit difference and the uniquifier one byte, so 3
// bytes follow. With base 1000 and a difference of 10, the entry time is 1000 and the cell time
// 990.
bool TakeCompressedTime(Cursor& cursor, int64_t base, Cell& cell) {
  uint8_t descriptor;
  if (!cursor.Take(descriptor)) return false;
  bool ok = true;
  switch ((descriptor >> 4) & 3) {
    case 0:
      cell.entryTime = 0;
      break;
    case 1:
      cell.entryTime = base;
      break;
    case 2:
      ok = TakeDifference<int32_t>(cursor, base, cell.entryTime);
      break;
    default:
      ok = cursor.Take(cell.entryTime);
  }
  if (!ok) return false;
  switch ((descriptor >> 2) & 3) {
    case 0:
      // Relies on the entry time having been decoded above.
      cell.time = cell.entryTime;
      break;
    case 1:
      ok = TakeDifference<int16_t>(cursor, base, cell.time);
      break;
    case 2:
      ok = TakeDifference<int32_t>(cursor, base, cell.time);
      break;
    default:
      ok = cursor.Take(cell.time);
  }
  if (!ok) return false;
  switch (descriptor & 3) {
    case 0:
      cell.uniquifier = 0;
      return true;
    case 1: {
      uint8_t narrow;
      if (!cursor.Take(narrow)) return false;
      cell.uniquifier = narrow;
      return true;
    }
    case 2: {
      uint16_t narrow;
      if (!cursor.Take(narrow)) return false;
      cell.uniquifier = narrow;
      return true;
    }
    default:
      return cursor.Take(cell.uniquifier);
  }
}

template <typename Length>
bool TakeString(Cursor& cursor, std::string& payload) {
  Length length;
  return cursor.Take(length) && cursor.Take(length, payload);
}

// One value of a list, skipping base-time records, which also change `base`.
bool TakeCell(Cursor& cursor, int64_t& base, int64_t defaultTime, Cell& cell, bool& last) {
  // Each turn reads one header. Only a base-time record goes round again, and its last flag is not
  // looked at: the value after it decides whether the list ends.
  while (true) {
    uint8_t header;
    if (!cursor.Take(header)) return false;
    const uint8_t type = header & ~kLastFlag;
    if (!IsValidType(type)) return false;
    if (static_cast<CellType>(type) == CellType::kBaseTime) {
      int64_t newBase;
      // A base of 0 stands for uncompressed times, so a record may not set 0 or less.
      if (!cursor.Take(newBase) || newBase <= 0) return false;
      base = newBase;
      continue;
    }
    // Each field set afresh, the payload's storage kept for the next cell read into it.
    cell.type = static_cast<CellType>(type);
    cell.time = 0;
    cell.entryTime = 0;
    cell.uniquifier = 0;
    cell.payload.clear();
    last = (header & kLastFlag) != 0;
    // The marker carries neither time nor payload, so reading on would eat into the next value.
    if (cell.type == CellType::kMap) return true;
    if (base > 0) {
      if (!TakeCompressedTime(cursor, base, cell)) return false;
    } else if (!cursor.Take(cell.time)) {
      return false;
    }
    // Covers both full and compressed times, and deletes as well as strings. The entry time is not
    // replaced.
    if (cell.time == kDefaultVersion) cell.time = defaultTime;
    switch (cell.type) {
      case CellType::kExternalFile:
        return cursor.Take(kFileReferenceSize, cell.payload);
      case CellType::kBinary8:
        return TakeString<uint8_t>(cursor, cell.payload);
      case CellType::kBinary16:
        return TakeString<uint16_t>(cursor, cell.payload);
      case CellType::kBinary32:
        return TakeString<uint32_t>(cursor, cell.payload);
      // Deletes end after their time, with the payload left empty.
      default:
        return true;
    }
  }
}

// Strings are told apart by their bytes, not by the width that carried them.
void Normalize(Cell& cell) {
  if (cell.type == CellType::kBinary16 || cell.type == CellType::kBinary32) {
    cell.type = CellType::kBinary8;
  }
}

template <typename Number>
void Append(std::string& out, Number number) {
  char bytes[sizeof(Number)];
  StoreLittleEndian(bytes, number);
  out.append(bytes, sizeof(bytes));
}

// Does no bounds check: CellHead has exactly the 13 bytes of the longest head, 1 of header, 8 of
// time and 4 of length.
template <typename Number>
void Put(CellHead& head, Number number) {
  StoreLittleEndian(head.bytes + head.size, number);
  head.size += sizeof(Number);
}

void WriteCellHead(std::string& out, CellType type, int64_t time, size_t size, bool last) {
  const CellHead head = MakeCellHead(type, time, size, last);
  out.append(head.bytes, head.size);
}

void WriteCellHead(std::string& out, const Cell& cell, bool last) {
  WriteCellHead(out, cell.type, cell.time, cell.payload.size(), last);
}

void WriteCell(std::string& out, const Cell& cell, bool last) {
  WriteCellHead(out, cell, last);
  out += cell.payload;
}

}  // namespace

namespace {

// The next of a list's cells, made only if the list has not had that many before.
Cell& NextCell(std::vector<Cell>& cells, size_t& used) {
  if (used == cells.size()) cells.emplace_back();
  return cells[used++];
}

}  // namespace

std::optional<FamilyCells> ReadCells(std::string_view bytes, int64_t defaultTime) {
  FamilyCells row;
  if (!ReadCellsInto(bytes, defaultTime, row)) return std::nullopt;
  return row;
}

// The lists of `row` may still hold cells of an earlier row. The counters say how many entries
// this row has filled, and each list is cut to its counter once it has been read.
bool ReadCellsInto(std::string_view bytes, int64_t defaultTime, FamilyCells& row) {
  Cursor cursor(bytes);
  // Declared outside both loops, as a base set among the row-level values also holds for the
  // columns after them.
  int64_t base = 0;
  bool last = false;
  size_t rowCells = 0, columns = 0;
  // The row-level list, whatever its types, up to the value that ends it.
  do {
    Cell& cell = NextCell(row.rowCells, rowCells);
    if (!TakeCell(cursor, base, defaultTime, cell, last)) return false;
    Normalize(cell);
    // Gives the slot back, so the marker is not kept and the next value overwrites it. The last
    // flag ends the list, not the marker itself.
    if (cell.type == CellType::kMap) --rowCells;
  } while (!last);
  // After a row with 3 row-level values, one with a single value drops the 2 left over.
  row.rowCells.resize(rowCells);

  // No count of columns is stored: they go on until the bytes run out, and there may be none.
  while (cursor.left() > 0) {
    uint16_t length;
    if (columns == row.columns.size()) row.columns.emplace_back();
    Column& column = row.columns[columns++];
    if (!cursor.Take(length) || !cursor.Take(length, column.name)) return false;
    size_t cells = 0;
    // A column has at least one value, so a name with nothing after it fails the read.
    do {
      Cell& cell = NextCell(column.cells, cells);
      if (!TakeCell(cursor, base, defaultTime, cell, last)) return false;
      Normalize(cell);
    } while (!last);
    column.cells.resize(cells);
  }
  row.columns.resize(columns);
  return true;
}

// Adds up an upper bound first, so that the string is allocated once. Entry times and uniquifiers
// are not written, so a cell that had them reads back with zeros.
std::string WriteCells(const FamilyCells& cells) {
  // At most 14 bytes of header, time and length a value, and 2 of length a name.
  size_t size = 1;
  for (const Cell& cell : cells.rowCells) size += 14 + cell.payload.size();
  for (const Column& column : cells.columns) {
    size += 2 + column.name.size();
    for (const Cell& cell : column.cells) size += 14 + cell.payload.size();
  }
  std::string out;
  out.reserve(size);
  // No row-level value carries the last flag, because the map marker written after them ends the
  // list.
  for (const Cell& cell : cells.rowCells) WriteCell(out, cell, false);
  out += static_cast<char>(static_cast<uint8_t>(CellType::kMap) | kLastFlag);
  for (const Column& column : cells.columns) {
    // The length goes out in 16 bits, so a name may have at most 65535 bytes.
    Append(out, static_cast<uint16_t>(column.name.size()));
    out += column.name;
    for (size_t i = 0; i < column.cells.size(); ++i) {
      // Only the flag on the final value tells the reader that a new column name follows, so a
      // column needs at least one cell.
      WriteCell(out, column.cells[i], i + 1 == column.cells.size());
    }
  }
  return out;
}

void AppendCell(std::string& out, const Cell& cell, bool last) { WriteCell(out, cell, last); }

void AppendCellHead(std::string& out, const Cell& cell, bool last) {
  WriteCellHead(out, cell, last);
}

void AppendCellHead(std::string& out, CellType type, int64_t time, size_t size, bool last) {
  WriteCellHead(out, type, time, size, last);
}

CellHead MakeCellHead(CellType type, int64_t time, size_t size, bool last) {
  if (type == CellType::kBinary8 || type == CellType::kBinary16 || type == CellType::kBinary32) {
    // The size alone picks the width, whichever string type was passed: 255 bytes give kBinary8,
    // 256 give kBinary16 and 65536 give kBinary32. A payload of 300 bytes thus has a head of 1 + 8
    // + 2 = 11 bytes.
    type = size < 0x100     ? CellType::kBinary8
           : size < 0x10000 ? CellType::kBinary16
                            : CellType::kBinary32;
  }
  CellHead head;
  head.bytes[head.size++] = static_cast<char>(static_cast<uint8_t>(type) | (last ? kLastFlag : 0));
  Put(head, time);
  switch (type) {
    case CellType::kBinary8:
      Put(head, static_cast<uint8_t>(size));
      break;
    case CellType::kBinary16:
      Put(head, static_cast<uint16_t>(size));
      break;
    case CellType::kBinary32:
      Put(head, static_cast<uint32_t>(size));
      break;
    // Deletes have no payload and a file reference has a fixed size, so no length is written for
    // them.
    default:
      break;
  }
  return head;
}

// The bytes must begin with a map marker that is also the last of its list, which rules out
// row-level values. Empty input fails too, so ok() can be false before the first Next.
WrittenCells::WrittenCells(std::string_view bytes) : rest_(bytes) {
  constexpr char kOnlyMapMarker =
      static_cast<char>(static_cast<uint8_t>(CellType::kMap) | kLastFlag);
  if (rest_.empty() || rest_.front() != kOnlyMapMarker) {
    ok_ = false;
    return;
  }
  rest_.remove_prefix(1);
}

namespace {

// Where a value at the front of some bytes ends, and where its payload begins.
struct Extent {
  size_t size = 0;
  size_t payload = 0;
};

// A kBinary8 value with 5 bytes of payload has its payload at 1 + 8 + 1 = 10 and a size of 15.
// Deletes, map markers and base-time records give nothing.
std::optional<Extent> ExtentOf(std::string_view bytes) {
  Cursor cursor(bytes);
  uint8_t header;
  int64_t time;
  if (!cursor.Take(header) || !cursor.Take(time)) return std::nullopt;
  size_t payload = 0;
  switch (static_cast<CellType>(header & ~kLastFlag)) {
    case CellType::kExternalFile:
      payload = kFileReferenceSize;
      break;
    case CellType::kBinary8: {
      uint8_t length;
      if (!cursor.Take(length)) return std::nullopt;
      payload = length;
      break;
    }
    case CellType::kBinary16: {
      uint16_t length;
      if (!cursor.Take(length)) return std::nullopt;
      payload = length;
      break;
    }
    case CellType::kBinary32: {
      uint32_t length;
      if (!cursor.Take(length)) return std::nullopt;
      payload = length;
      break;
    }
    default:
      return std::nullopt;
  }
  if (cursor.left() < payload) return std::nullopt;
  // What the cursor has consumed so far is the head, so this is the offset of the payload.
  const size_t at = bytes.size() - cursor.left();
  return Extent{.size = at + payload, .payload = at};
}

}  // namespace

// Bytes after the first value are ignored, so a caller can step through a list by the returned
// size.
std::optional<size_t> ValueSize(std::string_view bytes) {
  const std::optional<Extent> extent = ExtentOf(bytes);
  return extent ? std::optional(extent->size) : std::nullopt;
}

bool WrittenCells::Next() {
  if (!ok_) return false;
  // The value after the last of a list opens a new column. `last_` starts out true, so the first
  // call reads a name.
  first_ = last_;
  if (first_) {
    // The bytes may end only here, between columns, where ok() stays true. If they end inside a
    // column, ExtentOf finds no value and the call fails.
    if (rest_.empty()) return false;
    Cursor cursor(rest_);
    uint16_t length;
    if (!cursor.Take(length) || cursor.left() < length) return Fail();
    column_ = rest_.substr(sizeof(length), length);
    rest_.remove_prefix(sizeof(length) + length);
  }
  const std::optional<Extent> extent = ExtentOf(rest_);
  if (!extent) return Fail();
  const auto header = static_cast<uint8_t>(rest_.front());
  last_ = (header & kLastFlag) != 0;
  type_ = static_cast<CellType>(header & ~kLastFlag);
  // ExtentOf has let through only file references and the three string widths, so whatever is not
  // a reference is a string.
  if (type_ != CellType::kExternalFile) type_ = CellType::kBinary8;
  // ExtentOf has checked that the time is there. Unlike in ReadCells, kDefaultVersion comes
  // through unchanged.
  time_ = LoadLittleEndian<int64_t>(rest_.data() + 1);
  // The column, value and payload are views into the bytes given to the constructor, which must
  // outlive them.
  value_ = rest_.substr(0, extent->size);
  payload_ = value_.substr(extent->payload);
  rest_.remove_prefix(extent->size);
  return true;
}

}  // namespace vekt::fs::minicluster
