#include "table/bulk/bulk_load_spill.h"

#include <cerrno>

#include "base/check.h"
#include "file/writeback/file_sync.h"
#include "format/spill/spill_writer.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "table/bulk/bulk_loader.h"
#include "table/request/put_row.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

BulkLoadSpill::BulkLoadSpill(BulkLoader& loader, const TabletEntry& tablet, StringRef firstKey)
    : loader_(loader), tabletFid_(tablet.fid()) {
  const std::vector<int32_t>& ids = loader.schemaFamilyIds();
  spill_ = std::make_unique<Spill>(ids.data(), static_cast<int32_t>(ids.size()), this, true,
                                   nullptr, loader.table().isJson());
  // The caller's thread only places the rows; the worker that writes the spill indexes them.
  spill_->DeferKeyIndex();
  // The bound is the end of the opening key's partition in an incremental load, since each
  // partition of a tablet takes buckets of its own.
  maxAllowedKey_ =
      loader.isIncrBulkLoad() ? std::string(tablet.getPartnMax(firstKey)) : tablet.endKey();
  maxKey_ = StringRef(maxAllowedKey_.data(), maxAllowedKey_.size());
  if (VEKT_TRACE_ON(BulkLoadClient, Debug)) {
    VEKT_TRACE(BulkLoadClient, Debug,
               "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
               Printable(maxAllowedKey_), Printable(firstKey), VEKT_FID(tabletFid_));
  }
  familyInfoBuilder_.InitWithFamilyIds(ids, true, false);
}

BulkLoadSpill::~BulkLoadSpill() {
  if (spillInode_) (void)loader_.client().sync.Close(std::move(spillInode_), true);
  familyInfoBuilder_.Release();
}

int BulkLoadSpill::AppendRow(const BulkLoadRow& row, const uint32_t* positions) {
  // The spill reads each value where the row holds it, and the family table lists the table's
  // families in the spill's order.
  if (const int err = spill_->AddRowAt(row.key, row.nFam, positions, &row.famInfos[0].data,
                                       sizeof(BulkLoadRow::FamilyInfo))) {
    return err;
  }
  FamilyInfoBuilder::Info* const infos = familyInfoBuilder_.Infos();
  for (int i = 0; i < row.nFam; ++i) infos[positions[i]].timeRange.Union(row.famInfos[i].timeRange);
  return 0;
}

const SpillFamilySchema* BulkLoadSpill::FindFamily(int32_t famId) const {
  SchemaFamily family;
  TableSchema* schema = loader_.table().schema();
  const int err =
      schema != nullptr ? schema->GetSchemaFamily(static_cast<uint32_t>(famId), &family) : ENOENT;
  // The spill and its writer take a family the schema lacks as one with no special storage,
  // never as the family asked before.
  schemaFamily_ = SpillFamilySchema{};
  if (err != 0) {
    VEKT_TRACE(BulkLoadClient, Err,
               "GetSchemaFamily failed to get entry for table %s, error %lld for familyid %lld fid "
               "%llu.%llu.%llu",
               loader_.tableName(), err, famId, VEKT_FID(loader_.table().fid()));
    return &schemaFamily_;
  }
  schemaFamily_.inMemory = family.inmemory();
  if (family.has_compression()) schemaFamily_.compression = family.compression();
  return &schemaFamily_;
}

void BulkLoadSpill::UpdateTimeRangeInfo(FamilyInfoBuilder& other) {
  for (int i = 0; i < other.nFamilies(); ++i) {
    const FamilyInfoBuilder::Info* from = other.GetByIndex(i);
    if (FamilyInfoBuilder::Info* to = familyInfoBuilder_.Get(from->familyId)) {
      to->timeRange.Union(from->timeRange);
    }
  }
}

int BulkLoadSpill::CheckStale() {
  TabletEntry tablet;
  if (const int err = loader_.LookupTablet(FirstKey(), &tablet, true)) {
    VEKT_TRACE(BulkLoadClient, Err, "Got err %lld for spillfid = %llu.%llu.%llu %s", err,
               VEKT_FID(spillFid_), loader_.tableName());
    return err;
  }
  if (tablet.fid() == tabletFid_) return ESTALE;
  // Bound to the tablet found, so that the next request does not name the stale one again.
  BindTablet(tablet.fid());
  return 0;
}

int BulkLoadSpill::RefreshTablet() {
  TabletEntry tablet;
  int err = loader_.LookupTablet(FirstKey(), &tablet, false);
  if (err != 0) {
    VEKT_TRACE(BulkLoadClient, Err, "Got err %lld for spillfid = %llu.%llu.%llu table %s", err,
               VEKT_FID(spillFid_), loader_.tableName());
    return err;
  }
  if (tablet.fid() == tabletFid_) {
    err = loader_.LookupTablet(FirstKey(), &tablet, true);
    if (err != 0) {
      VEKT_TRACE(BulkLoadClient, Err,
                 "Failed refresh tablet for spillfile with error %s(%lld) for spillfid "
                 "%llu.%llu.%llu",
                 STRERROR(err), err, VEKT_FID(spillFid_));
      return err;
    }
  }
  BindTablet(tablet.fid());
  VEKT_TRACE(BulkLoadClient, Debug,
             "Refreshed the tablet for spillfile for spillfid %llu.%llu.%llu, tabletfid "
             "%llu.%llu.%llu",
             VEKT_FID(spillFid_), VEKT_FID(tabletFid_));
  return 0;
}

void BulkLoadSpill::BindTablet(const Fid& tablet) {
  if (tablet != tabletFid_) refusals_ = 0;
  tabletFid_ = tablet;
}

void BulkLoadSpill::AddSpillImportInfo(ImportSegment* segment) const {
  // The writer is set up without splitting its map entry, so there is only the one.
  VEKT_CHECK(spillWriter_ != nullptr);
  *segment->mutable_smentry() = *spillWriter_->GetSpillMapEntry();
  segment->mutable_smentry()->set_smesize(
      static_cast<uint32_t>(spillWriter_->GetSpillHeaderSmeSize()));
  segment->set_startkey(FirstKey().data(), FirstKey().size());
  segment->set_endkey(LastKey().data(), LastKey().size());
  segment->set_numlogicalblocks(totalNumLogicalBlocks_);
  if (isFirstSpill_) segment->set_isfirstsegment(true);
}

void BulkLoadSpill::AddBucketImportInfo(ImportBucketRequest* request) const {
  request->set_startkey(FirstKey().data(), FirstKey().size());
  request->set_endkey(LastKey().data(), LastKey().size());
  request->set_numlogicalblocks(totalNumLogicalBlocks_);
}

}  // namespace vekt::fs
