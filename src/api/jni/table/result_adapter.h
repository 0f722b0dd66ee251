// Rows into the Java result object: one byte array of the row's bytes, its size, the key's length,
// and per family block its offset and id. The Java side decodes the blocks. Every row is checked
// with the C fillers' checks before anything is written: a row that does not fit its bytes fails
// with -EINVAL and leaves the object as it was.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "table/request/api_common.h"

struct iovec;

namespace vekt::fs {

class CompressedRow;
class GetResponse_Row;
struct ResultFieldsInfo;

class VektJniResult : public ApiCommonResult {
 public:
  // Takes the local reference `resultObj`, which may be null: then every fill is -EINVAL.
  VektJniResult(JNIEnv* env, jobject resultObj);
  // The same with the ids of the object's class already at hand (for the elements of an array
  // checked whole), or null for -EINVAL.
  VektJniResult(JNIEnv* env, jobject resultObj, const ResultFieldsInfo* ids);
  VektJniResult(const VektJniResult&) = delete;
  VektJniResult& operator=(const VektJniResult&) = delete;
  ~VektJniResult() override;

  // The key and the row: `keyLength` set, offsets from the key's length. 12 when an array
  // cannot be made.
  [[nodiscard]] int parseScannedRow(const ScannedRowBytes& srow, bool isJson) override;
  // The key and the streams, or the key alone and the delete flag for a delete marker. -1 when
  // an int array cannot be made, 12 for the byte array.
  [[nodiscard]] int extractResult(const char* crowbuf, size_t crowbufLen,
                                  const CompressedRow& crow) override;
  // A get reply's row, at `grow.offset` of the reply's data: the streams only, `keyLength` and
  // the delete flag untouched. 12 when an array cannot be made.
  [[nodiscard]] int FillGetRow(const iovec& data, const GetResponse_Row& grow);

  void releaseInternalReference();
  // The result object's reference and those of the arrays the fills make are then not deleted
  // by the adapter: a local frame of the caller's frees them.
  void LeaveToFrame() { owned_ = false; }

 private:
  // The blocks' offsets and ids into the object; false when an array cannot be made.
  bool SetBlocks(const int32_t* offsets, const int32_t* ids, size_t count);
  bool SetBytes(const char* bytes, size_t size);

  JNIEnv* const jniEnv_;
  const ResultFieldsInfo* const resultFieldsInfo_;
  jobject resultObj_;
  bool owned_ = true;
};

}  // namespace vekt::fs
