// Rows as the store keeps them: one record for each version of a cell, so that a write touches
// what it writes and no more, however many versions the row has gathered. Only the rows that
// need their last put time have a head that keeps it: a stream's, whose scans and statistics read
// it, and those that a test saves with one.
//
//   tablet 'R' row 00 01                        -> the time of the newest adopted spill whose
//                                                  versions of the row are among its records
//   tablet 'R' row 00 01 00 00 00 00            -> the row's last put time
//   tablet 'R' row 00 01 family column 00 01 time
//                                               -> the version, as a reply carries it
//   tablet 'R' row 00 01 family column 00 01    -> the column's only version, the same
//   tablet 'R' row 00 01 family                 -> a family's bytes that read as no cells
//
// Times in values are 8 bytes little-endian. A row key and a column name end where 00 01 follows
// them, and a 00 byte inside them is written 00 ff, so that both sort as their bytes do,
// unsigned. Family ids (never 0) are big-endian, and a time in a key is written so that the
// newest version sorts first. A version's value is its header byte without the last-of-list
// bit, its time, its length and its payload, as WriteCells writes them: a read without a filter
// copies them out as they lie.
//
// A column whose family kept one version when it was put has its version under the column's key
// alone, its time only in the value, so that a newer put writes over it where it lies. What ends
// after the column's end marker is such a record; readers tell the two kinds apart by that, not
// by the schema. A column never has both: a put that keeps one version makes the column's timed
// records one such record, and a write of timed versions makes it a timed one first, so that a
// family's limit may change between the puts.
//
// A row of a tablet that adopted spill files (model/spill_files.h) reads as its records with the
// versions added that each spill newer than that first time holds, oldest spill first. A write
// of the row makes those versions records of their own first, so that it changes the row as it
// would have had the import stored them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minicluster/model/cells.h"
#include "minicluster/store/records.pb.h"
#include "minicluster/store/store.h"

namespace vekt::fs::minicluster {

// The keys of a tablet's rows and of each row.
std::string RowsKey(const FidMsg& tablet);
// The records of the row `key` in the tablet, whose rows begin with `rows` (RowsKey).
std::string RowKey(std::string_view rows, std::string_view key);
// Where the rows from `key` on begin, after the tablet's prefix.
std::string RowsFrom(std::string_view key);

// What a row's record key says after the tablet's prefix.
struct RecordKey {
  std::string_view escapedRow;  // With its end marker: the row's prefix after the tablet's.
  std::string_view row;         // The row's key: into the record's key, or into `unescapedRow`.
  std::string unescapedRow;
  bool moved = false;       // The record of the time up to which spills' versions are moved.
  int32_t family = 0;       // 0 for the row's head.
  bool whole = false;       // A family's bytes kept as they were given.
  std::string_view column;  // Into the key, or into `unescaped` when it had to be.
  std::string unescaped;
  bool only = false;  // The column's only version, whose time is in its value alone.
  int64_t time = 0;   // Of a version that is not `only`.
};
// False for bytes that are no record key of a row.
bool ReadRecordKey(std::string_view key, RecordKey& read);
std::string UnescapedRow(std::string_view escapedRow);

// The time up to which the row's records hold the versions of the tablet's adopted spills.
int64_t MovedTime(const Txn& txn, std::string_view rows, std::string_view key);

// Builds RowRecords, a family's cells laid out as WriteCells lays them out, from a row's records
// in the order that the store keeps them.
class RowAssembler {
 public:
  // Builds into `row`, whose storage the last row built there leaves for reuse.
  void Start(RowRecord& row, std::string_view key);
  // The record of a row key, the row's head or a version; EIO for one that does not read.
  void Add(std::string_view recordKey, std::string_view value);
  // Finishes the row's last column, and says whether the row has any versions.
  bool Finish();
  // The time up to which adopted spills' versions of the row are in its records.
  int64_t moved() const { return moved_; }

 private:
  void EndColumn();

  RowRecord* row_ = nullptr;
  int64_t moved_ = INT64_MIN;
  RecordKey read_;
  std::string* cells_ = nullptr;  // Of the family being built.
  int32_t family_ = 0;
  bool open_ = false;  // Whether `column_` has a version yet.
  std::string column_;
  size_t lastValue_ = 0;
};

// The records of one row in one update, changed as a client's writes ask.
class RowCells {
 public:
  struct Keeps {
    bool versions = true;  // Without it KeepNewest has nothing to trim: no family sets a limit.
    bool putTime = true;   // Whether the row has a head.
  };
  // The versions that the tablet's adopted spills hold of the row become records first. The
  // tablet counts the rows of each spill so moved, and lets go of a spill once all have been;
  // the caller saves it.
  RowCells(Txn& txn, TabletRecord& tablet, std::string_view key, Keeps keeps);
  // The same, given the tablet's RowsKey, for a writer of many rows that makes it once. The
  // prefix of the row's records is made in `storage`, which TakeStorage hands back for the next
  // row.
  RowCells(Txn& txn, TabletRecord& tablet, std::string_view rows, std::string_view key, Keeps keeps,
           std::string storage = {});
  std::string TakeStorage() && { return std::move(row_); }

  // Stores what a client wrote to a row, as a RowCells given the same families would, where the
  // writing is of the common kind: every column written gets one version and nothing else, into
  // families that each keep a limited number of versions (`keeps`, in the order of `families`),
  // in a tablet without adopted spills, for a row without a head. A version of a family that
  // keeps one is written over the column's only version where it lies, any other goes in with the
  // look that trims its column; the row's keys are made in `storage`. False, with nothing stored,
  // for a write of any other kind, which a RowCells takes.
  static bool PutTrimmed(Txn& txn, const TabletRecord& tablet, std::string_view rows,
                         std::string_view key,
                         std::span<const std::pair<int32_t, FamilyCells>> families,
                         std::span<const size_t> keeps, std::string& storage);

  // One column's version as a request carries it, read where it lies, for PutOnlyVersions.
  struct OnlyVersion {
    int32_t family = 0;
    std::string_view column;
    int64_t time = 0;  // The request's default time in place of kDefaultVersion.
    std::string_view payload;
  };
  // Reads one family's cells of a row where they lie, if they are of the kind that PutTrimmed
  // stores as only versions: no row-level values, one version of a string in each column, and
  // every version's key among the store's short keys. Appends them to `into`; false for cells of
  // any other kind and for bytes that do not read, which ReadCells takes as it takes any.
  static bool ReadOnlyVersions(std::string_view rows, std::string_view key, int32_t family,
                               std::string_view cells, int64_t defaultTime,
                               std::vector<OnlyVersion>& into);
  // Stores those versions of a row as PutTrimmed stores the same cells read by ReadCells into
  // families that keep one version each, in a tablet without adopted spills: each over its
  // column's only version where it lies, unless that is newer. EINVAL for a key longer than the
  // store's short keys, as PutInPlace refuses it; ReadOnlyVersions takes no such version.
  static void PutOnlyVersions(Txn& txn, std::string_view rows, std::string_view key,
                              std::span<const OnlyVersion> versions);

  // Erases every version of the row and its head, as a row saved whole replaces them.
  void Clear();
  // What a client wrote to one family: the deletes of the row's level, then in each column its
  // deletes and then its versions. The same as ApplyCells on the whole row. With `keep`, the
  // family's limit of versions, a column given one version is trimmed to its `keep` newest as the
  // version goes in, where KeepNewest would look for them again; with a `keep` of 1 it is stored as
  // the column's only version.
  void Apply(int32_t family, const FamilyCells& cells, size_t keep = 0);
  // Deletes the versions of every family at or before `time`.
  void DeleteAll(int64_t time);
  // Sets the newest version of a column, at `time`, or at the stored newest version's time where
  // that is later, in that version's place.
  void SetNewest(int32_t family, std::string_view column, int64_t time, std::string_view value);
  // Stores a version as WrittenCells reads it, its time in its bytes.
  void PutValue(int32_t family, std::string_view column, std::string_view value);
  // Stores a family's bytes as they are, for a test that puts bytes that are no cells.
  void PutWhole(int32_t family, std::string_view bytes);
  // Drops from the columns written to the family all but their `versions` newest versions.
  void KeepNewest(int32_t family, size_t versions);
  // The same for every column of the family, written or not, as a lower limit asks; false if the
  // row had nothing to drop.
  bool KeepNewestOfAll(int32_t family, size_t versions);
  // The newest version of a column, if it has one, valid until the next change.
  std::optional<std::string_view> NewestValue(int32_t family, std::string_view column) const;
  // Its payload alone; EIO if the version does not read.
  std::optional<std::string_view> NewestPayload(int32_t family, std::string_view column) const;
  // Records `putTime` as the row's last put, if it keeps one, or erases the row's head if it has
  // no versions left.
  void Finish(int64_t putTime);

 private:
  std::string ColumnKey(int32_t family, std::string_view column) const;
  void ColumnKey(int32_t family, std::string_view column, std::string& key) const;
  // Erases the versions under `prefix` that `doomed` chooses by their time.
  void EraseWhere(std::string_view prefix, const std::function<bool(int64_t)>& doomed);
  void Put(std::string_view columnKey, const Cell& cell);
  void MoveSpilled(TabletRecord& tablet, std::string_view key);

  Txn& txn_;
  std::string row_;  // The prefix of the row's records.
  Keeps keeps_;
  bool added_ = false;
  bool erased_ = false;
  std::vector<std::pair<int32_t, std::string>> written_;  // Columns given versions, for KeepNewest.
};

}  // namespace vekt::fs::minicluster
