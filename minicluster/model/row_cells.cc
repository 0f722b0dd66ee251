#include "minicluster/model/row_cells.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "minicluster/model/spill_files.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr char kLastOfList = static_cast<char>(0x80);
constexpr char kMapMarker = static_cast<char>(static_cast<uint8_t>(CellType::kMap) | 0x80);
constexpr size_t kTimeSize = sizeof(uint64_t);
constexpr uint64_t kSignBit = uint64_t{1} << 63;

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (;;) {
    const void* const zero = std::memchr(bytes.data(), '\0', bytes.size());
    if (zero == nullptr) {
      out += bytes;
      return;
    }
    const auto length = static_cast<size_t>(static_cast<const char*>(zero) - bytes.data());
    out.append(bytes.data(), length + 1);
    out += '\xff';
    bytes.remove_prefix(length + 1);
  }
}

void AppendEnd(std::string& out) { out.append("\0\1", 2); }

// A store key made in a caller's fixed bytes, escaped as AppendEscaped escapes; each append says
// whether it fitted, and one that did not leaves the key as it was.
class ShortKeyWriter {
 public:
  explicit ShortKeyWriter(std::span<char> bytes) : bytes_(bytes) {}

  bool Append(std::string_view piece) {
    if (piece.size() > bytes_.size() - size_) return false;
    std::memcpy(bytes_.data() + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
  }
  bool AppendEscaped(std::string_view piece) {
    const size_t start = size_;
    const char* from = piece.data();
    const char* const end = from + piece.size();
    // A word at a time while it holds no 00 byte and fits, as most of most keys do; then byte by
    // byte, each 00 followed by ff.
    while (end - from >= 8 && bytes_.size() - size_ >= 8) {
      const auto word = LoadLittleEndian<uint64_t>(from);
      if (((word - 0x0101010101010101) & ~word & 0x8080808080808080) != 0) break;
      StoreLittleEndian(bytes_.data() + size_, word);
      size_ += 8;
      from += 8;
    }
    for (; from != end; ++from) {
      const size_t need = *from == '\0' ? 2 : 1;
      if (bytes_.size() - size_ < need) {
        size_ = start;
        return false;
      }
      bytes_[size_++] = *from;
      if (need == 2) bytes_[size_++] = '\xff';
    }
    return true;
  }
  void Truncate(size_t size) { size_ = std::min(size, size_); }
  size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  std::span<char> bytes_;
  size_t size_ = 0;
};

void AppendFamily(std::string& out, int32_t family) {
  char bytes[sizeof(uint32_t)];
  StoreBigEndian(bytes, static_cast<uint32_t>(family));
  out.append(bytes, sizeof(bytes));
}

// Newest first: the larger the time, the smaller the bytes.
void AppendTime(std::string& out, int64_t time) {
  char bytes[kTimeSize];
  StoreBigEndian(bytes, ~(static_cast<uint64_t>(time) ^ kSignBit));
  out.append(bytes, sizeof(bytes));
}

// Whether each key of a version of `column`, in the row `key` of the tablet whose RowsKey is
// `rows`, is among the store's short keys, with its time or without: an escaped byte takes two at
// most.
bool AmongShortKeys(std::string_view rows, std::string_view key, std::string_view column) {
  return rows.size() + 2 * key.size() + 2 + sizeof(uint32_t) + 2 * column.size() + 2 + kTimeSize <=
         Txn::kLongestShortKey;
}

int64_t TimeOf(std::string_view key) {
  const auto stored = LoadBigEndian<uint64_t>(key.data() + key.size() - kTimeSize);
  return static_cast<int64_t>(~stored ^ kSignBit);
}

// A version's time where its value holds it, after the header byte.
int64_t ValueTime(std::string_view value) {
  Require(value.size() > kTimeSize, EIO);
  return LoadLittleEndian<int64_t>(value.data() + 1);
}

// Whether the version's record `key`, whose column's escaped name begins at `column`, is its
// column's only version: whether the key ends with the name's end marker, not with a time.
bool IsOnly(std::string_view key, size_t column) {
  std::string_view rest = key.substr(column);
  for (;;) {
    // The end marker is the first 00 byte that no ff follows.
    const void* const zero = std::memchr(rest.data(), '\0', rest.size());
    Require(zero != nullptr, EIO);
    const auto at = static_cast<size_t>(static_cast<const char*>(zero) - rest.data());
    Require(at + 1 < rest.size(), EIO);
    if (rest[at + 1] == '\1') return at + 2 == rest.size();
    rest.remove_prefix(at + 2);
  }
}

int64_t VersionTime(std::string_view key, size_t column, std::string_view value) {
  return IsOnly(key, column) ? ValueTime(value) : TimeOf(key);
}

// Makes a column's only version, if it has one, a timed record, before timed ones join it.
void ToTimed(Txn& txn, std::string_view columnKey) {
  const std::optional<std::string_view> only = txn.Get(columnKey);
  if (!only) return;
  thread_local std::string key, value;
  value.assign(*only);
  key.assign(columnKey);
  AppendTime(key, ValueTime(value));
  txn.Erase(columnKey);
  txn.Put(key, value);
}

// Puts a timed version of a column with the look that trims the column to its `keep` newest,
// the column's only version made a timed one first if it has one.
void PutTimed(Txn& txn, std::string_view columnKey, std::string_view key, std::string_view head,
              std::string_view payload, size_t keep) {
  if (txn.PutKeepingFirstUnlessHeld(columnKey, key, head, payload, keep)) return;
  ToTimed(txn, columnKey);
  (void)txn.PutKeepingFirst(columnKey, key, head, payload, keep);
}

// Stores the version of a column whose family keeps one, as its only version, unless the column
// holds a newer one: over the stored one where it lies. A column that holds timed versions, put
// when its family kept more, is left with one record, of the newest of them and this one.
void PutOnly(Txn& txn, std::string_view columnKey, std::string_view head, int64_t time,
             std::string_view payload) {
  const Txn::Placed placed =
      txn.PutInPlace(columnKey, head, payload,
                     [time](std::string_view stored) { return ValueTime(stored) > time; });
  if (placed != Txn::Placed::kLonger) return;
  thread_local std::string newest;
  int64_t newestTime = INT64_MIN;
  txn.Scan(columnKey, [&](std::string_view, std::string_view value) {
    newest.assign(value);
    newestTime = ValueTime(value);
    return false;
  });
  txn.EraseAll(columnKey);
  if (newestTime > time) {
    txn.Put(columnKey, newest);
  } else {
    txn.Put(columnKey, head, payload);
  }
}

// Takes escaped bytes and their end marker off the front of `rest`, and returns them unescaped:
// a view into `rest` where they hold no 00 byte, else in `unescaped`. Nothing if they do not end.
std::optional<std::string_view> TakeEscaped(std::string_view& rest, std::string& unescaped) {
  const char* const start = rest.data();
  const char* const end = start + rest.size();
  const char* zero = static_cast<const char*>(std::memchr(start, '\0', rest.size()));
  if (zero == nullptr || zero + 1 == end) return std::nullopt;
  if (zero[1] == '\1') {
    rest.remove_prefix(static_cast<size_t>(zero - start) + 2);
    return std::string_view(start, static_cast<size_t>(zero - start));
  }
  unescaped.assign(start, zero);
  for (const char* at = zero;;) {
    // `at` is a 00 byte that does not end the bytes: 00 ff.
    if (at[1] != '\xff') return std::nullopt;
    unescaped += '\0';
    const char* const next = at + 2;
    zero = static_cast<const char*>(std::memchr(next, '\0', static_cast<size_t>(end - next)));
    if (zero == nullptr || zero + 1 == end) return std::nullopt;
    unescaped.append(next, zero);
    if (zero[1] == '\1') {
      rest.remove_prefix(static_cast<size_t>(zero - start) + 2);
      return std::string_view(unescaped);
    }
    at = zero;
  }
}

}  // namespace

std::string RowsKey(const FidMsg& tablet) { return KeyOf(tablet, Facet::kRow); }

namespace {

void RowKeyInto(std::string_view rows, std::string_view key, std::string& out) {
  out.reserve(rows.size() + key.size() + 2);
  out.assign(rows);
  AppendEscaped(out, key);
  AppendEnd(out);
}

}  // namespace

std::string RowKey(std::string_view rows, std::string_view key) {
  std::string out;
  RowKeyInto(rows, key, out);
  return out;
}

std::string RowsFrom(std::string_view key) {
  // A row's escaped bytes without their end sort before those of the row and of every later one.
  std::string out;
  AppendEscaped(out, key);
  return out;
}

bool ReadRecordKey(std::string_view key, RecordKey& read) {
  // What a record of one kind does not say is cleared here, once, for a reader that reads key
  // after key into the same place: a head's record leaves no column or time of the version before.
  read.moved = false;
  read.family = 0;
  read.whole = false;
  read.column = {};
  read.only = false;
  read.time = 0;
  std::string_view rest = key;
  const std::optional<std::string_view> row = TakeEscaped(rest, read.unescapedRow);
  if (!row) return false;
  read.row = *row;
  read.escapedRow = key.substr(0, key.size() - rest.size());
  read.moved = rest.empty();
  if (read.moved) return true;
  if (rest.size() < sizeof(uint32_t)) return false;
  read.family = static_cast<int32_t>(LoadBigEndian<uint32_t>(rest.data()));
  rest.remove_prefix(sizeof(uint32_t));
  read.whole = read.family != 0 && rest.empty();
  if (read.family == 0 || read.whole) return rest.empty();
  const std::optional<std::string_view> column = TakeEscaped(rest, read.unescaped);
  if (!column || (!rest.empty() && rest.size() != kTimeSize)) return false;
  read.column = *column;
  read.only = rest.empty();
  read.time = read.only ? 0 : TimeOf(rest);
  return true;
}

std::string UnescapedRow(std::string_view escapedRow) {
  std::string_view rest = escapedRow;
  std::string unescaped;
  const std::optional<std::string_view> row = TakeEscaped(rest, unescaped);
  return row ? std::string(*row) : std::string();
}

void RowAssembler::Start(RowRecord& row, std::string_view key) {
  row_ = &row;
  row.Clear();
  row.set_key(std::string(key));
  cells_ = nullptr;
  family_ = 0;
  open_ = false;
  moved_ = INT64_MIN;
}

void RowAssembler::EndColumn() {
  if (open_) (*cells_)[lastValue_] = static_cast<char>((*cells_)[lastValue_] | kLastOfList);
  open_ = false;
}

void RowAssembler::Add(std::string_view recordKey, std::string_view value) {
  Require(ReadRecordKey(recordKey, read_), EIO);
  if (read_.moved) {
    Require(value.size() == sizeof(int64_t), EIO);
    moved_ = LoadLittleEndian<int64_t>(value.data());
    return;
  }
  if (read_.family == 0) {
    Require(value.size() == sizeof(int64_t), EIO);
    row_->set_puttime(LoadLittleEndian<int64_t>(value.data()));
    return;
  }
  if (read_.whole) {
    EndColumn();
    StoredFamily& family = *row_->add_families();
    family.set_id(read_.family);
    family.set_cells(std::string(value));
    cells_ = nullptr;
    return;
  }
  Require(!value.empty(), EIO);
  if (cells_ == nullptr || read_.family != family_) {
    EndColumn();
    StoredFamily& family = *row_->add_families();
    family.set_id(read_.family);
    family_ = read_.family;
    cells_ = family.mutable_cells();
    cells_->assign(1, kMapMarker);
  } else if (read_.column != column_) {
    EndColumn();
  }
  if (!open_) {
    const auto length = static_cast<uint16_t>(read_.column.size());
    *cells_ += static_cast<char>(length & 0xff);
    *cells_ += static_cast<char>(length >> 8);
    *cells_ += read_.column;
    column_ = read_.column;
    open_ = true;
  }
  lastValue_ = cells_->size();
  *cells_ += value;
}

bool RowAssembler::Finish() {
  EndColumn();
  return !row_->families().empty();
}

namespace {

int64_t MovedTimeAt(const Txn& txn, std::string_view row) {
  const auto stored = txn.Get(row);
  if (!stored) return INT64_MIN;
  Require(stored->size() == sizeof(int64_t), EIO);
  return LoadLittleEndian<int64_t>(stored->data());
}

}  // namespace

int64_t MovedTime(const Txn& txn, std::string_view rows, std::string_view key) {
  return MovedTimeAt(txn, RowKey(rows, key));
}

RowCells::RowCells(Txn& txn, TabletRecord& tablet, std::string_view key, Keeps keeps)
    : RowCells(txn, tablet, RowsKey(tablet.fid()), key, keeps) {}

RowCells::RowCells(Txn& txn, TabletRecord& tablet, std::string_view rows, std::string_view key,
                   Keeps keeps, std::string storage)
    : txn_(txn), row_(std::move(storage)), keeps_(keeps) {
  RowKeyInto(rows, key, row_);
  if (!tablet.spills().empty()) MoveSpilled(tablet, key);
}

void RowCells::MoveSpilled(TabletRecord& tablet, std::string_view key) {
  std::vector<int> moved;  // The spills whose row of the key becomes records, by their place.
  {
    TabletSpills spills(txn_, tablet);
    // Most rows of such a tablet are in no spill, which shows without a look at the store.
    bool spilled = false;
    spills.ForEach(key, INT64_MIN, [&](const SpillRow&, const AdoptedSpill&) { spilled = true; });
    if (!spilled) return;
    const int64_t movedTime = MovedTimeAt(txn_, row_);
    const int64_t newest = spills.newest();
    if (movedTime >= newest) return;
    FamilyCells cells;
    spills.ForEach(key, movedTime, [&](const SpillRow& row, const AdoptedSpill& adopted) {
      for (const auto& [id, bytes] : row.families) {
        Require(ReadCellsInto(bytes, adopted.time(), cells), EIO);
        Apply(id, cells);
      }
      for (int i = 0; i < tablet.spills_size(); ++i) {
        if (&tablet.spills(i) == &adopted) moved.push_back(i);
      }
    });
    if (moved.empty()) return;
    char time[sizeof(int64_t)];
    StoreLittleEndian(time, newest);
    txn_.Put(row_, std::string_view(time, sizeof(time)));
  }
  auto& adopted = *tablet.mutable_spills();
  for (const int at : moved) adopted[at].set_moved(adopted[at].moved() + 1);
  // A spill whose every row is among records has nothing left to add to a read.
  const auto done = std::ranges::remove_if(adopted, [](const AdoptedSpill& spill) {
    if (spill.moved() < spill.held()) return false;
    Forget(spill);
    return true;
  });
  adopted.erase(done.begin(), done.end());
}

bool RowCells::PutTrimmed(Txn& txn, const TabletRecord& tablet, std::string_view rows,
                          std::string_view key,
                          std::span<const std::pair<int32_t, FamilyCells>> families,
                          std::span<const size_t> keeps, std::string& storage) {
  if (!tablet.spills().empty() || families.empty() || keeps.size() != families.size()) {
    return false;
  }
  for (size_t i = 0; i < families.size(); ++i) {
    const FamilyCells& cells = families[i].second;
    if (keeps[i] == 0 || !cells.rowCells.empty()) return false;
    for (const Column& column : cells.columns) {
      if (column.cells.size() != 1 || column.cells.front().IsDelete() ||
          column.cells.front().type == CellType::kMap || !AmongShortKeys(rows, key, column.name)) {
        return false;
      }
    }
  }
  RowKeyInto(rows, key, storage);
  const size_t row = storage.size();
  thread_local std::string head;
  for (size_t i = 0; i < families.size(); ++i) {
    for (const Column& column : families[i].second.columns) {
      const Cell& cell = column.cells.front();
      storage.resize(row);
      AppendFamily(storage, families[i].first);
      AppendEscaped(storage, column.name);
      AppendEnd(storage);
      const size_t columnKey = storage.size();
      head.clear();
      AppendCellHead(head, cell, false);
      if (keeps[i] == 1) {
        PutOnly(txn, storage, head, cell.time, cell.payload);
        continue;
      }
      AppendTime(storage, cell.time);
      PutTimed(txn, std::string_view(storage).substr(0, columnKey), storage, head, cell.payload,
               keeps[i]);
    }
  }
  return true;
}

bool RowCells::ReadOnlyVersions(std::string_view rows, std::string_view key, int32_t family,
                                std::string_view cells, int64_t defaultTime,
                                std::vector<OnlyVersion>& into) {
  return ReadOneStringEach(cells,
                           [&](std::string_view column, int64_t time, std::string_view payload) {
                             if (!AmongShortKeys(rows, key, column)) return false;
                             into.push_back({.family = family,
                                             .column = column,
                                             .time = time == kDefaultVersion ? defaultTime : time,
                                             .payload = payload});
                             return true;
                           });
}

void RowCells::PutOnlyVersions(Txn& txn, std::string_view rows, std::string_view key,
                               std::span<const OnlyVersion> versions) {
  // The keys are short (ReadOnlyVersions), so they are made on the stack: the row's part once,
  // then each column's after it.
  std::array<char, Txn::kLongestShortKey> bytes;
  ShortKeyWriter columnKey(bytes);
  Require(columnKey.Append(rows) && columnKey.AppendEscaped(key) && columnKey.Append({"\0\1", 2}),
          EINVAL);
  const size_t row = columnKey.size();
  for (const OnlyVersion& version : versions) {
    char family[sizeof(uint32_t)];
    StoreBigEndian(family, static_cast<uint32_t>(version.family));
    columnKey.Truncate(row);
    Require(columnKey.Append({family, sizeof(family)}) && columnKey.AppendEscaped(version.column) &&
                columnKey.Append({"\0\1", 2}),
            EINVAL);
    const CellHead head =
        MakeCellHead(CellType::kBinary8, version.time, version.payload.size(), false);
    PutOnly(txn, columnKey.view(), head.view(), version.time, version.payload);
  }
}

void RowCells::Clear() {
  // All but the first record, which says what of the spills the row has taken.
  std::string head = row_;
  AppendFamily(head, 0);
  txn_.EraseAll(row_, head);
  erased_ = true;
}

std::string RowCells::ColumnKey(int32_t family, std::string_view column) const {
  std::string key;
  ColumnKey(family, column, key);
  return key;
}

void RowCells::ColumnKey(int32_t family, std::string_view column, std::string& key) const {
  key.reserve(row_.size() + sizeof(uint32_t) + column.size() + 2 + kTimeSize);
  key.assign(row_);
  AppendFamily(key, family);
  AppendEscaped(key, column);
  AppendEnd(key);
}

void RowCells::EraseWhere(std::string_view prefix, const std::function<bool(int64_t)>& doomed) {
  const size_t head = row_.size() + sizeof(uint32_t);
  // Kept for the thread's next row, storage and all: a limited family trims each row it writes.
  thread_local std::vector<std::string> keys;
  size_t count = 0;
  txn_.Scan(prefix, [&](std::string_view key, std::string_view value) {
    if (key.size() <= head || !doomed(VersionTime(key, head, value))) return true;
    if (count == keys.size()) {
      keys.emplace_back(key);
    } else {
      keys[count].assign(key);
    }
    ++count;
    return true;
  });
  for (size_t i = 0; i < count; ++i) txn_.Erase(keys[i]);
  erased_ = erased_ || count != 0;
}

void RowCells::Put(std::string_view columnKey, const Cell& cell) {
  // A put of many rows makes these for each of their versions: their storage stays for the next.
  thread_local std::string key, value;
  key.assign(columnKey);
  AppendTime(key, cell.time);
  value.clear();
  AppendCell(value, cell, false);
  txn_.Put(key, value);
  added_ = true;
}

void RowCells::Apply(int32_t family, const FamilyCells& cells, size_t keep) {
  for (const Cell& cell : cells.rowCells) {
    if (!cell.IsDelete()) continue;
    std::string prefix = row_;
    AppendFamily(prefix, family);
    if (cell.type == CellType::kDeleteAll) {
      EraseWhere(prefix, [&](int64_t time) { return time <= cell.time; });
    } else {
      EraseWhere(prefix, [&](int64_t time) { return time == cell.time; });
    }
  }
  thread_local std::string key;
  for (const Column& column : cells.columns) {
    ColumnKey(family, column.name, key);
    for (const Cell& cell : column.cells) {
      if (cell.type == CellType::kDeleteAll) {
        EraseWhere(key, [&](int64_t time) { return time <= cell.time; });
      } else if (cell.type == CellType::kDeleteExact) {
        std::string version = key;
        AppendTime(version, cell.time);
        bool erased = txn_.Erase(version);
        if (!erased) {
          const std::optional<std::string_view> only = txn_.Get(key);
          erased = only && ValueTime(*only) == cell.time && txn_.Erase(key);
        }
        erased_ = erased || erased_;
      }
    }
    const Cell* only = nullptr;
    size_t puts = 0;
    for (const Cell& cell : column.cells) {
      if (cell.IsDelete() || cell.type == CellType::kMap) continue;
      only = &cell;
      ++puts;
    }
    if (puts == 0) continue;
    // A trimmed column keeps its newest versions, so this leaves the row holding something.
    if (puts == 1 && keep > 0 && keeps_.versions &&
        key.size() + kTimeSize <= Txn::kLongestShortKey) {
      // The version's value goes to the store as its head and the payload where the request holds
      // it.
      thread_local std::string head;
      head.clear();
      AppendCellHead(head, *only, false);
      if (keep == 1) {
        PutOnly(txn_, key, head, only->time, only->payload);
        added_ = true;
        continue;
      }
      // Its key is the column's with its time, made in place and cut back after.
      const size_t columnKey = key.size();
      AppendTime(key, only->time);
      PutTimed(txn_, std::string_view(key).substr(0, columnKey), key, head, only->payload, keep);
      key.resize(columnKey);
      added_ = true;
      continue;
    }
    ToTimed(txn_, key);
    for (const Cell& cell : column.cells) {
      if (cell.IsDelete() || cell.type == CellType::kMap) continue;
      Put(key, cell);
    }
    if (keeps_.versions) written_.emplace_back(family, column.name);
  }
}

void RowCells::DeleteAll(int64_t time) {
  EraseWhere(row_, [&](int64_t stored) { return stored <= time; });
}

void RowCells::SetNewest(int32_t family, std::string_view column, int64_t time,
                         std::string_view value) {
  const std::string key = ColumnKey(family, column);
  // A version stored at a later time, which a client may give its puts, would stay the newest and
  // hide this one (or a family of one version would trim this one away): this one takes that time
  // and the stored one's place.
  if (const std::optional<std::string_view> newest = NewestValue(family, column)) {
    time = std::max(time, ValueTime(*newest));
  }
  ToTimed(txn_, key);
  Put(key, {.type = CellType::kBinary8, .time = time, .payload = std::string(value)});
  if (keeps_.versions) written_.emplace_back(family, column);
}

void RowCells::PutValue(int32_t family, std::string_view column, std::string_view value) {
  Require(value.size() > kTimeSize, EIO);
  std::string key = ColumnKey(family, column);
  ToTimed(txn_, key);
  AppendTime(key, LoadLittleEndian<int64_t>(value.data() + 1));
  const char header = static_cast<char>(value.front() & ~kLastOfList);
  txn_.Put(key, std::string_view(&header, 1), value.substr(1));
  added_ = true;
}

void RowCells::PutWhole(int32_t family, std::string_view bytes) {
  std::string key = row_;
  AppendFamily(key, family);
  txn_.Put(key, bytes);
  added_ = true;
}

void RowCells::KeepNewest(int32_t family, size_t versions) {
  std::ranges::sort(written_);
  written_.erase(std::unique(written_.begin(), written_.end()), written_.end());
  // A trimmed column keeps its newest versions, so the row is not left empty: Finish need not look
  // whether it still holds anything.
  const bool erased = erased_;
  thread_local std::string key;
  for (const auto& [id, column] : written_) {
    if (id != family) continue;
    size_t seen = 0;
    ColumnKey(id, column, key);
    // A column's versions are its key and a time: with a short enough key each older one is
    // erased where the look for it found it, not looked for again.
    if (key.size() + kTimeSize <= Txn::kLongestShortKey) {
      (void)txn_.EraseChosen(key, [&](std::string_view) { return ++seen > versions; });
    } else {
      EraseWhere(key, [&](int64_t) { return ++seen > versions; });
    }
  }
  erased_ = erased;
}

bool RowCells::KeepNewestOfAll(int32_t family, size_t versions) {
  std::string prefix = row_;
  AppendFamily(prefix, family);
  const size_t column = prefix.size();
  // A column's records lie together, newest first: its escaped name, then a time unless it is the
  // column's only version.
  thread_local std::vector<std::string> keys;
  keys.clear();
  std::string last;
  size_t seen = 0;
  txn_.Scan(prefix, [&](std::string_view key, std::string_view) {
    if (key.size() == column) return true;  // A family's bytes, kept whole.
    const std::string_view name = IsOnly(key, column)
                                      ? key.substr(column)
                                      : key.substr(column, key.size() - column - kTimeSize);
    if (name != last) {
      last.assign(name);
      seen = 0;
    }
    if (++seen > versions) keys.emplace_back(key);
    return true;
  });
  for (const std::string& key : keys) txn_.Erase(key);
  erased_ = erased_ || !keys.empty();
  return !keys.empty();
}

std::optional<std::string_view> RowCells::NewestValue(int32_t family,
                                                      std::string_view column) const {
  std::optional<std::string_view> newest;
  txn_.Scan(ColumnKey(family, column), [&](std::string_view, std::string_view value) {
    newest = value;
    return false;
  });
  return newest;
}

std::optional<std::string_view> RowCells::NewestPayload(int32_t family,
                                                        std::string_view column) const {
  const std::optional<std::string_view> value = NewestValue(family, column);
  if (!value) return std::nullopt;
  // Read as the one version of a column of its own.
  std::string cells(1, kMapMarker);
  cells.append("\0\0", 2);
  cells += *value;
  cells[3] = static_cast<char>(cells[3] | kLastOfList);
  WrittenCells read(cells);
  Require(read.Next(), EIO);
  const auto offset = static_cast<size_t>(read.payload().data() - cells.data()) - 3;
  return value->substr(offset, read.payload().size());
}

void RowCells::Finish(int64_t putTime) {
  // A row without a head may have been given one before: only a delete can leave it alone.
  if (!keeps_.putTime && !erased_) return;
  bool exists = added_ && !erased_;
  if (!exists) {
    std::string firstFamily = row_;
    AppendFamily(firstFamily, 1);
    txn_.Scan(
        row_,
        [&](std::string_view, std::string_view) {
          exists = true;
          return false;
        },
        firstFamily);
  }
  thread_local std::string head;
  head.assign(row_);
  AppendFamily(head, 0);
  if (!exists) {
    txn_.Erase(head);
    return;
  }
  if (!keeps_.putTime) return;
  char time[sizeof(int64_t)];
  StoreLittleEndian(time, putTime);
  txn_.Put(head, std::string_view(time, sizeof(time)));
}

}  // namespace vekt::fs::minicluster
