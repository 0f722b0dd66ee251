#include "minicluster/model/tables.h"

#include <google/protobuf/arena.h>
#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "base/byte_order.h"
#include "minicluster/model/catalog.h"
#include "minicluster/model/row_cells.h"
#include "minicluster/model/spill_files.h"
#include "minicluster/model/tree.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

std::string TabletKey(const FidMsg& table, std::string_view start) {
  return KeyOf(table, Facet::kTablets, start);
}

uint32_t NextContainer(TableRecord& table) {
  const uint32_t cid =
      table.containers(static_cast<int>(table.nextcontainer()) % table.containers_size());
  table.set_nextcontainer(table.nextcontainer() + 1);
  return cid;
}

TabletRecord MakeTablet(Txn& txn, const TableRecord& table, uint32_t cid, std::string_view start,
                        std::string_view end) {
  Inode object = AllocateInode(txn, cid, FTTablet);
  *object.mutable_attr()->mutable_parent() = table.fid();
  Save(txn, object);
  TabletRecord tablet;
  *tablet.mutable_fid() = object.fid();
  *tablet.mutable_table() = table.fid();
  tablet.set_startkey(std::string(start));
  tablet.set_endkey(std::string(end));
  Save(txn, tablet);
  txn.Save(TabletKey(table.fid(), start), tablet.fid());
  return tablet;
}

// Moves the rows from `from` on; all of them if `from` is empty. Their records keep their keys
// after the tablet's prefix.
void MoveRows(Txn& txn, const FidMsg& source, const FidMsg& target, std::string_view from) {
  const std::string sourceRows = RowsKey(source), targetRows = RowsKey(target);
  std::vector<std::pair<std::string, std::string>> moved;
  txn.Scan(
      sourceRows,
      [&](std::string_view key, std::string_view value) {
        moved.emplace_back(key.substr(sourceRows.size()), value);
        return true;
      },
      sourceRows + RowsFrom(from));
  for (const auto& [key, value] : moved) {
    txn.Erase(sourceRows + key);
    txn.Put(targetRows + key, value);
  }
}

// Counts again, after a split or a merge, the rows of each adopted spill that the tablet holds
// and those whose versions are among its records, and lets go of the spills left with nothing
// to add.
void RecountSpills(const Txn& txn, TabletRecord& tablet) {
  if (tablet.spills().empty()) return;
  const std::string rows = RowsKey(tablet.fid());
  auto& spills = *tablet.mutable_spills();
  for (AdoptedSpill& spill : spills) {
    uint64_t held = 0, moved = 0;
    for (const SpillRow& row : OpenAdopted(txn, spill)->file.rows) {
      if (!Holds(tablet, row.key)) continue;
      ++held;
      moved += MovedTime(txn, rows, row.key) >= spill.time() ? 1 : 0;
    }
    spill.set_held(held);
    spill.set_moved(moved);
  }
  const auto done = std::ranges::remove_if(
      spills, [](const AdoptedSpill& spill) { return spill.moved() >= spill.held(); });
  spills.erase(done.begin(), done.end());
}

void ChangeMap(Txn& txn, const FidMsg& fid) {
  TableRecord table = LoadTable(txn, fid);
  table.set_tabletmapversion(table.tabletmapversion() + 1);
  Save(txn, table);
}

}  // namespace

TableRecord CreateOrphanTable(Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                              const SetattrMsg& attrs, std::string_view firstEnd) {
  Inode inode = AllocateInode(txn, directory.fid().cid(), FTKvstore);
  InitializeAttributes(inode, caller, directory, attrs);
  inode.mutable_attr()->set_subtype(FSTKvTable);
  Save(txn, inode);
  TableRecord table;
  *table.mutable_fid() = inode.fid();
  table.set_wiresecure(inode.attr().wiresecurityenabled());
  table.set_orphan(true);
  const VolumeRecord volume = VolumeOf(txn, inode.fid().cid());
  table.mutable_containers()->Assign(volume.containers().begin() + 1, volume.containers().end());
  if (table.containers().empty()) table.add_containers(inode.fid().cid());
  MakeTablet(txn, table, NextContainer(table), "", firstEnd);
  Save(txn, table);
  return table;
}

TabletRecord CraftTablet(Txn& txn, const FidMsg& fid, std::string_view start, std::string_view end,
                         uint32_t prevcid) {
  TableRecord table = LoadTable(txn, fid);
  Require(!start.empty() && (end.empty() || start < end), EINVAL);
  // The new tablet continues the last one made, where that one ends.
  const std::vector<TabletRecord> before = TabletsFrom(txn, fid, start, 1);
  Require(!before.empty() && before.front().startkey() != start &&
              before.front().endkey() == start && before.front().fid().cid() == prevcid,
          EINVAL);
  TabletRecord tablet = MakeTablet(txn, table, NextContainer(table), start, end);
  Save(txn, table);
  return tablet;
}

TableRecord CreateTable(Txn& txn, Inode& directory, std::string_view name,
                        const TableLayout& layout) {
  return CreateTable(txn, Superuser(), directory, name, {}, layout);
}

TableRecord CreateTable(Txn& txn, const CredentialsMsg& caller, Inode& directory,
                        std::string_view name, const SetattrMsg& attrs, const TableLayout& layout) {
  for (size_t i = 0; i < layout.splitKeys.size(); ++i) {
    Require(!layout.splitKeys[i].empty(), EINVAL);
    Require(i == 0 || layout.splitKeys[i - 1] < layout.splitKeys[i], EINVAL);
  }
  // A table shows itself as a key-value store of the table kind.
  Inode inode = MakeEntry(txn, caller, directory, name, FTKvstore, attrs);
  inode.mutable_attr()->set_subtype(FSTKvTable);
  Save(txn, inode);
  TableRecord table;
  *table.mutable_fid() = inode.fid();
  table.set_wiresecure(layout.wireSecure || inode.attr().wiresecurityenabled());
  int32_t id = 0;
  for (TableFamily family : layout.families) {
    if (!family.has_id()) family.set_id(id + 1);
    id = family.id();
    *table.add_families() = family;
  }
  if (!layout.containers.empty()) {
    table.mutable_containers()->Assign(layout.containers.begin(), layout.containers.end());
  } else {
    const VolumeRecord volume = VolumeOf(txn, inode.fid().cid());
    table.mutable_containers()->Assign(volume.containers().begin() + 1, volume.containers().end());
    if (table.containers().empty()) table.add_containers(inode.fid().cid());
  }
  std::string start;
  for (size_t i = 0; i <= layout.splitKeys.size(); ++i) {
    const std::string end = i < layout.splitKeys.size() ? layout.splitKeys[i] : "";
    MakeTablet(txn, table, NextContainer(table), start, end);
    start = end;
  }
  Save(txn, table);
  return table;
}

TableRecord LoadTable(const Txn& txn, const FidMsg& fid) { return *SharedTable(txn, fid); }

std::shared_ptr<const TableRecord> SharedTable(const Txn& txn, const FidMsg& fid) {
  const auto inode = SharedInode(txn, fid);
  auto table = txn.Shared<TableRecord>(KeyOf(inode->fid(), Facet::kTable));
  Require(table != nullptr, EINVAL);
  return table;
}

void Save(Txn& txn, const TableRecord& table) {
  txn.Save(KeyOf(table.fid(), Facet::kTable), table);
}

TabletRecord LoadTablet(const Txn& txn, const FidMsg& fid) { return *SharedTablet(txn, fid); }

std::shared_ptr<const TabletRecord> SharedTablet(const Txn& txn, const FidMsg& fid) {
  const auto inode = SharedInode(txn, fid);
  Require(inode->attr().type() == FTTablet, EINVAL);
  auto tablet = txn.Shared<TabletRecord>(KeyOf(inode->fid(), Facet::kTablet));
  Require(tablet != nullptr, ESTALE);
  return tablet;
}

void Save(Txn& txn, const TabletRecord& tablet) {
  txn.Save(KeyOf(tablet.fid(), Facet::kTablet), tablet);
}

void Save(Txn& txn, std::shared_ptr<const TabletRecord> tablet) {
  std::string key = KeyOf(tablet->fid(), Facet::kTablet);
  txn.SaveAndKeep(std::move(key), std::move(tablet));
}

std::shared_ptr<TabletRecord> CopyToKeep(const TabletRecord& tablet) {
  // The copy lies on an arena whose first block is part of the same allocation, small enough for
  // the allocator's per-thread cache of freed blocks: a tablet's fids and bounds take some 350
  // bytes of it, and one with many spills or refusals overflows into blocks of the arena's own.
  struct Block {
    Block() : arena(Options(initial)) {}
    static google::protobuf::ArenaOptions Options(char* initial) {
      google::protobuf::ArenaOptions options;
      options.initial_block = initial;
      options.initial_block_size = sizeof(Block::initial);
      return options;
    }
    alignas(std::max_align_t) char initial[640];
    google::protobuf::Arena arena;  // After `initial`, which it uses until it ends.
  };
  auto block = std::make_shared<Block>();
  TabletRecord* const copy = google::protobuf::Arena::CreateMessage<TabletRecord>(&block->arena);
  *copy = tablet;
  return {std::move(block), copy};
}

bool Holds(const TabletRecord& tablet, std::string_view key) {
  return tablet.startkey() <= key && (tablet.endkey().empty() || key < tablet.endkey());
}

std::vector<TabletRecord> TabletsFrom(const Txn& txn, const FidMsg& table, std::string_view key,
                                      size_t count) {
  // The holder is the last tablet that starts at or before the key.
  const std::string prefix = KeyOf(table, Facet::kTablets);
  std::vector<FidMsg> fids;
  const auto take = [&](std::string_view, std::string_view value) {
    fids.push_back(Txn::Parse<FidMsg>(value));
    return fids.size() < count;
  };
  // Sought from the key, as a lookup of a table of many tablets (each made by a creation with
  // split keys, one after another) would otherwise walk them all. The store looks back only
  // over short keys: a table with a start past them is walked from its first tablet.
  bool sought = false;
  if (const std::string from = TabletKey(table, key); from.size() <= Txn::kLongestShortKey) {
    try {
      txn.ScanFromFloor(prefix, take, from);
      sought = true;
    } catch (const Refusal&) {
      fids.clear();
    }
  }
  if (!sought) {
    std::string first;
    txn.Scan(prefix, [&](std::string_view stored, std::string_view) {
      const std::string_view start = stored.substr(prefix.size());
      if (start > key) return false;
      first = start;
      return true;
    });
    txn.Scan(prefix, take, TabletKey(table, first));
  }
  std::vector<TabletRecord> tablets;
  tablets.reserve(fids.size());
  for (const FidMsg& fid : fids) tablets.push_back(LoadTablet(txn, fid));
  return tablets;
}

size_t TabletCount(const Txn& txn, const FidMsg& table) {
  size_t count = 0;
  txn.Scan(KeyOf(table, Facet::kTablets), [&](std::string_view, std::string_view) {
    ++count;
    return true;
  });
  return count;
}

TabletRecord SplitTablet(Txn& txn, const FidMsg& fid, std::string_view key, uint32_t cid) {
  TabletRecord lower = LoadTablet(txn, fid);
  Require(key > lower.startkey() && Holds(lower, key), EINVAL);
  TableRecord table = LoadTable(txn, lower.table());
  if (cid == 0) cid = NextContainer(table);
  Save(txn, table);
  TabletRecord upper = MakeTablet(txn, table, cid, key, lower.endkey());
  upper.set_lastputtime(lower.lastputtime());
  // Each part keeps the partitions that start inside it.
  google::protobuf::RepeatedPtrField<std::string> lowerKeys;
  for (const std::string& start : lower.splitkeys()) {
    if (start < key) {
      *lowerKeys.Add() = start;
    } else if (start > key) {
      upper.add_splitkeys(start);
    }
  }
  *lower.mutable_splitkeys() = std::move(lowerKeys);
  lower.set_endkey(std::string(key));
  MoveRows(txn, lower.fid(), upper.fid(), key);
  // A spill that spans the cut is read by both parts, each for its own rows.
  *upper.mutable_spills() = lower.spills();
  RecountSpills(txn, upper);
  Save(txn, upper);
  RecountSpills(txn, lower);
  Save(txn, lower);
  ChangeMap(txn, lower.table());
  return upper;
}

void MergeWithNext(Txn& txn, const FidMsg& fid) {
  TabletRecord lower = LoadTablet(txn, fid);
  Require(!lower.endkey().empty(), EINVAL);
  const auto upperFid = txn.Load<FidMsg>(TabletKey(lower.table(), lower.endkey()), EINVAL);
  const TabletRecord upper = LoadTablet(txn, upperFid);
  MoveRows(txn, upper.fid(), lower.fid(), "");
  txn.Erase(TabletKey(lower.table(), upper.startkey()));
  lower.set_endkey(upper.endkey());
  lower.set_lastputtime(std::max(lower.lastputtime(), upper.lastputtime()));
  // The spills of both, once each, oldest first; of one time, the lower part's first, as each
  // part's keep their order.
  for (const AdoptedSpill& spill : upper.spills()) {
    if (std::ranges::none_of(lower.spills(), [&](const AdoptedSpill& kept) {
          return SameObject(kept.file(), spill.file());
        })) {
      *lower.add_spills() = spill;
    }
  }
  std::ranges::stable_sort(*lower.mutable_spills(), {}, &AdoptedSpill::time);
  RecountSpills(txn, lower);
  Save(txn, lower);
  DestroyInode(txn, upper.fid());
  txn.Erase(KeyOf(upper.fid(), Facet::kTablet));
  ChangeMap(txn, lower.table());
}

std::optional<RowRecord> FindRow(const Txn& txn, const FidMsg& tablet, std::string_view key) {
  return FindRow(txn, LoadTablet(txn, tablet), key);
}

std::optional<RowRecord> FindRow(const Txn& txn, const TabletRecord& tablet, std::string_view key) {
  RowRecord row;
  if (!FindRow(txn, tablet, key, row)) return std::nullopt;
  return row;
}

bool FindRow(const Txn& txn, const TabletRecord& tablet, std::string_view key, RowRecord& row) {
  const std::string rows = RowsKey(tablet.fid());
  RowAssembler assembler;
  assembler.Start(row, key);
  txn.Scan(RowKey(rows, key), [&](std::string_view stored, std::string_view value) {
    assembler.Add(stored.substr(rows.size()), value);
    return true;
  });
  const bool found = assembler.Finish();
  // A spill that a split cut holds rows of the other part too.
  if (tablet.spills().empty() || !Holds(tablet, key)) return found;
  TabletSpills spills(txn, tablet);
  spills.ForEach(key, assembler.moved(), [&](const SpillRow& spill, const AdoptedSpill& adopted) {
    AddSpillRow(row, spill, adopted.time());
  });
  return !row.families().empty();
}

bool FindStoredRow(const Txn& txn, const TabletRecord& tablet, std::string_view key,
                   StoredRow& row) {
  const std::string rows = RowsKey(tablet.fid());
  row.Start(key, /*lasting=*/true);
  RecordKey read;
  txn.Scan(RowKey(rows, key), [&](std::string_view stored, std::string_view value) {
    const std::string_view record = stored.substr(rows.size());
    Require(ReadRecordKey(record, read), EIO);
    row.Add(record, value, read);
    return true;
  });
  // A spill that a split cut holds rows of the other part too.
  if (tablet.spills().empty() || !Holds(tablet, key)) {
    return row.inPlace_ ? !row.versions_.empty() : row.Build();
  }
  row.Build();
  row.inPlace_ = false;
  TabletSpills spills(txn, tablet);
  spills.ForEach(key, row.moved_, [&](const SpillRow& spill, const AdoptedSpill& adopted) {
    AddSpillRow(row.record_, spill, adopted.time());
  });
  return !row.record_.families().empty();
}

void SaveRow(Txn& txn, const FidMsg& fid, const RowRecord& row) {
  TabletRecord tablet = LoadTablet(txn, fid);
  RowCells cells(txn, tablet, row.key(), {.putTime = row.puttime() != 0});
  cells.Clear();
  for (const StoredFamily& family : row.families()) {
    Require(family.id() != 0, EINVAL);
    WrittenCells check(family.cells());
    while (check.Next()) {
    }
    if (!check.ok()) {
      cells.PutWhole(family.id(), family.cells());
      continue;
    }
    WrittenCells written(family.cells());
    while (written.Next()) cells.PutValue(family.id(), written.column(), written.value());
  }
  cells.Finish(row.puttime());
  Save(txn, tablet);
}

const RowRecord& StoredRow::record() const {
  if (!built_) Build();
  return record_;
}

void StoredRow::Start(std::string_view key, bool lasting) {
  if (lasting) {
    key_ = key;
  } else {
    ownKey_.assign(key);
    key_ = ownKey_;
  }
  putTime_ = 0;
  inPlace_ = true;
  versions_.clear();
  records_.clear();
  built_ = false;
  moved_ = INT64_MIN;
}

void StoredRow::Add(std::string_view record, std::string_view value, const RecordKey& read) {
  records_.emplace_back(record, value);
  if (!inPlace_) return;
  if (read.moved || read.family == 0) {
    // Checked as the row is built from its records.
    if (read.family == 0 && !read.moved && value.size() == sizeof(int64_t)) {
      putTime_ = LoadLittleEndian<int64_t>(value.data());
    }
    inPlace_ = value.size() == sizeof(int64_t);
    return;
  }
  // A column that had to be unescaped lies in `read`, which the next record overwrites.
  const bool columnInKey = read.column.data() >= record.data() &&
                           read.column.data() + read.column.size() <= record.data() + record.size();
  inPlace_ = !read.whole && columnInKey && !value.empty();
  versions_.push_back({.family = read.family, .column = read.column, .value = value});
}

bool StoredRow::Build() const {
  RowAssembler assembler;
  assembler.Start(record_, key_);
  for (const auto& [key, value] : records_) assembler.Add(key, value);
  built_ = true;
  moved_ = assembler.moved();
  return assembler.Finish();
}

void ScanRows(const Txn& txn, const FidMsg& tablet, std::string_view from,
              const std::function<bool(const RowRecord&)>& visit) {
  ScanRows(txn, LoadTablet(txn, tablet), from, visit);
}

void ScanRows(const Txn& txn, const TabletRecord& tablet, std::string_view from,
              const std::function<bool(const RowRecord&)>& visit) {
  ScanStoredRows(txn, tablet, from, [&](const StoredRow& row) { return visit(row.record()); });
}

void ScanStoredRows(const Txn& txn, const TabletRecord& tablet, std::string_view from,
                    const std::function<bool(const StoredRow&)>& visit) {
  const std::string rows = RowsKey(tablet.fid());
  // One for every row, whose buffers each row reuses.
  StoredRow row;
  // The escaped key of the row being read, in the store's key of its first record: the store's
  // keys stay where they are while a scan lasts.
  std::string_view current;
  bool reading = false, stopped = false;
  RecordKey read;
  // The rows of adopted spills are merged in, those that no record holds each on its own.
  TabletSpills spills(txn, tablet);
  if (!spills.empty()) spills.Seek(from);
  StoredRow spilled;
  spilled.inPlace_ = false;
  spilled.built_ = true;
  const auto addSpilled = [&](RowRecord& into, std::string_view key, int64_t moved) {
    spills.Take(key, moved,
                [&](const SpillRow& spill, int64_t time) { AddSpillRow(into, spill, time); });
  };
  // Visits the rows of spills alone that sort before `before` (all of them if null).
  const auto spilledBefore = [&](const std::string_view* before) {
    for (const std::string* next; (next = spills.Next()) && (!before || *next < *before);) {
      spilled.ownKey_ = *next;
      spilled.key_ = spilled.ownKey_;
      spilled.record_.Clear();
      spilled.record_.set_key(*next);
      addSpilled(spilled.record_, *next, INT64_MIN);
      if (!spilled.record_.families().empty() && !visit(spilled)) return false;
    }
    return true;
  };
  // Visits the row that has records, with the spills' versions that it lacks.
  const auto finish = [&] {
    bool any;
    if (!spills.empty()) {
      row.Build();
      row.inPlace_ = false;
      const std::string_view key = row.key();
      if (!spilledBefore(&key)) return false;
      addSpilled(row.record_, row.key(), row.moved_);
      any = !row.record_.families().empty();
    } else {
      any = row.inPlace_ ? !row.versions_.empty() : row.Build();
    }
    return !any || visit(row);
  };
  txn.Scan(
      rows,
      [&](std::string_view key, std::string_view value) {
        const std::string_view record = key.substr(rows.size());
        Require(ReadRecordKey(record, read), EIO);
        if (!reading || read.escapedRow != current) {
          if (reading && !finish()) {
            stopped = true;
            return false;
          }
          current = read.escapedRow;
          row.Start(read.row, read.row.data() != read.unescapedRow.data());
          reading = true;
        }
        row.Add(record, value, read);
        return true;
      },
      rows + RowsFrom(from));
  if (reading && !stopped) stopped = !finish();
  if (!stopped && !spills.empty()) spilledBefore(nullptr);
}

int64_t NextPutTime(const Txn& txn, TabletRecord& tablet) {
  const FileTimeMsg now = Now(txn);
  const int64_t millis = int64_t{now.sec()} * 1000 + now.husec() / 10;
  tablet.set_lastputtime(std::max(millis, tablet.lastputtime() + 1));
  return tablet.lastputtime();
}

namespace {

std::string MessageWritesKey(const FidMsg& table) {
  return KeyOf(table, Facet::kStream, std::string("W"));
}

std::string MessageWriteKey(const FidMsg& table, uint64_t entry) {
  return KeyOf(table, Facet::kStream, std::string("w"), entry);
}

uint64_t MessageWrites(const Txn& txn, const FidMsg& table) {
  const auto stored = txn.Get(MessageWritesKey(table));
  return stored ? std::stoull(std::string(*stored), nullptr, 16) : 0;
}

}  // namespace

void NoteMessageWritten(Txn& txn, const FidMsg& table, std::string_view prefix) {
  const uint64_t entry = MessageWrites(txn, table);
  txn.Put(MessageWriteKey(table, entry), prefix);
  char count[17];
  std::snprintf(count, sizeof(count), "%016llx", static_cast<unsigned long long>(entry + 1));
  txn.Put(MessageWritesKey(table), count);
}

uint64_t MessageWritesSince(const Txn& txn, const FidMsg& table, uint64_t from,
                            const std::function<void(std::string_view prefix)>& visit) {
  const uint64_t entries = MessageWrites(txn, table);
  if (from >= entries) return entries;
  txn.Scan(
      KeyOf(table, Facet::kStream, std::string("w")),
      [&](std::string_view, std::string_view prefix) {
        visit(prefix);
        return true;
      },
      MessageWriteKey(table, from));
  return entries;
}

}  // namespace vekt::fs::minicluster
