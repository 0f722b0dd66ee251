/*
 * Holds what change records have in common: the check of the row against its data, the key, the
 * failure flag and the assembly of the record's text. recAsJsonString calls the subclass's
 * genJsonRecStr, which leads to RenderRecord, and that asks for the key, document or mutations and
 * joins them. The record and key texts are built on first use and then kept. Once recHasErr_ is
 * set, nothing here clears it, and the accessors give no built text any more.
 */
#include "stream/cdc/cdc_record.h"

#include <algorithm>
#include <cerrno>
#include <span>

#include "format/document/field_type.h"
#include "proto/dbserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

std::span<const uint8_t> Bytes(StringRef bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The row key and every family's bytes, added up in 64 bits, within the data.
bool RowFits(const CompressedRow& crow, uint32_t crowbufLen) {
  // Lengths adding up to 0x100000000 are refused here, where a 32-bit sum would wrap to 0 and
  // pass.
  uint64_t size = crow.compressedkeylength();
  for (const FamilyValueIndex& family : crow.families()) size += family.length();
  return size <= crowbufLen;
}

}  // namespace

CDCRecord::CDCRecord(Arena* arena, CfIdPathMap* idMapCFNamePath, const CompressedRow& crow,
                     bool isJson, bool initialCopy, const char* crowbuf, uint32_t crowbufLen,
                     uint64_t defaultJsonStrSize)
    : arena_(arena),
      idMapCFNamePath_(idMapCFNamePath),
      crow_(crow),
      isJson_(isJson),
      initialCopy_(initialCopy),
      crowbuf_(crowbuf),
      crowbufLen_(crowbufLen),
      rowTs_(static_cast<uint64_t>(crow.timestamp())),
      famCount_(crow.families_size()),
      recStr_(arena, defaultJsonStrSize),
      keyStr_(arena, defaultJsonStrSize),
      docStr_(arena, defaultJsonStrSize),
      mutStr_(arena, defaultJsonStrSize),
      scratch_(arena, defaultJsonStrSize) {
  if (crow.has_isdelete() && crow.isdelete()) {
    isRowDelete_ = true;
    rowDeleteTs_ = static_cast<uint64_t>(crow.rowdelentrytimestamp());
  }
  // Without data no key is set and the record is not failed here; that is left to the subclass.
  if (crowbuf == nullptr) return;
  if (!RowFits(crow, crowbufLen)) {
    // The key's own length may be the one that does not fit, so the trace shows no more bytes than
    // there are.
    const StringRef inside(crowbuf, std::min<uint64_t>(crow.compressedkeylength(), crowbufLen));
    VEKT_TRACE(StreamsListener, Err, "Fail to decode record %s, err %d.", Printable(inside),
               EINVAL);
    recHasErr_ = true;
    return;
  }
  // The key is a view into the caller's buffer, which has to outlive the record.
  key_ = StringRef(crowbuf, crow.compressedkeylength());
}

// One text that did not hold fails the record for good, and after that even a sound text is
// refused.
bool CDCRecord::Holds(const RecordText& text) {
  if (!text.ok()) recHasErr_ = true;
  return !recHasErr_;
}

const char* CDCRecord::recAsJsonString() {
  // A failure known before the call gives kRecordFailed; one met while rendering gives null from
  // that call and kRecordFailed from later ones.
  if (recHasErr_) return kRecordFailed;
  if (recStr_.size() != 0) return recStr_.data();
  genJsonRecStr();
  return recHasErr_ ? nullptr : recStr_.data();
}

const char* CDCRecord::keyAsJsonString() {
  if (recHasErr_) return kKeyFailed;
  if (key_.data() == nullptr) return nullptr;
  if (keyStr_.size() != 0) return keyStr_.data();
  // An empty key is written before the subclass is asked, as a JSON table's key needs a first byte
  // to tell its type.
  if (key_.empty()) {
    keyStr_.AppendF("\"%s\":\"\"", CDCRecordFormat::ID);
  } else {
    appendKeyStr(keyStr_, key_);
  }
  return Holds(keyStr_) ? keyStr_.data() : nullptr;
}

void CDCRecord::RenderRecord(ChangeDataRecordType recType, uint64_t opTime) {
  // The key, document and mutations are rendered while this text is half written, so overrides
  // must build them in other buffers than recStr_.
  RecordText& out = recStr_;
  out.Append('{');
  if (const char* key = keyAsJsonString(); key != nullptr && !recHasErr_) {
    out.Append(key);
    out.Append(',');
  } else {
    VEKT_TRACE(StreamsListener, Err, "row key is NULL");
  }
  out.AppendF(CDCRecordFormat::RowOp, recordTypeToString(recType),
              static_cast<unsigned long long>(opTime));
  // A member without its text is left out; what made it null has failed the record.
  if (recType == RECORD_INSERT) {
    if (const char* doc = docAsJsonString(); doc != nullptr) {
      out.AppendF(",\"%s\":%s", CDCRecordFormat::DocRoot, doc);
    } else {
      VEKT_TRACE(StreamsListener, Err, "row doc is NULL");
    }
  } else if (recType == RECORD_UPDATE) {
    if (const char* muts = mutAsJsonString(); muts != nullptr) {
      out.AppendF(",%s:%s", CDCRecordFormat::Mutations, muts);
    } else {
      VEKT_TRACE(StreamsListener, Err, "row mutations are NULL");
    }
  }
  // The last append is done, so this one check covers the whole record; recAsJsonString reads the
  // flag it sets.
  out.Append('}');
  (void)Holds(out);
}

// The first byte of a JSON table's key is its type and not part of the id: FIELD_TYPE_UTF8
// followed by row1 gives the id "row1". An empty key or another type writes nothing and returns
// false.
bool AppendJsonTableKey(RecordText& out, StringRef rowKey) {
  if (rowKey.empty()) return false;
  const StringRef rest(rowKey.data() + 1, rowKey.size() - 1);
  switch (static_cast<uint8_t>(rowKey.data()[0])) {
    case FIELD_TYPE_UTF8:
      out.AppendF("\"%s\":\"", CDCRecordFormat::ID);
      out.AppendEscaped(rest.view());
      out.Append('"');
      return true;
    case FIELD_TYPE_BINARY:
      AppendBinaryTableKey(out, rest);
      return true;
    default:
      return false;
  }
}

// The key goes out as base64 because its bytes need not be valid JSON text.
void AppendBinaryTableKey(RecordText& out, StringRef rowKey) {
  out.AppendF("\"%s\":{%s:\"", CDCRecordFormat::ID, CDCRecordFormat::TAG_BINARY);
  out.AppendBase64(Bytes(rowKey));
  out.Append("\"}");
}

}  // namespace vekt::fs
