// One spill of a bulk load: the rows of one tablet (of one partition of it, in an incremental
// load) gathered in memory in key order, the tablet they are bound for, the time range of each
// family, and the spill file they are written into. It is also the table schema that its rows and
// its file writer consult.
//
// One thread at a time: built by the loader's caller under the loader's lock, then handed to one
// worker, which writes it, imports it and destroys it. Destruction closes a file still open.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/intrusive_list.h"
#include "base/string_ref.h"
#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "format/spill/family_info.h"
#include "format/spill/spill.h"

namespace vekt::fs {

class BulkLoader;
class ImportBucketRequest;
class ImportSegment;
class SpillWriter;
class TabletEntry;
struct BulkLoadRow;

// Adjacent bytes of a spill file on their way to one write, in the buffers that hold them.
struct SpillRun {
  std::vector<iovec> pieces;
  uint64_t length = 0;
};

class BulkLoadSpill final : public TableSchemaBase {
 public:
  // An empty spill for `tablet`, whose first row is `firstKey`. In an incremental load the
  // tablet must carry its partition keys; BulkLoader::MakeSpill checks that.
  BulkLoadSpill(BulkLoader& loader, const TabletEntry& tablet, StringRef firstKey);
  BulkLoadSpill(const BulkLoadSpill&) = delete;
  BulkLoadSpill& operator=(const BulkLoadSpill&) = delete;
  ~BulkLoadSpill() override;

  // Adds a row that the loader has checked: in key order, families known and each once, the i-th
  // at positions[i] among the table's families. The spill's own refusal (a family past its size
  // limit) leaves the row out.
  [[nodiscard]] int AppendRow(const BulkLoadRow& row, const uint32_t* positions);
  // Whether `key` lies below the spill's exclusive bound; without a bound every key does.
  bool IsKeyInSpill(StringRef key) const { return maxKey_.empty() || key.lt(maxKey_); }
  // Bytes of keys and family values added.
  size_t Size() const { return spill_->Size(); }

  // TableSchemaBase. The schema returned lives until the next FindFamily of this spill; a family
  // that the table's cached schema lacks gets the default one.
  const SpillFamilySchema* FindFamily(int32_t famId) const override;
  bool ClientCompression() const override { return false; }

  const Fid& GetTabletFid() const { return tabletFid_; }
  const Fid& GetSpillFid() const { return spillFid_; }
  Spill& GetSpill() { return *spill_; }
  const Spill& GetSpill() const { return *spill_; }
  StringRef FirstKey() const { return spill_->FirstKey(); }
  StringRef LastKey() const { return spill_->LastKey(); }
  bool IsFirstSpill() const { return isFirstSpill_; }
  void SetIsFirstSpill(bool first) { isFirstSpill_ = first; }
  FamilyInfoBuilder& GetFamilyInfoBuilder() { return familyInfoBuilder_; }
  // Widens each family's time range by that of the same family in `other`.
  void UpdateTimeRangeInfo(FamilyInfoBuilder& other);
  uint32_t totalNumLogicalBlocks() const { return totalNumLogicalBlocks_; }

  // The spill file. Each write creates a new file in the container of the spill's tablet; the
  // file before it is left to its server, which deletes it unless it was imported.
  [[nodiscard]] int WriteToFile();
  [[nodiscard]] int ReWriteToFile() { return WriteToFile(); }
  // Sends the file's buffers, waits for them and closes it. 0 when no file is open.
  [[nodiscard]] int FlushFile();

  // After ESTALE: 0 and the spill bound to the tablet that the server now gives for its first
  // row when that is another; ESTALE when it is still the same.
  [[nodiscard]] int CheckStale();
  // Binds the spill to the tablet that holds its first row, asking the server when the cache
  // gives the same tablet again.
  [[nodiscard]] int RefreshTablet();
  // How often the server has called the spill's tablet stale.
  int CountStale() { return ++stalePasses_; }
  // How often in a row the tablet that the map still gives the spill has refused its range or its
  // file. Binding the spill to another tablet starts the count again.
  int CountRefusal() { return ++refusals_; }
  // How many passes this spill, with the spills it was cut from, has been refused, found stale or
  // cut without dividing its rows, by whichever tablets: a map that keeps moving its rows between
  // tablets that refuse them starts no count in a row, and this one ends it.
  int CountRefusedPass() { return ++refusedPasses_; }
  // A half of `source` carries on its count.
  void InheritRefusedPasses(const BulkLoadSpill& source) { refusedPasses_ = source.refusedPasses_; }

  // What an import request says of the spill.
  void AddSpillImportInfo(ImportSegment* segment) const;
  void AddBucketImportInfo(ImportBucketRequest* request) const;

  ListLink<BulkLoadSpill> listLink;

 private:
  // Writes the run gathered in `run` at `start` and empties it; adds the 8 KiB blocks it covers
  // to `blocks`.
  int WriteRun(uint64_t start, SpillRun& run, bool canCompress, uint8_t compressorType,
               bool markCompressFailed, uint32_t* blocks);
  void BindTablet(const Fid& tablet);

  BulkLoader& loader_;
  std::unique_ptr<Spill> spill_;
  Fid tabletFid_;
  Fid spillFid_;
  FidMsg spillFidMsg_;  // The writer refers to it.
  InodeRef spillInode_;
  bool isFirstSpill_ = false;
  int stalePasses_ = 0;
  int refusals_ = 0;
  int refusedPasses_ = 0;
  std::string maxAllowedKey_;  // Empty: no bound.
  StringRef maxKey_;           // maxAllowedKey_'s bytes, judged against every row.
  mutable SpillFamilySchema schemaFamily_;
  std::unique_ptr<SpillWriter> spillWriter_;  // More than 512 KiB; made by the first write.
  uint32_t totalNumLogicalBlocks_ = 0;
  FamilyInfoBuilder familyInfoBuilder_;
};

}  // namespace vekt::fs
