/*
 * Stores one cell's qualifier and value and writes them into requests. One readKeyValue feeds the
 * row encoder, choosing by mutation type between a value and a delete; the other appends to
 * protobuf lists. copyValue_ decides ownership: when set, the qualifier and value are arrays that
 * the destructor frees, otherwise they are the caller's.
 */
#include "table/request/key_value.h"

#include <cerrno>
#include <cstring>

#include "format/rowcol/encoder.h"
#include "format/rowcol/row_meta.h"
#include "proto/dbserver.pb.h"
#include "table/request/duplicate.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

const char* AsChars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

}  // namespace

VektCKeyValue::VektCKeyValue(const VektCKeyValue& other) : copyValue_(true) {
  setQualifier(other.qualifier_, other.qualLength_);
}

VektCKeyValue::~VektCKeyValue() {
  if (copyValue_) {
    delete[] qualifier_;
    delete[] value_;
  }
}

void VektCKeyValue::StoreCopy(const uint8_t*& slot, size_t& slotLen, const uint8_t* bytes,
                              size_t len) {
  // The old bytes go first, so `bytes` must not point into them. The slot is nulled before the
  // copy so that a failed allocation cannot lead to a second free in the destructor.
  delete[] slot;
  slot = nullptr;
  if (bytes != nullptr) slot = reinterpret_cast<uint8_t*>(duplicateBuffer(bytes, len, 0));
  // The length is kept even for null bytes, so readers must check the pointer before trusting it.
  slotLen = len;
}

void VektCKeyValue::updateValue(const std::string& newValue) {
  Store(value_, valLength_, reinterpret_cast<const uint8_t*>(newValue.data()), newValue.size());
}

int VektCKeyValue::readKeyValue(int index, RowColEncoder* enc, DBTimeRange* timeRange,
                                char type) const {
  VEKT_TRACE(LibHdfsApi, Debug,
             "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lld, type = %lld",
             index, firstCell_, lastCell_, ts_, type);
  if (timeRange != nullptr && !isLatestTimeStamp(ts_)) {
    // Two separate tests, so a range that starts inverted takes both ends from its first cell. A
    // range of 100 to 200 with a stamp of 250 becomes 100 to 250.
    if (ts_ < timeRange->mints_) timeRange->mints_ = ts_;
    if (ts_ > timeRange->maxts_) timeRange->maxts_ = ts_;
  }

  // A delete of one column: its name, one last value, then the marker.
  auto deleteOf = [&](bool exact) {
    int err = enc->PutColumn(AsChars(qualifier_), qualLength_);
    if (err == 0) err = enc->PutValue(ts_, true);
    if (err == 0) err = exact ? enc->PutDeleteExact() : enc->PutDelete();
    return CellWriteError(err, qualLength_, 0);
  };

  int err = 0;
  switch (static_cast<uint8_t>(type)) {
    case 0:
    case 1:
    case 2:
      // Versions of one column share its name: for three of them, with the flags set on the first
      // and last, PutColumn runs once and PutValue three times, the third closing the column.
      if (firstCell_) err = enc->PutColumn(AsChars(qualifier_), qualLength_);
      if (err == 0) err = enc->PutValue(ts_, lastCell_);
      if (err == 0) {
        err = deleteColumn_ ? enc->PutDelete() : enc->PutBinary(AsChars(value_), valLength_);
      }
      // The encoder's refusal is -1, which its callers would hand on as an errno value.
      err = CellWriteError(err, qualLength_, deleteColumn_ ? 0 : valLength_);
      if (err != 0) VEKT_TRACE(LibHdfsApi, Err, "Put row failed %lld type %lld", err, type);
      return err;
    case 20:
    case 25:
    case 28:
      // Tested before the empty qualifier: a column delete whose qualifier is empty removes that
      // column, not the whole row.
      if (deleteColumn_) {
        err = deleteOf(true);
      } else if (qualLength_ == 0) {
        err = CellWriteError(enc->BuildRowDelete(ts_), 0, 0);
      } else {
        err = deleteOf(false);
      }
      if (err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Delete failed %lld type %lld qual %lld del %lld", err, type,
                   qualLength_, deleteColumn_);
      }
      return err;
    case 24:
      // deleteColumn_ is not consulted for this type, so an empty qualifier always deletes the
      // row.
      err = qualLength_ == 0 ? CellWriteError(enc->BuildRowDelete(ts_), 0, 0) : deleteOf(false);
      if (err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Delete async failed %lld type %lld qual %lld", err, type,
                   qualLength_);
      }
      return err;
    default:
      // Other types write nothing and count as success.
      return 0;
  }
}

int VektCKeyValue::readKeyValue(Qualifier* qualifiers, AppendRequest* values) const {
  // One qualifier and one value are added per call, nulls as empty strings, so the two lists stay
  // paired by position.
  qualifiers->add_qualifiers(qualifier_ == nullptr ? "" : AsChars(qualifier_),
                             qualifier_ == nullptr ? 0 : qualLength_);
  if (longValueSet_) {
    char bytes[sizeof(longValue_)];
    // The number goes out in the machine's byte order: on a little-endian one, 5 is the byte 05
    // and then seven zeros.
    memcpy(bytes, &longValue_, sizeof(bytes));
    values->add_values(bytes, sizeof(bytes));
  } else {
    values->add_values(value_ == nullptr ? "" : AsChars(value_),
                       value_ == nullptr ? 0 : valLength_);
  }
  return 0;
}

void VektCKeyValue::debugPrint() const {
  if (!VEKT_TRACE_ON(LibHdfsApi, Debug)) return;
  // Caller bytes, not text: printed by their length, so nothing past them is read.
  const Printable column(qualifier_, qualLength_);
  if (longValueSet_) {
    VEKT_TRACE(LibHdfsApi, Debug, "  KV: Column: %s, Value: %s", column,
               Printable(&longValue_, sizeof(longValue_)));
  } else {
    VEKT_TRACE(LibHdfsApi, Debug, "  KV: Column: %s, Value: %s", column,
               Printable(value_, valLength_));
  }
}

}  // namespace vekt::fs
