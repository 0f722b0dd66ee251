// What a Java read asks for: the row constraint of its families, columns, time range and
// versions, written into the request's message, and its serialized filter.
#pragma once

#include <jni.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "table/request/api_common.h"

namespace vekt::fs {

class FilterMsg;
class RowConstraint;

// Whether the Java row constraint `rc` can be encoded: not null, of the cached class, and with
// counts that stay inside its arrays (each family's column count at least 0, all of them no more
// than `columns` holds, no null name among those read, and no more projected ordinals than given).
// Checked by a native before the layer is called, since the encoding has no way to fail.
bool RowConstraintFits(JNIEnv* env, jobject rc);

// Over a Java row constraint that RowConstraintFits accepted; takes the local reference.
class VektJniRowConstraint : public ApiCommonRowConstraint {
 public:
  VektJniRowConstraint(JNIEnv* env, jobject rc, bool setMaxVer)
      : ApiCommonRowConstraint(setMaxVer), jniEnv_(env), rowConstraintObj_(rc) {}
  VektJniRowConstraint(const VektJniRowConstraint&) = delete;
  VektJniRowConstraint& operator=(const VektJniRowConstraint&) = delete;
  ~VektJniRowConstraint() override;

  // Families and columns; on a document table each family's names sorted by CompareJsonColumns
  // with those a name before covers left out; the time range, whose unbounded ends are left out;
  // the versions when asked; the delete markers only when asked; the document fields only for a
  // document table, `readallcfs` false for a stream's.
  void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isRunnel) const override;

  // Deletes the local reference; once.
  void releaseInternalReference();

 private:
  JNIEnv* const jniEnv_;
  jobject rowConstraintObj_;
};

// The filter in the byte[] field `field` of `object`, or null for a null or empty array, which the
// layer takes for no filter. False, with `*msg` null and an ERROR line, for bytes that do not
// parse.
bool ReadJavaFilter(JNIEnv* env, jobject object, jfieldID field, std::unique_ptr<FilterMsg>* msg);

// The order of document column names: field paths compared segment by segment; names that are no
// field path after all that are, among themselves by their bytes.
bool CompareJsonColumns(std::pair<const char*, size_t> a, std::pair<const char*, size_t> b);

}  // namespace vekt::fs
