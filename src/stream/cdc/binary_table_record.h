// The change record of a binary table's row: the row's families and cells decoded into a table
// result, every cell a mutation of its own. A row delete is a delete record; every other change
// is an update, whatever its cells do:
//
//   {"_id":{"$binary":"cm93MQ=="},"$opType":"$RECORD_UPDATE","$opTime":T,"$mutations":[
//       {"$fieldPath":"cf.q","$fieldOp":"$PUT","$fieldVersion":V,"$fieldValue":{"$binary":"dg=="}},
//       {"$fieldPath":"cf.q","$fieldOp":"$DELETE","$fieldVersion":V},      a column's versions
//       {"$fieldPath":"cf","$fieldOp":"$DELETE","$fieldVersion":V},        the whole family
//       {"$fieldPath":"cf.q","$fieldOp":"$DELETE_EXACT","$fieldVersion":V}]}  one version
//
// A path is the family's name from the topic's map of family ids to names, escaped, then a full
// stop and the escaped qualifier; a family the map does not know is named by its id in decimal.
// A cell at the latest version carries the row's time. A value held as a long is its 8 bytes,
// least significant first.
#pragma once

#include <memory>
#include <string_view>

#include "stream/cdc/cdc_record.h"

namespace vekt::fs {

class VektCKeyValue;
class VektCResult;

class CDCBinaryTableRecord final : public CDCRecord {
 public:
  // `idMapCFNamePath` gives each family's name; a row delete is not decoded.
  CDCBinaryTableRecord(Arena* arena, CfIdPathMap* idMapCFNamePath, const CompressedRow& crow,
                       bool isJson, bool initialCopy, const char* crowbuf, uint32_t crowbufLen,
                       uint64_t defaultJsonStrSize);
  ~CDCBinaryTableRecord() override;

  // Always null: a binary table's change has no document.
  const char* docAsJsonString() override { return nullptr; }
  const char* mutAsJsonString() override;

 protected:
  void genJsonRecStr() override;
  void appendKeyStr(RecordText& out, StringRef rowKey) override;

 private:
  void appendOneMut(RecordText& out, std::string_view cfName, const VektCKeyValue& mcKV);

  std::unique_ptr<VektCResult> mcResult_;
};

// The base64 text of what a put of `cell` carries: a value held as a 64-bit integer is its 8
// bytes, least significant first, whatever the host's order.
void AppendCellValue(RecordText& out, const VektCKeyValue& cell);

}  // namespace vekt::fs
