/*
 * Sorts a row's families and cells and writes them out as a put, a bulk-load row, a check-and-put
 * or an append, and measures, counts and indexes them. The encoders walk the row constraint in its
 * stored order and do not sort, so arrangeForEncoding has to run after the last cell is added and
 * before they do. Cells go through readKeyValue into the encoder, and a family's length is how far
 * a running byte count moved meanwhile. An encoding error stops the row at once and leaves the
 * output partly filled.
 */
#include "table/request/put_row.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/row_constraint.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A null qualifier reads as empty whatever its stored length, so it compares equal to a
// zero-length one.
std::string_view QualifierOf(const VektCKeyValue* kv) {
  if (kv->getQualifier() == nullptr) return {};
  return {reinterpret_cast<const char*>(kv->getQualifier()), kv->getQualLength()};
}

// Unsigned bytes, a proper prefix first.
int CompareQualifiers(const VektCKeyValue* l, const VektCKeyValue* r) {
  const std::string_view a = QualifierOf(l);
  const std::string_view b = QualifierOf(r);
  const size_t common = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
  if (common != 0) {
    if (const int c = memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  // With the shared bytes equal, length decides: "ab" against "abc" gives -1.
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

uint32_t LengthSince(const size_t* counter, size_t start) {
  return static_cast<uint32_t>(*counter - start);
}

}  // namespace

bool sortColumnFamilyFunc(const VektCColumnFamily* l, const VektCColumnFamily* r) {
  return l->getFamilyId() < r->getFamilyId();
}

// Within one qualifier the newest version comes first, so a cell at kLatestTimeStamp leads. Cells
// equal in both keep no particular order, since std::sort is not stable.
bool sortKeyValueFunc(const VektCKeyValue* l, const VektCKeyValue* r) {
  const int c = CompareQualifiers(l, r);
  if (c != 0) return c < 0;
  return l->getTimeStamp() > r->getTimeStamp();
}

void arrangeForEncoding(VektCRowConstraint& rc) {
  // Most rows have one family of one cell, which no sort would move.
  auto& families = rc.mutableFamilies();
  if (families.size() > 1) std::sort(families.begin(), families.end(), sortColumnFamilyFunc);
  for (VektCColumnFamily* cf : families) {
    auto& cells = cf->mutableCells();
    if (cells.size() > 1) std::sort(cells.begin(), cells.end(), sortKeyValueFunc);
    for (size_t i = 0; i < cells.size(); ++i) {
      // Sorting has put equal qualifiers side by side, so looking at the neighbours is enough. For
      // a@5, a@3, b@9 the first flags are true, false, true and the last flags false, true, true.
      // Both are set anew on each run, which corrects them after cells are added.
      cells[i]->setFirstCell(i == 0 || CompareQualifiers(cells[i - 1], cells[i]) != 0);
      cells[i]->setLastCell(i + 1 == cells.size() ||
                            CompareQualifiers(cells[i], cells[i + 1]) != 0);
    }
  }
}

// Writes to `crow` when it is given, else to `brow`, which must then have a free family slot:
// encodePutRow checks that, not this. On success `start` moves up to the counter, ready for the
// next family.
int encodeColumnFamily(const VektCColumnFamily& cf, uint32_t* cellPos, CompressedRow* crow,
                       BulkLoadRow* brow, RowColEncoder* enc, size_t* start, const size_t* counter,
                       char type) {
  FamilyValueIndex* index = nullptr;
  BulkLoadRow::FamilyInfo* info = nullptr;
  if (crow != nullptr) {
    index = crow->add_families();
    index->set_id(cf.getFamilyId());
  } else {
    info = &brow->famInfos[brow->nFam++];
    info->id = cf.getFamilyId();
    info->timeRange = DBTimeRange();
  }
  enc->Reset();
  for (uint32_t k = 0; k < cf.getCellCount(); ++k) {
    const int err = cf.getKeyValue(k)->readKeyValue(
        static_cast<int>(*cellPos), enc, info != nullptr ? &info->timeRange : nullptr, type);
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Encoding cf: %s failed %d at %d",
                 Printable(cf.getFamily(), cf.getFamilyLen()), err, k);
      return err;
    }
    // Runs on across families, so the trace shows a cell's place in the row, not in its family.
    ++*cellPos;
  }
  // With `start` at 40 and the counter now at 100, the family is 60 bytes long and the next one
  // starts at 100.
  const uint32_t length = LengthSince(counter, *start);
  if (index != nullptr) {
    index->set_length(length);
  } else {
    info->len = static_cast<int>(length);
  }
  *start = *counter;
  return 0;
}

int encodePutRow(const PutRowSpec& put, CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* enc,
                 size_t start, const size_t* counter) {
  const VektCRowConstraint& rc = *put.rc;
  const uint32_t families = rc.getNumColumnFamilies();
  // Checked before the first family is written, so a refused row leaves `brow` as it was.
  if (brow != nullptr && families > static_cast<uint32_t>(BulkLoadRow::kMaxFamilies - brow->nFam)) {
    VEKT_TRACE(LibHdfsApi, Err, "A bulk-load row holds %d families, not %u",
               BulkLoadRow::kMaxFamilies, families);
    return -EINVAL;
  }
  uint32_t cellPos = 0;
  for (uint32_t i = 0; i < families; ++i) {
    const VektCColumnFamily& cf = *rc.getColumnFamily(i);
    if (!put.isJson) {
      if (const int err =
              encodeColumnFamily(cf, &cellPos, crow, brow, enc, &start, counter, put.type);
          err != 0) {
        return err;
      }
      continue;
    }
    // Document rows need `crow`; `brow` is not used for them.
    if (put.userTime != 0 || put.userUniq != 0) {
      crow->set_timestamp(static_cast<int64_t>(put.userTime));
      crow->set_msuniq(put.userUniq);
    }
    FamilyValueIndex* index = crow->add_families();
    index->set_id(cf.getFamilyId());
    int err = 0;
    // A family without a document still gets its entry, with length 0.
    if (cf.getJsonData() != nullptr)
      err = enc->CopyEncodedBuffer(cf.getJsonData(), cf.getJsonSize());
    index->set_length(LengthSince(counter, start));
    start = *counter;
    if (err != 0) return err;
  }
  return 0;
}

int encodeCheckAndPutRow(const PutRowSpec& put, RowColEncoder* enc, const TempBuf* tempBuf,
                         CheckAndPutRequest* cnpReq) {
  const VektCRowConstraint& rc = *put.rc;
  uint32_t cellPos = 0;
  // Lengths are measured from offset 0, so `tempBuf` must come in empty or the first family would
  // count older bytes.
  size_t start = 0;
  for (uint32_t i = 0; i < rc.getNumColumnFamilies(); ++i) {
    const VektCColumnFamily& cf = *rc.getColumnFamily(i);
    enc->Reset();
    for (uint32_t k = 0; k < cf.getCellCount(); ++k) {
      const int err =
          cf.getKeyValue(k)->readKeyValue(static_cast<int>(cellPos), enc, nullptr, put.type);
      if (err != 0) {
        VEKT_TRACE(JniCommon, Err, "Encoding cf: %s failed %d at %d",
                   Printable(cf.getFamily(), cf.getFamilyLen()), err, k);
        return err;
      }
      ++cellPos;
    }
    // Added only once the family's cells are encoded, so a failed family has no entry in the
    // request.
    FamilyValueIndex* index = cnpReq->add_putfamilies();
    index->set_id(cf.getFamilyId());
    index->set_length(LengthSince(&tempBuf->off, start));
    start = tempBuf->off;
  }
  return 0;
}

void readAppendKeyValues(const VektCRowConstraint& rc, RowConstraint* r, AppendRequest* appendReq) {
  for (uint32_t i = 0; i < rc.getNumColumnFamilies(); ++i) {
    const VektCColumnFamily& cf = *rc.getColumnFamily(i);
    Qualifier* q = r->add_qualifiers();
    q->set_family(cf.getFamilyId());
    for (uint32_t k = 0; k < cf.getCellCount(); ++k) {
      (void)cf.getKeyValue(k)->readKeyValue(q, appendReq);
    }
  }
}

size_t computeRowSize(const VektCRowConstraint& rc, size_t keyLen, bool isJson) {
  size_t size = keyLen;
  for (uint32_t i = 0; i < rc.getNumColumnFamilies(); ++i) {
    const VektCColumnFamily& cf = *rc.getColumnFamily(i);
    if (isJson) {
      size += cf.getJsonSize();
      continue;
    }
    for (uint32_t k = 0; k < cf.getCellCount(); ++k) {
      const VektCKeyValue* kv = cf.getKeyValue(k);
      // A long value counts as 8 bytes and takes precedence over the value's length. A 10-byte key
      // and one cell with a 3-byte qualifier and a 5-byte value make 10 + 3 + 5 + 8 = 26.
      size += kv->getQualLength() + (kv->getLongValueSet() ? 8 : kv->getValLength()) + 8;
    }
  }
  return size;
}

int countCells(const VektCRowConstraint& rc, bool isJson) {
  if (isJson) return static_cast<int>(rc.getNumColumnFamilies());
  int cells = 0;
  for (uint32_t i = 0; i < rc.getNumColumnFamilies(); ++i) {
    cells += static_cast<int>(rc.getColumnFamily(i)->getCellCount());
  }
  return cells;
}

// Counts through the families in stored order, so sorting the row can change which cell an index
// means. With families of 2 and 3 cells, index 3 leaves 1 after the first family: the second cell
// of the second. An index past the end gives null without a trace.
VektCKeyValue* cellAt(const VektCRowConstraint& rc, int index) {
  if (index < 0) {
    VEKT_TRACE(ApiCommon, Err, "Incorrect index %d", index);
    return nullptr;
  }
  auto left = static_cast<uint32_t>(index);
  for (uint32_t i = 0; i < rc.getNumColumnFamilies(); ++i) {
    const VektCColumnFamily& cf = *rc.getColumnFamily(i);
    if (left < cf.getCellCount()) return cf.getKeyValue(left);
    left -= cf.getCellCount();
  }
  return nullptr;
}

}  // namespace vekt::fs
