// Cutting a spill in two where the server says that a tablet now ends. The rows are copied as the
// stored bytes of their family values, never decoded.
#include "format/spill/spill.h"
#include "table/bulk/bulk_load_spill.h"
#include "table/bulk/bulk_loader.h"
#include "table/tablet/tablet_entry.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

void CopyRow(StringRef key, SpillKeyFamilyDataIterator& families, BulkLoadSpill& to) {
  Spill& spill = to.GetSpill();
  spill.StartRow(key);
  uint32_t id = 0;
  StringRef value;
  while (families.GetNext(&id, &value)) {
    // The source took the value, so the copy does as well.
    (void)spill.AddData(static_cast<int32_t>(id), value, nullptr);
  }
  spill.FinishRow(RowMeta{});
}

}  // namespace

int BulkLoader::SplitSpill(StringRef splitKey, BulkLoadSpill& source,
                           std::unique_ptr<BulkLoadSpill>* lower,
                           std::unique_ptr<BulkLoadSpill>* upper) {
  lower->reset();
  upper->reset();
  SpillDataIterator rows(&source.GetSpill());
  SpillKeyFamilyDataIterator families;
  StringRef key;
  const auto open = [&](std::unique_ptr<BulkLoadSpill>* half) {
    TabletEntry tablet;
    int err = LookupTablet(key, &tablet, false);
    if (err == 0) err = MakeSpill(tablet, key, half);
    if (err != 0) {
      VEKT_TRACE(BulkLoadClient, Err, "Failed to get the tablet entry for table %s, err %u",
                 tableName(), err);
    }
    return err;
  };
  bool inUpper = false;
  while (rows.GetNext(&key, &families)) {
    if (!inUpper && key.lt(splitKey)) {
      if (!*lower) {
        if (const int err = open(lower)) return err;
      }
      CopyRow(key, families, **lower);
      continue;
    }
    if (!inUpper) {
      inUpper = true;
      if (const int err = open(upper)) return err;
    }
    CopyRow(key, families, **upper);
  }
  for (std::unique_ptr<BulkLoadSpill>* half : {lower, upper}) {
    if (!*half) continue;
    (*half)->UpdateTimeRangeInfo(source.GetFamilyInfoBuilder());
    (*half)->InheritRefusedPasses(source);
  }
  BulkLoadSpill* first = *lower ? lower->get() : upper->get();
  if (source.IsFirstSpill() && first != nullptr) first->SetIsFirstSpill(true);
  return 0;
}

}  // namespace vekt::fs
