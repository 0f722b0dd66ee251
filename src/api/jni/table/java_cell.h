// One cell of a Java put (com.vekt.fs.jni.VektKeyValue) as the layer sees it: written into a row
// through the row-column encoder, read into an append request, or given an appended value. Java
// lays cells out two ways, chosen by the put's type: the sync layout, column name and value as
// slices of one serialized byte[], and the async layout, two byte[]s of their own. Either way
// the bytes go to one cell writer; every offset, length and array is checked against what Java
// holds before a byte is read (EINVAL otherwise, nothing written).
//
// A cell reaches Java only through its owner's current environment, which the put buffers
// replace when the put moves to a flusher thread. Used by one thread at a time.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "table/request/api_common.h"

namespace vekt::fs {

class AppendRequest;
class Qualifier;
class RowColEncoder;
struct DBTimeRange;
struct KVFieldsInfo;

// Who holds the JNI environment that a cell is to use at this moment.
class JNIOwner {
 public:
  virtual ~JNIOwner() = default;
  virtual JNIEnv* GetJNI() = 0;
};

// What a cell writes into its row.
enum class CellKind {
  kPut,           // the column (when it is the column's first cell), a version, the value
  kDeleteColumn,  // a whole column of one version that deletes every version
  kDeleteExact,   // a whole column of one version that deletes exactly that one
  kDeleteRow,     // a delete of the whole row at the version
  kNothing,       // an exact delete without a column: nothing is written
};

// Whether the slice [off, off + len) of a serialized cell lies inside its `size` bytes, in 64
// bits: what a sync-layout cell's column and value must meet before a byte is read.
bool SliceFits(jint off, jint len, jsize size);

// The kind of a cell of put type `type`, by its layout's rules; false for a type that has no cell
// encoding (the type 29 buffered exact delete among them).
bool CellKindOf(uint8_t type, bool deleteColumn, bool emptyColumn, CellKind* kind);

// The one cell writer of both layouts. 0, E2BIG for a column name or value longer than a cell
// holds, or EINVAL for the encoder's other refusals.
[[nodiscard]] int WriteCell(RowColEncoder* enc, CellKind kind, std::string_view column,
                            std::string_view value, int64_t version, bool firstCell, bool lastCell);

// After the last cell of a family: EINVAL, with an ERROR line, when its cells left a column
// without its last value (a last cell not flagged last), which no reader could decode; else 0.
[[nodiscard]] int FinishCells(const RowColEncoder& enc);

class VektJniKeyValue : public ApiCommonKeyValue {
 public:
  // Takes the local reference `kvObj`. `ids`, when given, are those of its class, vouched for by
  // the array it came from; `scratch`, when given, holds its copied slices in place of its own.
  VektJniKeyValue(JNIOwner* owner, jobject kvObj, const KVFieldsInfo* ids = nullptr,
                  std::string* scratch = nullptr);
  VektJniKeyValue(const VektJniKeyValue&) = delete;
  VektJniKeyValue& operator=(const VektJniKeyValue&) = delete;
  ~VektJniKeyValue() override;

  // Writes the cell for put type `type` and widens `timeRange`, when given, by its version unless
  // that is the default one. `index` is the cell's place in the put, for the trace. 0, EINVAL for
  // a type without an encoding or a cell outside its arrays, or the encoder's refusal.
  [[nodiscard]] int readKeyValue(int index, RowColEncoder* enc, DBTimeRange* timeRange,
                                 uint8_t type);
  // The append form: the column name into `qual`, the value into `req`, from the slices of
  // `serializedKeyValue` when it is set, else from `qualifier` and `value`. 0 or EINVAL.
  [[nodiscard]] int readKeyValue(Qualifier* qual, AppendRequest* req);
  // The appended value into the Java `value` field.
  void updateValue(const std::string& newValue) override;

  // Whether the object is of the cached cell class.
  bool ok() const { return ids_ != nullptr; }
  // The cell's reference, and those its sync layout's reads make, are then not deleted by the
  // adapter: a local frame that stands on its thread frees them.
  void LeaveToFrame() { framed_ = true; }

 private:
  JNIEnv* env() const { return owner_->GetJNI(); }
  // The sync layout's column and value slices into `scratch_`; false when one lies outside the
  // serialized bytes or those are missing.
  bool ReadSlices(bool withValue, std::string_view* column, std::string_view* value);

  JNIOwner* const owner_;
  jobject kvObj_;
  const KVFieldsInfo* const ids_;
  std::string ownScratch_;
  std::string& scratch_;  // the copied slices of the sync layout
  bool framed_ = false;
};

}  // namespace vekt::fs
