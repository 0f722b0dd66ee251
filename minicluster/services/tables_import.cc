// The table service's imports of bulk loads: a full load's segments and an incremental load's
// sorted buckets. A spill file is read and checked whole with the service's own reader, and then
// adopted: the tablet reads its rows from the file (model/spill_files.h), and its server no longer
// deletes it. A spill that only a copy of its rows could serve as the table asks has them stored.
//
// The files are read before the import's transaction, so that other writes need not wait for
// that: the import takes what was read if the file's records are still what they were.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include "minicluster/model/file_data.h"
#include "minicluster/model/inodes.h"
#include "minicluster/model/spill_files.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"

namespace vekt::fs::minicluster {
namespace {

// What an import must know of a spill's cells, which their bytes alone decide.
struct SpillCells {
  bool read = true;               // Every family's cells read as those of a put.
  std::vector<int32_t> families;  // That rows name, once each.
  bool onlyAdds = true;           // No deletes of any kind.
  bool ownTimes = true;           // Every cell carries its time.
};

SpillCells ReadSpillCells(const SpillFile& spill) {
  SpillCells read;
  FamilyCells cells;
  for (const SpillRow& row : spill.rows) {
    for (const auto& [id, bytes] : row.families) {
      if (std::ranges::find(read.families, id) == read.families.end()) read.families.push_back(id);
      if (!ReadCellsInto(bytes, kDefaultVersion, cells)) {
        read.read = false;
        return read;
      }
      read.onlyAdds = read.onlyAdds && std::ranges::none_of(cells.rowCells, &Cell::IsDelete);
      for (const Column& column : cells.columns) {
        for (const Cell& cell : column.cells) {
          read.onlyAdds = read.onlyAdds && !cell.IsDelete();
          read.ownTimes = read.ownTimes && cell.time != kDefaultVersion;
        }
      }
    }
  }
  return read;
}

// Whether every row of `older` is in `newer` with the same bytes, cells that all carry their own
// times: then `newer` replaces each of its versions, and a read of `older` adds nothing.
bool Covers(const OpenSpill& newer, const SpillCells& cells, const OpenSpill& older) {
  if (!cells.ownTimes || older.file.rows.empty() ||
      older.file.rows.front().key < newer.file.rows.front().key ||
      older.file.rows.back().key > newer.file.rows.back().key) {
    return false;
  }
  const std::vector<SpillRow>& rows = newer.file.rows;
  auto at = rows.begin();
  for (const SpillRow& row : older.file.rows) {
    at = std::lower_bound(
        at, rows.end(), row.key,
        [](const SpillRow& each, const std::string& key) { return each.key < key; });
    if (at == rows.end() || at->key != row.key || at->families != row.families) return false;
  }
  return true;
}

// A spill file read and checked, with the adopted spills that it covers.
struct CheckedSpill {
  std::shared_ptr<const OpenSpill> spill;
  SpillCells cells;
  std::vector<FidMsg> covers;
};

CheckedSpill Check(const Txn& txn, std::shared_ptr<const OpenSpill> spill,
                   const TabletRecord* tablet) {
  CheckedSpill checked{.spill = std::move(spill)};
  const SpillFile& file = checked.spill->file;
  if (file.rows.empty()) return checked;
  checked.cells = ReadSpillCells(file);
  if (!checked.cells.read || tablet == nullptr) return checked;
  for (const AdoptedSpill& older : tablet->spills()) {
    // Only a spill whose rows lie within this one's can be covered by it. The others are not
    // opened: a node keeps only so many spills read, and reading every spill of a large tablet
    // again for each import made a load's imports cost the square of its spills.
    if (older.firstkey() < file.rows.front().key || older.lastkey() > file.rows.back().key) {
      continue;
    }
    std::shared_ptr<const OpenSpill> open;
    try {
      open = OpenAdopted(txn, older);
    } catch (const Refusal&) {
      continue;  // Damaged: the tablet's reads say so, not this import.
    }
    if (Covers(*checked.spill, checked.cells, *open)) checked.covers.push_back(older.file());
  }
  return checked;
}

// A spill file as it was read and checked before the transaction, if it could be.
struct ReadBefore {
  std::string records;  // FileRecords
  CheckedSpill checked;
};

struct StagedImport {
  std::vector<std::optional<ReadBefore>> files;  // Of each spill named, in turn.
};

// Files of one request read at once, each on a thread of its own.
constexpr size_t kMostReaders = 4;

std::optional<ReadBefore> ReadBeforeImport(Store& store, const FidMsg& fid,
                                           const TabletRecord* tablet) {
  try {
    const Txn txn(store, Access::kRead);
    const Inode file = FileOf(txn, LoadInode(txn, fid));
    std::string records = FileRecords(txn, file);
    return ReadBefore{std::move(records),
                      Check(txn, std::make_shared<const OpenSpill>(txn, file), tablet)};
  } catch (const Refusal&) {
    return std::nullopt;  // The import reads it again, and says what is wrong with it.
  } catch (const Overtaken&) {
    return std::nullopt;
  }
}

// Each file in a view of its own: the import takes a reading only where the file's records are
// the same in its transaction, so the views need not agree.
StagedImport ReadFiles(Store& store, const FidMsg& tabletFid,
                       const std::vector<const FidMsg*>& fids) {
  StagedImport staged;
  staged.files.resize(fids.size());
  std::optional<TabletRecord> tablet;
  try {
    const Txn txn(store, Access::kRead);
    tablet = LoadTablet(txn, tabletFid);
  } catch (const Refusal&) {
  }
  std::atomic<size_t> next = 0;
  const auto readSome = [&] {
    for (size_t i = next++; i < fids.size(); i = next++) {
      staged.files[i] = ReadBeforeImport(store, *fids[i], tablet ? &*tablet : nullptr);
    }
  };
  {
    std::vector<std::future<void>> helpers;
    try {
      for (size_t i = 1; i < std::min(fids.size(), kMostReaders); ++i) {
        helpers.push_back(std::async(std::launch::async, readSome));
      }
    } catch (const std::system_error&) {
      // Fewer threads: those there are read the rest.
    }
    readSome();
    for (std::future<void>& helper : helpers) helper.get();
  }
  // The digests were taken beside the checks; the transaction that follows need not wait for them.
  for (const std::optional<ReadBefore>& read : staged.files) {
    if (read) (void)read->checked.spill->digest();
  }
  return staged;
}

StagedImport StageSegments(Store& store, const Invocation&, const ImportSegmentRequest& request) {
  std::vector<const FidMsg*> fids;
  for (const ImportSegment& segment : request.segments()) fids.push_back(&segment.smentry().fid());
  return ReadFiles(store, request.tablet(), fids);
}

StagedImport StageBucket(Store& store, const Invocation&, const ImportBucketRequest& request) {
  return ReadFiles(store, request.tablet(), {&request.bucketfid()});
}

struct SpillSent {
  const FidMsg& file;
  const std::string& startKey;
  const std::string& endKey;
  int64_t numLogicalBlocks;
  const SpillMapEntry* entry;  // A segment's, which must agree with the file's.
  std::optional<ReadBefore>& before;
};

// Whether the request may import into the table: a full load only into a table in bulk-load
// mode or a document table.
void RequireLoadMode(const TableRecord& table, bool full) {
  if (!full) return;
  TableAttr attr;
  attr.ParseFromString(table.attr());
  Require(attr.bulkload() || attr.json(), EOPNOTSUPP);
}

// Makes the spill part of the tablet, newest of its spills, and lets go of those it covers.
void Adopt(TabletRecord& tablet, const Inode& file, CheckedSpill checked, int64_t time) {
  AdoptedSpill adopted;
  *adopted.mutable_file() = file.fid();
  adopted.set_time(time);
  adopted.set_firstkey(checked.spill->file.rows.front().key);
  adopted.set_lastkey(checked.spill->file.rows.back().key);
  adopted.set_size(file.attr().size());
  adopted.set_rows(checked.spill->file.rows.size());
  adopted.set_digest(checked.spill->digest());
  adopted.set_held(adopted.rows());
  auto& spills = *tablet.mutable_spills();
  const auto covered = std::ranges::remove_if(spills, [&](const AdoptedSpill& older) {
    if (std::ranges::none_of(checked.covers,
                             [&](const FidMsg& fid) { return SameObject(fid, older.file()); })) {
      return false;
    }
    Forget(older);
    return true;
  });
  spills.erase(covered.begin(), covered.end());
  KeepOpen(adopted, std::move(checked.spill));
  *spills.Add() = std::move(adopted);
}

// The status of one spill, with the key where its upper part begins when it spans the tablet's
// end; a spill whose status is 0 is checked and its file adopted.
int ImportSpill(Call& call, TabletRecord& tablet, const TableRecord& table, const SpillSent& sent,
                int64_t time, std::string* splitKey) {
  if (!Holds(tablet, sent.startKey)) return ERANGE;
  Require(sent.startKey <= sent.endKey, EINVAL);
  if (!Holds(tablet, sent.endKey)) {
    *splitKey = tablet.endkey();
    return EBADFD;
  }
  if (sent.file.cid() != tablet.fid().cid()) return EBADFD;
  Inode file;
  try {
    file = FileOf(call.txn, LoadInode(call.txn, sent.file));
  } catch (const Refusal&) {
    return EBADFD;  // Gone, or deleted when its time ran out.
  }
  Require(ActsAsOwner(call.caller, file), EPERM);
  CheckedSpill checked;
  if (sent.before && sent.before->records == FileRecords(call.txn, file)) {
    checked = std::move(sent.before->checked);
  } else {
    checked = Check(call.txn, std::make_shared<const OpenSpill>(call.txn, file), &tablet);
  }
  const SpillFile& spill = checked.spill->file;
  Require(!spill.rows.empty(), EINVAL);
  Require(spill.rows.front().key == sent.startKey && spill.rows.back().key == sent.endKey, EINVAL);
  Require(sent.numLogicalBlocks == static_cast<int64_t>(file.attr().lblocks()), EINVAL);
  if (sent.entry != nullptr) {
    Require(sent.entry->smesize() == spill.smeSize &&
                sent.entry->keyidxoffset() == spill.entry.keyidxoffset() &&
                sent.entry->keyidxlength() == spill.entry.keyidxlength() &&
                sent.entry->ldbidxlength() == spill.entry.ldbidxlength() &&
                sent.entry->families_size() == spill.entry.families_size() &&
                SameObject(sent.entry->fid(), sent.file),
            EINVAL);
  }
  // Every row's cells read, as a put's would.
  for (const int32_t id : checked.cells.families) RequireFamily(table, id);
  Require(checked.cells.read, EINVAL);
  // A row read from the file must read as it would have been stored: a stream's rows keep their
  // put time, a family may limit its versions, and a delete takes versions away. Spills of any of
  // these have their rows stored instead.
  const bool adopt = checked.cells.onlyAdds && !IsStreamTable(table) &&
                     std::ranges::none_of(table.families(), [&](const auto& f) {
                       return MaxVersions(table, f.id()) > 0;
                     });
  if (adopt) {
    Adopt(tablet, file, std::move(checked), time);
  } else {
    SentRow stored;  // Each row's, in the buffers of the row before.
    const RowWriter writer(table, tablet);
    for (const SpillRow& row : spill.rows) {
      stored.key = row.key;
      stored.families.clear();
      for (const auto& [id, cells] : row.families) {
        std::optional<FamilyCells> read = ReadCells(cells, time);
        Require(read.has_value(), EINVAL);
        stored.families.emplace_back(id, std::move(*read));
      }
      writer.Store(call.txn, tablet, stored, time);
    }
  }
  file.clear_expires();
  Save(call.txn, file);
  return 0;
}

void ImportSegments(Call& call, const ImportSegmentRequest& request, ImportSegmentResponse& reply,
                    StagedImport& staged) {
  TabletRecord tablet = ServedTablet(call, request.tablet());
  const TableRecord table = LoadTable(call.txn, tablet.table());
  RequireLoadMode(table, true);
  Require(request.schemaversion() <= table.schemaversion(), EINVAL);
  int firsts = 0;
  for (const ImportSegment& segment : request.segments()) {
    // Absent, not false, on every segment but the load's first.
    Require(!segment.has_isfirstsegment() || segment.isfirstsegment(), EINVAL);
    firsts += segment.isfirstsegment() ? 1 : 0;
  }
  Require(firsts <= 1, EINVAL);
  const int64_t time = NextPutTime(call.txn, tablet);
  for (int i = 0; i < request.segments_size(); ++i) {
    const ImportSegment& segment = request.segments(i);
    std::string splitKey;
    const int status = ImportSpill(
        call, tablet, table,
        {segment.smentry().fid(), segment.startkey(), segment.endkey(), segment.numlogicalblocks(),
         &segment.smentry(), staged.files[static_cast<size_t>(i)]},
        time, &splitKey);
    ImportSegmentStatus& answer = *reply.add_segments();
    answer.set_status(status);
    if (status == EBADFD && !splitKey.empty()) answer.set_splitkey(splitKey);
  }
  Save(call.txn, tablet);
}

void ImportBucket(Call& call, const ImportBucketRequest& request, ImportBucketResponse& reply,
                  StagedImport& staged) {
  TabletRecord tablet = ServedTablet(call, request.tablet());
  const TableRecord table = LoadTable(call.txn, tablet.table());
  RequireLoadMode(table, false);
  Require(request.schemaversion() <= table.schemaversion(), EINVAL);
  const int64_t time = NextPutTime(call.txn, tablet);
  std::string splitKey;
  const int status = ImportSpill(call, tablet, table,
                                 {request.bucketfid(), request.startkey(), request.endkey(),
                                  request.numlogicalblocks(), nullptr, staged.files.front()},
                                 time, &splitKey);
  // A status the whole reply carries: nothing else of the request is stored then.
  Require(status == 0 || status == EBADFD, status);
  reply.set_status(status);
  if (!splitKey.empty()) reply.set_splitkey(splitKey);
  Save(call.txn, tablet);
}

}  // namespace

void AddTableImportProcedures(Program& program) {
  program.Add<ImportSegmentRequest, ImportSegmentResponse, StagedImport>(
      ImportSegmentProc, Access::kUpdate, StageSegments, ImportSegments);
  program.Add<ImportBucketRequest, ImportBucketResponse, StagedImport>(
      ImportBucketProc, Access::kUpdate, StageBucket, ImportBucket);
}

}  // namespace vekt::fs::minicluster
