// The change record of a document table's row. The change row's data is cut into one piece per
// column family and decoded by the table's codec, which grafts each family's document at its path
// from the topic's map of family ids to JSON paths. The root's times make the record an insert
// (the root is set) or an update; with the initial-copy flag every record is an insert:
//
//   {"_id":"k1","$opType":"$RECORD_INSERT","$opTime":T,"$$document":{"a":{"$numberLong":7}}}
//   {"_id":"k1","$opType":"$RECORD_UPDATE","$opTime":T,"$mutations":[{"$fieldPath":"a",
//       "$fieldOp":"$SET","$fieldValue":{"$numberLong":8}}]}
//   {"_id":{"$binary":"AAE="},"$opType":"$RECORD_DELETE","$opTime":T}
//
// The document text holds every entry that the change does not delete. The mutation text has one
// object per changed path: a set with its value, or a delete; a merged map gives the mutations of
// its entries under a dotted path, an array is always set whole. Names and paths are escaped as
// strings are. An entry of a type that no value has is left out, with a trace.
#pragma once

#include <vector>

#include "stream/cdc/cdc_record.h"
#include "stream/cdc/change_op.h"

namespace vekt::fs {

class DocKeyValue;
class Document;
class JsonRecord;
struct PerCFRowCol;

class CDCJsonTableRecord final : public CDCRecord {
 public:
  // `idMapCFNamePath` gives each family's JSON path; a row delete is not decoded.
  CDCJsonTableRecord(Arena* arena, CfIdPathMap* idMapCFNamePath, const CompressedRow& crow,
                     bool isJson, bool initialCopy, const char* crowbuf, uint32_t crowbufLen,
                     uint64_t defaultJsonStrSize);

  const char* docAsJsonString() override;
  const char* mutAsJsonString() override;

  // The decoded row; null for a row delete or a record that failed while it was built.
  const JsonRecord* jsonRecord() const { return jsonRec_; }

  // The operation of the root and its time: with the initial-copy flag always a set at the root's
  // update time (or the row's, when that is 0).
  ChangeOpDecision getOpInfo(const Document& doc) const;

  // A diagnostic dump of the row: its key and operation, then every node with its times, index,
  // operation, type, sizes and raw value, into `out`.
  void appendRowDebug(RecordText& out, ChangeDataRecordType recType, int64_t rowOpTime);

 protected:
  void genJsonRecStr() override;
  void appendKeyStr(RecordText& out, StringRef rowKey) override;

 private:
  ChangeRowTimes RowTimes() const { return {rowTs_, initialCopy_}; }

  // The document text: true when the entry was written, false when it was left out.
  bool appendJsonValue(RecordText& out, bool appendKey, const DocKeyValue& docKV);
  void appendJsonDoc(RecordText& out, const Document& doc);

  // The mutation text: each returns how many mutations it wrote.
  int appendJsonMuts(RecordText& out, const Document& doc);
  int appendJsonMutValue(RecordText& out, const DocKeyValue& docKV);
  int appendOneMut(RecordText& out, bool addVal, const DocKeyValue& docKV, ChangeOp kvOp);
  void printMutFieldStack() const;

  void appendJsonDocDebug(RecordText& out, const Document& doc);
  void appendJsonValueDebug(RecordText& out, const DocKeyValue& docKV);

  PerCFRowCol** pcrc_ = nullptr;
  JsonRecord* jsonRec_ = nullptr;
  // The merged maps, outermost first, whose entries are being written as mutations.
  std::vector<const DocKeyValue*> mutFields_;
};

}  // namespace vekt::fs
