/*
 * Turns one Java cell into bytes of an encoded row, or into one column and one value of an append
 * request. The put type decides where a row cell's bytes are read, from slices copied into a
 * scratch string or from two arrays of their own; then a kind is chosen, and one writer makes the
 * encoder calls for that kind. The encoder carries its state from cell to cell, so a family's
 * cells must come in order, and the family ends with a check of that state. Failures travel back
 * as errno values, with a trace line on the way.
 */
#include "api/jni/table/java_cell.h"

#include <cerrno>
#include <cstdint>

#include "api/jni/jni_holders.h"
#include "api/jni/table/table_fields.h"
#include "base/clock.h"
#include "cluster/settings/settings.h"
#include "format/rowcol/encoder.h"
#include "format/rowcol/row_meta.h"
#include "proto/dbserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A cell of this version must stay out of the put's time range: a single one would raise maxts_ to
// INT64_MAX.
constexpr int64_t kDefaultVersion = INT64_MAX;

// Only these three types are read from `qualifier` and `value`. Any other type, an unknown one
// too, is read as slices of the serialized bytes and can be refused only after that.
bool IsAsyncLayout(uint8_t type) {
  return type == TYPE_PUT_ROW_ASYNC || type == TYPE_DELETE_COLUMN_ASYNC ||
         type == TYPE_DELETE_COLUMN_EXACT_ASYNC;
}

// Elements that are not ok give zero bytes, not an error. A caller that must tell a missing array
// from an empty one has to test the reference itself, as the encoding form of readKeyValue does.
std::string_view BytesOf(const ByteElements& elements) {
  if (!elements.ok()) return std::string_view("", 0);
  return {reinterpret_cast<const char*>(elements.data()), elements.size()};
}

// The failure line of a cell of `type` written as `kind`.
void TraceRefusal(uint8_t type, CellKind kind, int err) {
  // The async types are tested first because they share their kinds with the sync ones: kPut alone
  // would not tell which of the two put lines to write.
  if (type == TYPE_PUT_ROW_ASYNC) {
    VEKT_TRACE(ApiCommon, Err, "Put KV failed %lld", err);
  } else if (type == TYPE_DELETE_COLUMN_ASYNC) {
    VEKT_TRACE(ApiCommon, Err, "Del async failed %lld", err);
  } else if (type == TYPE_DELETE_COLUMN_EXACT_ASYNC) {
    VEKT_TRACE(ApiCommon, Err, "Del exact async failed %lld", err);
  } else if (kind == CellKind::kPut) {
    VEKT_TRACE(ApiCommon, Err, "PutRow Enc failed %lld", err);
  } else {
    VEKT_TRACE(ApiCommon, Err, "Delete Encoder failed%lld", err);
  }
}

}  // namespace

// The sum needs 64 bits: off 2147483647 with len 1 gives 2147483648, larger than any size, where a
// 32-bit sum would overflow. An empty slice at off == size passes.
bool SliceFits(jint off, jint len, jsize size) {
  return off >= 0 && len >= 0 && int64_t{off} + len <= size;
}

// The kind decides which encoder calls WriteCell makes. `*kind` is left untouched when the type is
// refused.
bool CellKindOf(uint8_t type, bool deleteColumn, bool emptyColumn, CellKind* kind) {
  switch (type) {
    case TYPE_PUT_ROW:
    case TYPE_PUT_ROW_ASYNC:
    case TYPE_PUT_ROW_BUFFERED:
      *kind = CellKind::kPut;
      return true;
    // The flag wins over the empty name: a cell with deleteColumn set and no column name becomes
    // an exact delete, not a row delete.
    case 20:
    case TYPE_DELETE_COLUMN_BUFFERED:
      *kind = deleteColumn  ? CellKind::kDeleteExact
              : emptyColumn ? CellKind::kDeleteRow
                            : CellKind::kDeleteColumn;
      return true;
    // The flag is not looked at for this type; the name's length alone chooses between the row and
    // the column.
    case TYPE_DELETE_COLUMN_ASYNC:
      *kind = emptyColumn ? CellKind::kDeleteRow : CellKind::kDeleteColumn;
      return true;
    // For kNothing, WriteCell returns 0 without touching the encoder, so such a cell succeeds and
    // adds no bytes to its family.
    case TYPE_DELETE_COLUMN_EXACT_ASYNC:
      *kind = emptyColumn ? CellKind::kNothing : CellKind::kDeleteExact;
      return true;
    default:
      return false;
  }
}

// Each encoder call runs only when the one before it succeeded, so the first refusal is the one
// that becomes the result. The sizes go along to CellWriteError because an overlong name or value
// has an error of its own.
int WriteCell(RowColEncoder* enc, CellKind kind, std::string_view column, std::string_view value,
              int64_t version, bool firstCell, bool lastCell) {
  int err = 0;
  switch (kind) {
    case CellKind::kPut:
      // Versions of one column share its name. Three versions flagged first, neither and last give
      // one PutColumn and three PutValue calls, of which only the third closes the column.
      if (firstCell) err = enc->PutColumn(column.data(), column.size());
      if (err == 0) err = enc->PutValue(version, lastCell);
      if (err == 0) err = enc->PutBinary(value.data(), value.size());
      return CellWriteError(err, column.size(), value.size());
    case CellKind::kDeleteColumn:
    case CellKind::kDeleteExact:
      // Whatever the cell's place among its column's versions, a delete is a column of its own.
      err = enc->PutColumn(column.data(), column.size());
      if (err == 0) err = enc->PutValue(version, true);
      if (err == 0) err = kind == CellKind::kDeleteExact ? enc->PutDeleteExact() : enc->PutDelete();
      return CellWriteError(err, column.size(), 0);
    case CellKind::kDeleteRow:
      return CellWriteError(enc->BuildRowDelete(version), 0, 0);
    case CellKind::kNothing:
      return 0;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return 0;
}

// It looks at the state that the last cell left in the encoder, so it has to run before the Reset
// that starts the next family.
int FinishCells(const RowColEncoder& enc) {
  if (enc.AtRowEnd()) return 0;
  VEKT_TRACE(JniCommon, Err, "A family's last cell is not flagged as its column's last");
  return EINVAL;
}

// A null `kvObj` goes through GetInfo even when `ids` is given. `scratch_` is bound once, to the
// caller's string, which must then outlive the cell, or to `ownScratch_`, which is declared before
// it.
VektJniKeyValue::VektJniKeyValue(JNIOwner* owner, jobject kvObj, const KVFieldsInfo* ids,
                                 std::string* scratch)
    : owner_(owner),
      kvObj_(kvObj),
      ids_(ids != nullptr && kvObj != nullptr ? ids
                                              : KVFieldsInfo::GetInfo(owner->GetJNI(), kvObj)),
      scratch_(scratch != nullptr ? *scratch : ownScratch_) {}

// The environment is asked for at this moment, so a cell that was not left to a frame must be
// destroyed while its owner holds the environment of the thread that made the reference.
VektJniKeyValue::~VektJniKeyValue() {
  if (kvObj_ != nullptr && !framed_) env()->DeleteLocalRef(kvObj_);
}

// Both views point into `scratch_` and end with the next read into it. When cells share one
// scratch string, that is the next cell's read.
bool VektJniKeyValue::ReadSlices(bool withValue, std::string_view* column,
                                 std::string_view* value) {
  JNIEnv* const jni = env();
  const LocalRef<jbyteArray> bytes(
      jni, static_cast<jbyteArray>(jni->GetObjectField(kvObj_, ids_->FID_KVbytebuf)), framed_);
  if (bytes.get() == nullptr) return false;
  const jsize size = jni->GetArrayLength(bytes.get());
  const jint columnOff = jni->GetIntField(kvObj_, ids_->FID_KVcoffset);
  const jint columnLen = jni->GetIntField(kvObj_, ids_->FID_KVclength);
  // A delete's value slice is taken as 0+0, which fits any array, so whatever stands in its value
  // fields cannot refuse it.
  const jint valueOff = withValue ? jni->GetIntField(kvObj_, ids_->FID_KVvoffset) : 0;
  const jint valueLen = withValue ? jni->GetIntField(kvObj_, ids_->FID_KVvlength) : 0;
  if (!SliceFits(columnOff, columnLen, size) || !SliceFits(valueOff, valueLen, size)) {
    VEKT_TRACE(JniCommon, Err,
               "A cell's slices %lld+%lld and %lld+%lld lie outside its %lld serialized bytes",
               columnOff, columnLen, valueOff, valueLen, size);
    return false;
  }
  // SliceFits has kept each slice's end within `size`, so the jint sums below cannot overflow. The
  // room is summed in size_t, as overlapping slices may together exceed a jint.
  scratch_.resize(static_cast<size_t>(columnLen) + static_cast<size_t>(valueLen));
  auto* to = reinterpret_cast<jbyte*>(scratch_.data());
  if (valueOff == columnOff + columnLen) {
    // The usual serialization, the value right after the column: one copy.
    jni->GetByteArrayRegion(bytes.get(), columnOff, columnLen + valueLen, to);
  } else {
    // Slices that lie apart end up side by side: column 4+3 and value 10+5 put three bytes at
    // offset 0 of the scratch and five at offset 3, just as one copy does for 4+3 and 7+5.
    jni->GetByteArrayRegion(bytes.get(), columnOff, columnLen, to);
    jni->GetByteArrayRegion(bytes.get(), valueOff, valueLen, to + columnLen);
  }
  *column = std::string_view(scratch_.data(), static_cast<size_t>(columnLen));
  *value = std::string_view(scratch_.data() + columnLen, static_cast<size_t>(valueLen));
  return true;
}

int VektJniKeyValue::readKeyValue(int index, RowColEncoder* enc, DBTimeRange* timeRange,
                                  uint8_t type) {
  if (ids_ == nullptr) return EINVAL;
  JNIEnv* const jni = env();
  const int threshold = g_settings.slowOpsTraceThreshold;
  // 0 means not timed, so with a threshold of 0 or less the clock is never read.
  const uint64_t start = threshold > 0 ? MonotonicMicros() : 0;
  const int64_t version = jni->GetLongField(kvObj_, ids_->FID_KVtimestamp);
  const bool firstCell = jni->GetBooleanField(kvObj_, ids_->FID_KVfirstCell) == JNI_TRUE;
  const bool lastCell = jni->GetBooleanField(kvObj_, ids_->FID_KVlastCell) == JNI_TRUE;
  VEKT_TRACE(ApiCommon, Debug,
             "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lld type=%lld", index,
             firstCell, lastCell, version, type);
  // The range is only ever widened, so the caller has to start each family with a fresh one. This
  // happens before the cell's bytes are checked: a cell that is then refused may already have
  // moved it.
  if (timeRange != nullptr && version != kDefaultVersion) {
    if (version < timeRange->mints_) timeRange->mints_ = version;
    if (version > timeRange->maxts_) timeRange->maxts_ = version;
  }

  int err = 0;
  CellKind kind = CellKind::kNothing;
  if (IsAsyncLayout(type)) {
    const LocalRef<jbyteArray> qualifier(
        jni, static_cast<jbyteArray>(jni->GetObjectField(kvObj_, ids_->FID_KVqualifier)));
    const ByteElements column(jni, qualifier.get(), JNI_ABORT);
    const bool put = type == TYPE_PUT_ROW_ASYNC;
    const LocalRef<jbyteArray> valueArray(
        jni,
        put ? static_cast<jbyteArray>(jni->GetObjectField(kvObj_, ids_->FID_KVvalue)) : nullptr);
    const ByteElements value(jni, valueArray.get(), JNI_ABORT);
    // A null array is refused but an empty one is not: an async delete with an empty qualifier is
    // a legal row delete.
    if (qualifier.get() == nullptr || (put && valueArray.get() == nullptr)) {
      VEKT_TRACE(JniCommon, Err, "A cell of type %lld without its qualifier or value", type);
      return EINVAL;
    }
    (void)CellKindOf(type, false, column.size() == 0, &kind);
    err = WriteCell(enc, kind, BytesOf(column), BytesOf(value), version, firstCell, lastCell);
  } else {
    const bool put = type == TYPE_PUT_ROW || type == TYPE_PUT_ROW_BUFFERED;
    // Only a delete's kind depends on it.
    const bool deleteColumn =
        !put && jni->GetBooleanField(kvObj_, ids_->FID_KVdeleteColumn) == JNI_TRUE;
    std::string_view column;
    std::string_view value;
    // The slices are read before the type is judged, because the kind of a delete depends on
    // whether its column name is empty.
    if (!ReadSlices(put, &column, &value)) return EINVAL;
    if (!CellKindOf(type, deleteColumn, column.empty(), &kind)) {
      VEKT_TRACE(JniCommon, Err, "A cell of put type %lld, which has no cell encoding", type);
      return EINVAL;
    }
    err = WriteCell(enc, kind, column, value, version, firstCell, lastCell);
  }
  if (err != 0) TraceRefusal(type, kind, err);
  // The time covers the reads from Java as well as the encoder, in whole milliseconds: 1999
  // microseconds count as 1 and stay below a threshold of 2. The early EINVAL returns are not
  // timed.
  if (start != 0) {
    const auto ms = static_cast<long long>((MonotonicMicros() - start) / 1000);
    if (ms >= threshold) VEKT_TRACE(ApiCommon, Err, "Encoding took %lld ms", ms);
  }
  return err;
}

// The layout is chosen by whether the serialized bytes are set, not by the put's type. Each
// success adds exactly one qualifier and one value, so values keep the order of the cells, by
// which VektJniPut::processResponse later finds them.
int VektJniKeyValue::readKeyValue(Qualifier* qual, AppendRequest* req) {
  if (ids_ == nullptr) return EINVAL;
  JNIEnv* const jni = env();
  const LocalRef<jobject> serialized(jni, jni->GetObjectField(kvObj_, ids_->FID_KVbytebuf));
  if (serialized.get() != nullptr) {
    std::string_view column;
    std::string_view value;
    if (!ReadSlices(true, &column, &value)) return EINVAL;
    qual->add_qualifiers(column.data(), column.size());
    req->add_values(value.data(), value.size());
    return 0;
  }
  const LocalRef<jbyteArray> qualifier(
      jni, static_cast<jbyteArray>(jni->GetObjectField(kvObj_, ids_->FID_KVqualifier)));
  const LocalRef<jbyteArray> valueArray(
      jni, static_cast<jbyteArray>(jni->GetObjectField(kvObj_, ids_->FID_KVvalue)));
  const ByteElements column(jni, qualifier.get(), JNI_ABORT);
  const ByteElements value(jni, valueArray.get(), JNI_ABORT);
  const std::string_view columnBytes = BytesOf(column);
  const std::string_view valueBytes = BytesOf(value);
  qual->add_qualifiers(columnBytes.data(), columnBytes.size());
  req->add_values(valueBytes.data(), valueBytes.size());
  return 0;
}

void VektJniKeyValue::updateValue(const std::string& newValue) {
  if (ids_ == nullptr) return;
  JNIEnv* const jni = env();
  const LocalRef<jbyteArray> array(
      jni, NewByteArray(jni, {reinterpret_cast<const uint8_t*>(newValue.data()), newValue.size()}));
  if (array.get() == nullptr) {
    // The failed allocation's exception has to be cleared, as further JNI calls follow on this
    // thread. The Java field then keeps its old value.
    jni->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "No room for an appended value of %lld bytes", newValue.size());
    return;
  }
  jni->SetObjectField(kvObj_, ids_->FID_KVvalue, array.get());
}

}  // namespace vekt::fs
