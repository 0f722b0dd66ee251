// Tables and their tablets.
//
// A table is a range map in the namespace. Its rows are cut into tablets: contiguous ranges of row
// keys, each an object of its own in some container, whose server answers for its rows. A tablet
// holds the keys k with start <= k and, unless its end is empty, k < end, bytes compared unsigned.
// A split or a merge changes the table's tablet-map version; a merged tablet is gone (ESTALE),
// and a shrunk one refuses the keys that it lost (ERANGE).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minicluster/model/inodes.h"
#include "minicluster/model/rows.h"

namespace vekt::fs::minicluster {

struct RecordKey;

struct TableLayout {
  std::vector<TableFamily> families;   // Ids from 1 where they have none.
  std::vector<std::string> splitKeys;  // Ascending and not empty; one tablet more than keys.
  std::vector<uint32_t> containers;    // Where tablets go, in turn. Default: the volume's chunks.
  bool wireSecure = false;
};

// Made by the superuser, with the default attributes.
TableRecord CreateTable(Txn& txn, Inode& directory, std::string_view name,
                        const TableLayout& layout);
// Owned by `caller`, with what it asked for in `attrs` as far as it may.
TableRecord CreateTable(Txn& txn, const CredentialsMsg& caller, Inode& directory,
                        std::string_view name, const SetattrMsg& attrs, const TableLayout& layout);
// A table with one tablet, [ , firstEnd), and no name in any directory until one is attached.
TableRecord CreateOrphanTable(Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                              const SetattrMsg& attrs, std::string_view firstEnd);
// A tablet [start, end) after the one that ends at `start`, whose container must be `prevcid`;
// EINVAL otherwise.
TabletRecord CraftTablet(Txn& txn, const FidMsg& table, std::string_view start,
                         std::string_view end, uint32_t prevcid);

// Refuses with ESTALE what is gone, and with EINVAL what is no table.
TableRecord LoadTable(const Txn& txn, const FidMsg& table);
// The same without a copy: the record that the store keeps decoded.
std::shared_ptr<const TableRecord> SharedTable(const Txn& txn, const FidMsg& table);
void Save(Txn& txn, const TableRecord& table);

// Refuses with ESTALE a tablet that is gone.
TabletRecord LoadTablet(const Txn& txn, const FidMsg& tablet);
// The same without a copy, for a call that does not change it.
std::shared_ptr<const TabletRecord> SharedTablet(const Txn& txn, const FidMsg& tablet);
void Save(Txn& txn, const TabletRecord& tablet);
// The same, kept decoded for the calls after this one: for a tablet that every put saves. The
// record is shared with the store's cache, and must not change after.
void Save(Txn& txn, std::shared_ptr<const TabletRecord> tablet);
// A copy of `tablet` to change and then save as above: made in one allocation, its fields and
// their strings included, where a plain copy allocates for each of them.
std::shared_ptr<TabletRecord> CopyToKeep(const TabletRecord& tablet);

bool Holds(const TabletRecord& tablet, std::string_view key);

// The tablet that holds `key`, then those after it in key order: at most `count` in all.
std::vector<TabletRecord> TabletsFrom(const Txn& txn, const FidMsg& table, std::string_view key,
                                      size_t count);
size_t TabletCount(const Txn& txn, const FidMsg& table);

// Cuts the tablet at `key`, which must lie inside it after its start. The upper part, rows
// included, becomes a new tablet in `cid`, or in the table's next container if that is 0.
TabletRecord SplitTablet(Txn& txn, const FidMsg& tablet, std::string_view key, uint32_t cid);
// Joins the tablet that follows into this one; that tablet is gone afterwards.
void MergeWithNext(Txn& txn, const FidMsg& tablet);

// A row as the tablet holds it: its records, and the versions of the spills that it adopted.
std::optional<RowRecord> FindRow(const Txn& txn, const TabletRecord& tablet, std::string_view key);
std::optional<RowRecord> FindRow(const Txn& txn, const FidMsg& tablet, std::string_view key);
// The same into `row`, whose storage a loop over many rows uses again; false if there is none.
bool FindRow(const Txn& txn, const TabletRecord& tablet, std::string_view key, RowRecord& row);
// Replaces the row whole; a row without families is erased.
void SaveRow(Txn& txn, const FidMsg& tablet, const RowRecord& row);
// A row as a scan meets it, where the store keeps it: the views are valid while the visit lasts.
// Most rows are read in place, their versions as they lie; the row as a RowRecord is built only
// for a reader that asks for it.
class StoredRow {
 public:
  // Into the store's key of the row's first record where the key needed no unescaping.
  std::string_view key() const { return key_; }
  // The row's last put time, 0 if it keeps none.
  int64_t putTime() const { return built_ ? record_.puttime() : putTime_; }
  // Whether versions() is the whole row: no adopted spill adds to it, and each of its records is a
  // version whose column reads in place. Otherwise only record() shows it.
  bool inPlace() const { return inPlace_; }
  // By family, then column, then newest first, as the store keeps them; only when inPlace().
  std::span<const StoredVersion> versions() const { return versions_; }
  // The row as a RowRecord, built on the first call.
  const RowRecord& record() const;

 private:
  friend void ScanStoredRows(const Txn& txn, const TabletRecord& tablet, std::string_view from,
                             const std::function<bool(const StoredRow&)>& visit);
  friend bool FindStoredRow(const Txn& txn, const TabletRecord& tablet, std::string_view key,
                            StoredRow& row);
  // Starts the row `key`, whose records follow; the storage of the last row stays for reuse.
  // `lasting`: the key's bytes stay where they are while the scan lasts.
  void Start(std::string_view key, bool lasting);
  // A record of the row, its key after the tablet's prefix as `read` reads it.
  void Add(std::string_view record, std::string_view value, const RecordKey& read);
  // Builds record(); false if the row has no versions.
  bool Build() const;

  std::string_view key_;
  std::string ownKey_;  // The key, where its bytes do not last.
  int64_t putTime_ = 0;
  bool inPlace_ = true;
  std::vector<StoredVersion> versions_;
  std::vector<std::pair<std::string_view, std::string_view>> records_;  // Key, value.
  mutable RowRecord record_;
  mutable bool built_ = false;
  mutable int64_t moved_ = INT64_MIN;  // Up to which the records hold the spills' versions.
};

// The row `key` as a scan would meet it, into `row`, whose storage a caller may use again for the
// next row: its views are valid while the transaction lasts, and its key is `key` itself, which
// must last as long. False if the tablet holds no version of it.
bool FindStoredRow(const Txn& txn, const TabletRecord& tablet, std::string_view key,
                   StoredRow& row);

// In key order from `from`, until `visit` returns false.
void ScanStoredRows(const Txn& txn, const TabletRecord& tablet, std::string_view from,
                    const std::function<bool(const StoredRow&)>& visit);
void ScanRows(const Txn& txn, const TabletRecord& tablet, std::string_view from,
              const std::function<bool(const RowRecord&)>& visit);
void ScanRows(const Txn& txn, const FidMsg& tablet, std::string_view from,
              const std::function<bool(const RowRecord&)>& visit);

// Milliseconds on the cluster's clock, later than any time the tablet has given out before.
int64_t NextPutTime(const Txn& txn, TabletRecord& tablet);

// The log of a stream table's message writes, for the fetches of its quiet partitions to look at
// only those written since they last looked:
//   "W"                 -> the number of entries, 16 hex digits
//   "w" entry(64 bits)  -> the partition prefix of a message row stored, or nothing for a row
//                          that may be of any partition
void NoteMessageWritten(Txn& txn, const FidMsg& table, std::string_view prefix);
// The number of entries; `visit` is given the prefix of each from `from` on, in order.
uint64_t MessageWritesSince(const Txn& txn, const FidMsg& table, uint64_t from,
                            const std::function<void(std::string_view prefix)>& visit);

}  // namespace vekt::fs::minicluster
