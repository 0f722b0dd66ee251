// A change record: the JSON text that a consumer of a table's change topic receives for one
// changed row, built from the change row (`CompressedRow`) and its data bytes, the row key and
// then each family's bytes. Derived records decode the rows of one kind of table and give the
// key member, the operation and the document or mutation text; this base lays out the record:
//
//   {KEY,"$opType":"$RECORD_INSERT","$opTime":T,"$$document":DOC}
//   {KEY,"$opType":"$RECORD_UPDATE","$opTime":T,"$mutations":MUTS}
//   {KEY,"$opType":"$RECORD_DELETE","$opTime":T}
//
// A record is built once per change message on the message's arena, renders each text at most
// once and frees nothing; everything lives as long as the arena. A record that fails while it is
// built answers "decode record failed"; one that fails while it renders answers null, once, and
// then "decode record failed". One thread.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "stream/cdc/record_format.h"
#include "stream/cdc/record_text.h"

namespace vekt::fs {

class Arena;
class CfIdPathMap;
class CompressedRow;

class CDCRecord {
 public:
  static constexpr char kRecordFailed[] = "decode record failed";
  static constexpr char kKeyFailed[] = "decode key failed";

  // The row and its data must outlive the record. A row whose key and families do not lie within
  // the `crowbufLen` bytes fails the record.
  CDCRecord(Arena* arena, CfIdPathMap* idMapCFNamePath, const CompressedRow& crow, bool isJson,
            bool initialCopy, const char* crowbuf, uint32_t crowbufLen,
            uint64_t defaultJsonStrSize);
  CDCRecord(const CDCRecord&) = delete;
  CDCRecord& operator=(const CDCRecord&) = delete;
  virtual ~CDCRecord() = default;

  const char* recAsJsonString();
  uint32_t recAsJsonStringLen() const { return static_cast<uint32_t>(recStr_.size()); }
  const char* keyAsJsonString();
  // Null when the record has none.
  virtual const char* docAsJsonString() = 0;
  virtual const char* mutAsJsonString() = 0;

  bool failed() const { return recHasErr_; }

 protected:
  // Renders the record into recStr_ with RenderRecord, or fails it.
  virtual void genJsonRecStr() = 0;
  // Writes the "_id" member of a non-empty key, or fails the record.
  virtual void appendKeyStr(RecordText& out, StringRef rowKey) = 0;

  void RenderRecord(ChangeDataRecordType recType, uint64_t opTime);
  void Fail() { recHasErr_ = true; }
  // Fails the record if `text` ran out of room; true while it holds.
  bool Holds(const RecordText& text);

  Arena* arena_;
  CfIdPathMap* idMapCFNamePath_;
  const CompressedRow& crow_;
  bool isJson_;
  bool initialCopy_;
  const char* crowbuf_;
  uint32_t crowbufLen_;
  StringRef key_;
  uint64_t rowTs_;
  bool isRowDelete_ = false;
  uint64_t rowDeleteTs_ = 0;
  int famCount_;
  RecordText recStr_;
  RecordText keyStr_;
  RecordText docStr_;
  RecordText mutStr_;
  RecordText scratch_;

 private:
  bool recHasErr_ = false;
};

// The "_id" member of a document table's key: the type byte, then the key. A string key is an
// escaped string, a binary key {"$binary": base64}; false for any other type.
bool AppendJsonTableKey(RecordText& out, StringRef rowKey);
// The "_id" member of a binary table's key, all of whose bytes are data: {"$binary": base64}.
void AppendBinaryTableKey(RecordText& out, StringRef rowKey);

}  // namespace vekt::fs
