// The diagnostic dump of a document table's change row: every node with its times, index,
// operation, type, sizes and raw value. Times are shown as the document's own diagnostics show
// them, the time and its uniquifier in hexadecimal.

#include "format/document/diagnostic_text.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "stream/cdc/json_table_record.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// An absolute index shows only its time; an associative one also shows its uniquifier as a number,
// with its size.
void AppendIndexDebug(RecordText& out, const ArrayIndexDescriptor& index) {
  const HexTime at(*index.GetAssocTimestamp());
  if (!index.IsAssociative()) {
    out.AppendF("arrayidx:absolute, time:%s ", at.text);
    return;
  }
  out.AppendF("arrayidx:associative, time:%s ", at.text);
  const uint32_t uniq = AssocUniqNumber(index);
  // Sizes 1 and 2 print the number as it is; other sizes keep its low 24 bits, so 0x12345678
  // prints as 345678.
  switch (const size_t size = index.GetAssocIndexUniq().size()) {
    case 1:
    case 2:
      out.AppendF("uniqsize:%zu, uniq:%x ", size, uniq);
      break;
    default:
      out.AppendF("uniqsize:%zu, uniq:%x ", size, uniq & 0xFFFFFF);
  }
}

}  // namespace

// The dump goes on without a document: a row delete that has not failed gives the NULL mark, its
// key and its operation. With a document, appendJsonDocDebug walks the entries and
// appendJsonValueDebug calls back into it for nested maps and arrays.
void CDCJsonTableRecord::appendRowDebug(RecordText& out, ChangeDataRecordType recType,
                                        int64_t rowOpTime) {
  if (failed()) out.Append(",doc:(Error)");
  const Document* doc = jsonRec_ != nullptr ? jsonRec_->getDocument() : nullptr;
  if (doc == nullptr) out.Append(",doc:(NULL)");
  if (const char* key = keyAsJsonString(); key != nullptr) out.Append(key);
  out.Append(',');
  out.AppendF(CDCRecordFormat::RowOp, recordTypeToString(recType),
              static_cast<unsigned long long>(rowOpTime));
  out.Append(',');
  if (doc != nullptr) appendJsonDocDebug(out, *doc);
}

// Writes the times of this document, then a line for each child. Deleted entries are shown too,
// since nothing is filtered by operation here. A nested map or array passes through here as well
// and so prints its own header and child count.
void CDCJsonTableRecord::appendJsonDocDebug(RecordText& out, const Document& doc) {
  const RootTimeDescriptor& root = doc.rootTimeDescriptor();
  // Each HexTime temporary lives until the end of the full expression, so its text is still there
  // while AppendF formats it.
  out.AppendF("doc:(hasDeletes:%u, rowts:%s, ct:%s, ut:%s: dt:%s, numchild %u : {",
              root.hasDeletes_, HexTime(root.timeStamp_).text, HexTime(*doc.GetCreateTime()).text,
              HexTime(*doc.GetUpdateTime()).text, HexTime(*doc.GetDeleteTime()).text,
              doc.NumChild());
  for (uint32_t i = 0; i < doc.NumChild(); ++i) {
    const DocKeyValue* entry = doc.GetKeyValueAtIndex(i);
    // A missing entry keeps its number, so the lines still match the child indexes.
    if (entry == nullptr) {
      out.AppendF("\n%u:nil", i);
      continue;
    }
    out.AppendF("\n%u:", i);
    appendJsonValueDebug(out, *entry);
  }
  out.Append("}\n");
}

// Writes the part common to all types first, then the value by its type code. An entry without a
// value ends after its number.
void CDCJsonTableRecord::appendJsonValueDebug(RecordText& out, const DocKeyValue& docKV) {
  const DocValue* value = docKV.GetValue();
  if (value == nullptr) return;
  // The operation shown is the one stored in the value, not the one that DecideChangeOp derives
  // from the times.
  out.AppendF("ct:%s, ut:%s, dt:%s, op:%s valtype:%u, keysize:%u, valuesize:%u, ",
              HexTime(*docKV.GetCreateTime()).text, HexTime(*docKV.GetUpdateTime()).text,
              HexTime(*docKV.GetDeleteTime()).text, internalOpTypeToString(value->opType),
              value->type, docKV.GetKeyLen(), docKV.GetValueSize());
  // An array element shows its index in place of an order and a name; without a descriptor it
  // shows neither.
  if (docKV.IsArrayElement() && docKV.GetArrayIndexDescriptor() != nullptr) {
    AppendIndexDebug(out, *docKV.GetArrayIndexDescriptor());
  } else if (!docKV.IsArrayElement()) {
    // The precision bounds the read to the key's length, so the key needs no terminator.
    out.AppendF("order:%u, key:%.*s, ", docKV.getOrderOfField(),
                static_cast<int>(docKV.GetKeyLen()), docKV.key().data());
  }
  const DocValue::Payload& v = value->value;
  switch (value->type) {
    case FIELD_TYPE_NULL:
      return out.Append("value:{$NULL:nil} ");
    case FIELD_TYPE_BOOL:
      return out.AppendF("value:{$BOOL:%u} ", v.v_bool);
    case FIELD_TYPE_UTF8:
      // The bytes are appended by length and not through the format, where a zero byte would end
      // them early. They are raw, without JSON escapes.
      out.AppendF("value:{size:%u, $STRING:", v.v_utf8->len);
      out.Append(value->Bytes().view());
      return out.Append("} ");
    case FIELD_TYPE_INT8:
      return out.AppendF("value:{$INT:%d} ", v.v_int8);
    case FIELD_TYPE_INT16:
      return out.AppendF("value:{$INT16:%d} ", v.v_int16);
    case FIELD_TYPE_INT32:
      return out.AppendF("value:{$INT32:%d} ", v.v_int32);
    case FIELD_TYPE_INT64:
      return out.AppendF("value:{$INT64:%lld} ", static_cast<long long>(v.v_int64));
    case FIELD_TYPE_FLOAT:
      return out.AppendF("value:{$FLOAT:%f} ", static_cast<double>(v.v_float));
    case FIELD_TYPE_DOUBLE:
      return out.AppendF("value:{$DOUBLE:%f} ", v.v_double);
    case FIELD_TYPE_DECIMAL:
      // Only the shape of a decimal is shown, not its digits.
      return out.AppendF("value:{$DECIMAL: precision %d, scale %d, len %d} ",
                         v.v_decimal->precision, v.v_decimal->scale, v.v_decimal->len);
    case FIELD_TYPE_DATE:
      return out.AppendF("value:{$DATE:%llx} ", static_cast<unsigned long long>(v.v_date));
    case FIELD_TYPE_TIME:
      return out.AppendF("value:{$TIME:%llx} ", static_cast<unsigned long long>(v.v_time));
    case FIELD_TYPE_TIMESTAMP:
      return out.AppendF("value:{$TIMESTAMP:%lld} ", static_cast<long long>(v.v_timestamp));
    case FIELD_TYPE_INTERVAL:
      return out.AppendF("value:{$INTERVAL:%llx} ", static_cast<unsigned long long>(v.v_interval));
    case FIELD_TYPE_BINARY:
      out.AppendF("value:{size:%u, $BINARY:", v.v_binary->len);
      out.Append(value->Bytes().view());
      return out.Append("} ");
    case FIELD_TYPE_DOCUMENT:
    case FIELD_TYPE_ARRAY:
      // The nested document numbers its children from 0 again; a null one adds nothing after the
      // common part.
      if (v.v_doc != nullptr) appendJsonDocDebug(out, *v.v_doc);
      return;
    default:
      VEKT_TRACE(StreamsListener, Err, "Invalid type (%u) in the json document", value->type);
  }
}

}  // namespace vekt::fs
