// One Java put (com.vekt.fs.jni.VektPut) as the layer's put: a put, delete or row mutation, an
// append, a check-and-put, an update-and-get row or a bulk-load row. It reads Java only when the
// layer asks: the type once, the key and table id once and kept, each count and the time stamp
// at every ask, the cells one at a time while a row is encoded.
//
// A put handed to the put buffers outlives its native: it holds a global reference to its Java
// object from its buffering until it completes, and is used, completed and destroyed on the
// flusher thread whose environment setEnv gave it. Every check of what Java promises (counts
// against arrays, slices against bytes, buffers against their capacity) is made where the row
// is encoded: a put that breaks one fails with EINVAL. Used by one thread at a time.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "api/jni/table/java_cell.h"
#include "table/request/api_common.h"

namespace vekt::fs {

class StringRef;
struct PutFieldsInfo;

class VektJniPut : public ApiCommonPut, public JNIOwner {
 public:
  // Takes the local reference `putObj`. `ids`, when given, are those of its class, vouched for by
  // the array it came from.
  VektJniPut(JNIEnv* env, jobject putObj, const PutFieldsInfo* ids = nullptr);
  VektJniPut(const VektJniPut&) = delete;
  VektJniPut& operator=(const VektJniPut&) = delete;
  ~VektJniPut() override;

  // Whether the object is of the cached put class; every other operation needs it.
  bool ok() const { return ids_ != nullptr; }
  // Whether the Java put has a key array.
  bool HasKey();
  // Holds the Java put by a global reference in place of the local one, which is deleted: a row
  // handed to the put buffers then keeps no local reference of the native's frame. False when
  // the VM has no room for the reference: the local one is kept, and the VM's OutOfMemoryError
  // is left pending for the caller to deal with.
  [[nodiscard]] bool HoldGlobally();
  // Forgets the Java put without deleting the reference, which belongs to the native's caller.
  void resetInternalReference() { putObj_ = nullptr; }
  // The key's bytes into `buffer` of `room` bytes: their count, or -1 when they do not fit (or the
  // put has no key), nothing written.
  int64_t copyKey(char* buffer, size_t room);
  // The sum of the cells of the put's first numFamilies families, or -1 for counts that do not
  // fit the put's arrays.
  int64_t CountedCells();

  // ApiCommonPut.
  StringRef* getTableUuid() override;
  void getTableUuid(StringRef* uuid) override;
  ARow* getARow() override { return nullptr; }
  [[nodiscard]] int readKeyValues(RowConstraint* rc, AppendRequest* appendReq,
                                  bool isJson) override;
  void setTimeStamp(int64_t ts) override;
  int64_t getTimeStamp() override;
  uint8_t getType() override { return type_; }
  int getNumCells() override;
  int getNumFamilies() override;
  // Java's estimate, at least the key's length and at most INT32_MAX.
  int getRowSize() override;
  void getKey(StringRef* k) override;
  StringRef* getKey() override;
  void releaseKey() override;
  [[nodiscard]] int encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
                              size_t start, size_t* counter, bool isJson) override;
  [[nodiscard]] int encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf,
                              CheckAndPutRequest* cnpReq, bool isJson) override;
  void releaseInternalReference() override;
  void acquireGlobalReference() override;
  // Writes `status` into the Java put and calls its done(): one upcall for the put and the
  // chain behind it, which Java walks through `next`. An exception it throws is taken as
  // java_upcall.h says.
  void callBack(int status) override;
  void gatewayCallback(int status) override;
  // Links `next`'s Java put behind this one; a null `next` leaves the link as it is.
  void setNext(ApiCommonPut* next) override;
  void setStatus(int status) override;
  ApiCommonKeyValue* getKeyValue(int index) override;
  void releaseKeyValue(ApiCommonKeyValue* kv) override;
  void releaseAllKeyValues() override;
  void setEnv(void* env) override { env_ = static_cast<JNIEnv*>(env); }
  // The row's time and the new values into the Java put and its cells, the i-th value into the
  // i-th cell. -EINVAL, nothing written, when the cells are fewer than the values.
  [[nodiscard]] int processResponse(const AppendResponse& appendResp) override;
  bool shouldBeFreedDuringFlush() override { return true; }

  // JNIOwner.
  JNIEnv* GetJNI() override { return env_; }

 private:
  // The families of the put and their cell counts, pinned; ok() only when numFamilies is at
  // least 0 and both arrays hold that many entries, none negative.
  class Families;

  // The cells of one family in order into the encoder, from `*position` on.
  [[nodiscard]] int EncodeCells(int family, int cells, int* position, RowColEncoder* enc,
                                DBTimeRange* timeRange);
  // The put's encoded document buffers, their positions and their limits: read from Java once a
  // put, and each family's bytes once.
  class EncodedBuffers;

  // The encoded bytes of family index `index` into `bytes`, fetched at the first ask and served
  // from the cache after: a family without a buffer gets the family's delete record. 0 with no
  // bytes for a family left out (past the buffers, or its position not below its limit), EINVAL
  // for buffers, positions or limits that do not fit.
  [[nodiscard]] int getEncodedBuffer(int index, std::string_view* bytes);
  // Gives the encoded buffers back: their references, copies and pinned bounds.
  void releaseAllEncBufObjs();
  // Family `family`'s encoded document bytes into the encoder and an entry of `crow`; a family
  // left out writes nothing. 0, EINVAL as getEncodedBuffer, or the encoder's refusal.
  [[nodiscard]] int EncodeDocumentFamily(int family, int id, CompressedRow* crow,
                                         RowColEncoder* enc, size_t* start, const size_t* counter);
  void DropCellArray();
  // Reads the put's cell array, once.
  void LoadCells();
  // A new local reference to cell `index`, or null (traced) for an index outside the cells or a
  // missing element.
  jobject CellAt(int index);

  JNIEnv* env_;
  jobject putObj_;
  const PutFieldsInfo* const ids_;
  bool globalRef_ = false;
  uint8_t type_ = 0;
  jobjectArray keyvalArray_ = nullptr;  // a local reference of env_, while cells are read
  int totalKeyValues_ = 0;
  std::vector<VektJniKeyValue*> keyValues_;  // owned; one slot per element of keyvals
  const KVFieldsInfo* cellIds_ = nullptr;    // for every cell, when keyvals vouches for them
  std::string cellScratch_;                  // the slices of the cell being encoded
  StringRef* key_ = nullptr;
  StringRef* tableUuid_ = nullptr;
  std::unique_ptr<EncodedBuffers> encoded_;  // while a document row is encoded
};

}  // namespace vekt::fs
