// What the put buffers need of one buffered mutation. The operation layer's put objects (C and
// Java) stand behind it; a put buffer holds them from the put until its flush has completed them.
//
// A mutation is used by one thread at a time: the putting thread, then the flusher that encodes
// and completes it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

struct BulkLoadRow;
class CompressedRow;
class RowColEncoder;
class ZSIPutResponse;

// How a put's completion is reported, and what kind of row it is.
enum PutType : uint8_t {
  TYPE_PUT_ROW = 0,
  TYPE_PUT_ROW_ASYNC = 1,
  TYPE_PUT_ROW_BUFFERED = 2,
  TYPE_DELETE_ROW = 17,
  TYPE_DELETE_ROW_ASYNC = 18,
  TYPE_DELETE_ROW_BUFFERED = 19,
  TYPE_DELETE_COLUMN_ASYNC = 24,
  TYPE_DELETE_COLUMN_BUFFERED = 25,
  TYPE_DELETE_COLUMN_EXACT_ASYNC = 28,
  TYPE_DELETE_COLUMN_EXACT_BUFFERED = 29,
};
constexpr uint8_t kPutTypeDeleteBit = 0x10;

// A row that its producer encoded in advance: its entry, its bytes and how to complete it.
struct ARow {
  const CompressedRow* crow = nullptr;
  const iovec* iovs = nullptr;
  int niov = 0;
  uint64_t streamId = 0;
  void (*cb)(void* arg, int err) = nullptr;
  void* cbarg = nullptr;
};

class BufferedPut {
 public:
  explicit BufferedPut(bool isPrivilegedOp = false, bool runnelCompactionOp = false)
      : isPrivilegedOp_(isPrivilegedOp), runnelCompactionOp_(runnelCompactionOp) {}
  virtual ~BufferedPut() = default;

  // Null when the put carries no table uuid.
  virtual StringRef* getTableUuid() { return nullptr; }
  virtual ARow* getARow() { return nullptr; }
  virtual int64_t getTimeStamp() = 0;
  virtual uint8_t getType() = 0;
  virtual int getNumCells() = 0;
  virtual int getNumFamilies() = 0;
  virtual int getRowSize() = 0;
  // Owned by the put, valid until it is destroyed.
  virtual StringRef* getKey() = 0;
  // Encodes the cells through `rowEncoder`; `*counter` is the bytes its sink has taken, `start`
  // its value before this row. 0 or an error.
  [[nodiscard]] virtual int encodeRow(CompressedRow* crow, BulkLoadRow* brow,
                                      RowColEncoder* rowEncoder, size_t start, size_t* counter,
                                      bool isJson) = 0;
  virtual void releaseInternalReference() {}
  // Completes this row and every row linked behind it with setNext.
  virtual void callBack(int status) = 0;
  virtual void gatewayCallback(int err) {
    if (const ARow* row = getARow(); row != nullptr && row->cb != nullptr) row->cb(row->cbarg, err);
  }
  virtual void setNext(BufferedPut* next) = 0;
  virtual void setEnv(void* /*env*/) {}
  virtual void releaseAsyncBufferedInternalReference() {
    if (isAsyncRequest() || isBufferedRequest()) releaseInternalReference();
  }
  // False: after the flush the buffer forgets the put, which stays its owner's.
  virtual bool shouldBeFreedDuringFlush() = 0;
  virtual void setSchemaVn(uint64_t /*schemaVn*/) {}
  virtual void AddZSIActionToCompressedRow(CompressedRow* /*crow*/, StringRef* /*key*/) {}
  virtual void AddMinSnapIdToCompressedRow(CompressedRow* /*crow*/, StringRef* /*key*/) {}
  virtual void ProcessZSIPutResponse(const ZSIPutResponse* /*resp*/, uint64_t /*schemaVn*/) {}
  virtual bool IsZSIGenerateVersionId() { return false; }

  static bool IsAsyncType(uint8_t type) {
    return type == TYPE_PUT_ROW_ASYNC || type == TYPE_DELETE_ROW_ASYNC ||
           type == TYPE_DELETE_COLUMN_ASYNC || type == TYPE_DELETE_COLUMN_EXACT_ASYNC;
  }
  static bool IsBufferedType(uint8_t type) {
    return type == TYPE_PUT_ROW_BUFFERED || type == TYPE_DELETE_ROW_BUFFERED ||
           type == TYPE_DELETE_COLUMN_BUFFERED || type == TYPE_DELETE_COLUMN_EXACT_BUFFERED;
  }
  bool isAsyncRequest() { return IsAsyncType(getType()); }
  bool isBufferedRequest() { return IsBufferedType(getType()); }
  bool isPrivilegedOp() const { return isPrivilegedOp_; }
  bool runnelCompactionOp() const { return runnelCompactionOp_; }

 private:
  const bool isPrivilegedOp_;
  const bool runnelCompactionOp_;
};

// The room a put takes in a buffer: its bytes, one per family and 7 per cell. The one estimate
// that both the buffers' page count and a conditional update's reservation use.
inline int64_t PutSizeEstimate(BufferedPut& put) {
  return int64_t{put.getRowSize()} + put.getNumFamilies() + int64_t{7} * put.getNumCells();
}

// The largest estimate that a row, or the mutations of one row, may have.
constexpr int64_t kMaxBufferedRowBytes = 2'147'483'646;

// Writes the put's cells for a request: a whole-row delete as the delete marker alone. Keeps the
// put's internal reference.
[[nodiscard]] int ParseRowNoReleaseRef(BufferedPut& put, CompressedRow* crow,
                                       RowColEncoder* rowEncoder, size_t start, size_t* counter,
                                       bool isJson);
// The same, then gives a synchronous put's internal reference up, whatever the result.
[[nodiscard]] int ParseRow(BufferedPut& put, CompressedRow* crow, RowColEncoder* rowEncoder,
                           size_t start, size_t* counter, bool isJson);

}  // namespace vekt::fs
