// The operation layer's view of a table request. The table operations, the document operations and
// the put buffers see puts, gets, scans, increments, conditional updates, projections, cells,
// results and the caller's identity only through these interfaces, so that the C request objects
// and the Java adapters can both stand behind them.
//
// Borrowing: what a get operation of these interfaces hands out stays the object's. The layer
// keeps it no longer than the operation that asked for it and gives it back exactly once through
// the matching release, on every path, and never frees it itself. A get operation may return a
// view into the object or a new object per call, so one borrow is one release. The only copies a
// caller owns are those of the forms that fill a `StringRef` (`ApiCommonPut::getKey(StringRef*)`
// and `getTableUuid(StringRef*)`), freed with `StringRef::ReleaseMem`.
//
// An object is used by one operation at a time. A put may be touched by a flushing thread after
// its caller's call returned; its owner keeps it alive until its completion has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cluster/identity/api_user.h"

struct iovec;

namespace vekt::fs {

class AppendRequest;
class AppendResponse;
class Arena;
class CheckAndPutRequest;
class CompressedRow;
class FilterMsg;
class GetResponse_Row;
class IncrementRequest;
class IncrementResponse;
class RowColEncoder;
class RowConstraint;
class StringRef;
class TabletSyncStateTracker;
class UpdateAndGetResponse;
class ZSIPutResponse;
struct BulkLoadRow;
struct ScannedRowBytes;
struct TempBuf;

// The put type: what kind of row a put is and how its completion is reported. Bit 0x10 marks a
// delete. Values not listed complete synchronously.
inline constexpr uint8_t TYPE_PUT_ROW = 0;
inline constexpr uint8_t TYPE_PUT_ROW_ASYNC = 1;
inline constexpr uint8_t TYPE_PUT_ROW_BUFFERED = 2;
inline constexpr uint8_t TYPE_DELETE_ROW = 17;
inline constexpr uint8_t TYPE_DELETE_ROW_ASYNC = 18;
inline constexpr uint8_t TYPE_DELETE_ROW_BUFFERED = 19;
inline constexpr uint8_t TYPE_DELETE_COLUMN_ASYNC = 24;
inline constexpr uint8_t TYPE_DELETE_COLUMN_BUFFERED = 25;
inline constexpr uint8_t TYPE_DELETE_COLUMN_EXACT_ASYNC = 28;
inline constexpr uint8_t TYPE_DELETE_COLUMN_EXACT_BUFFERED = 29;
inline constexpr uint8_t kPutTypeDeleteBit = 0x10;

constexpr bool isDeleteType(uint8_t type) { return (type & kPutTypeDeleteBit) != 0; }
// 17, 18 and 19: sent as a delete marker without cells.
constexpr bool isRowDeleteType(uint8_t type) {
  return type == TYPE_DELETE_ROW || type == TYPE_DELETE_ROW_ASYNC ||
         type == TYPE_DELETE_ROW_BUFFERED;
}
constexpr bool isAsyncType(uint8_t type) {
  return type == TYPE_PUT_ROW_ASYNC || type == TYPE_DELETE_ROW_ASYNC ||
         type == TYPE_DELETE_COLUMN_ASYNC || type == TYPE_DELETE_COLUMN_EXACT_ASYNC;
}
constexpr bool isBufferedType(uint8_t type) {
  return type == TYPE_PUT_ROW_BUFFERED || type == TYPE_DELETE_ROW_BUFFERED ||
         type == TYPE_DELETE_COLUMN_BUFFERED || type == TYPE_DELETE_COLUMN_EXACT_BUFFERED;
}

// A row that its producer encoded in advance. The put that carries it owns this record, not what
// it points at. `cb` completes the row with the code of its flush.
struct ARow {
  CompressedRow* crow = nullptr;
  iovec* putVec = nullptr;  // The row's bytes.
  int numPutVec = 0;
  uint64_t streamId = 0;
  void (*cb)(void* cbarg, int status) = nullptr;
  void* cbarg = nullptr;
};

// One cell of a mutation.
class ApiCommonKeyValue {
 public:
  virtual ~ApiCommonKeyValue() = default;
  // Replaces the value with a copy of `newValue`. Only cells that own their bytes take it.
  virtual void updateValue(const std::string& newValue) = 0;
};

// What a read of one row returns: families, columns, time range and versions.
class ApiCommonRowConstraint {
 public:
  explicit ApiCommonRowConstraint(bool maxVersions = false) : setMaxVersions(maxVersions) {}
  virtual ~ApiCommonRowConstraint() = default;
  // Writes families, columns, the time range and, with `setMaxVersions`, the versions limit into
  // `msg`; fields it does not own are left as the caller set them. `isJson` (a document table) and
  // `isRunnel` (a stream's table) are for implementations that encode those differently.
  virtual void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isRunnel) const = 0;

  bool setMaxVersions;  // A version limit is to be sent.
};

// One row to put, delete or row-mutate; also the carrier of an append, a check-and-put and the
// rows of an update-and-get.
class ApiCommonPut {
 public:
  explicit ApiCommonPut(bool isPrivilegedOp = false, bool runnelCompactionOp = false)
      : isPrivilegedOp_(isPrivilegedOp), runnelCompactionOp_(runnelCompactionOp) {}
  virtual ~ApiCommonPut() = default;

  // The uuid of the table the row is meant for, or null (C puts carry none). Asked once per
  // accepted row while the caller's thread is still there, so that the later flush finds it.
  virtual StringRef* getTableUuid() = 0;
  // Fills `uuid` with a copy the caller owns; empty without one.
  virtual void getTableUuid(StringRef* uuid) = 0;
  // The row as its producer encoded it, sent as it stands and completed by gatewayCallback; or
  // null.
  virtual ARow* getARow() = 0;
  // The append form of the row: its columns into `rc`, one value per cell into `appendReq`.
  [[nodiscard]] virtual int readKeyValues(RowConstraint* rc, AppendRequest* appendReq,
                                          bool isJson) = 0;
  virtual void setTimeStamp(int64_t ts) = 0;
  // Sent with the delete marker of a whole-row delete.
  virtual int64_t getTimeStamp() = 0;
  // The put type; it does not change while the row is in flight.
  virtual uint8_t getType() = 0;
  virtual int getNumCells() = 0;
  virtual int getNumFamilies() = 0;
  // Bytes of key, family names, qualifiers and values.
  virtual int getRowSize() = 0;
  // Fills `k` with a new copy of the key, the caller's to free.
  virtual void getKey(StringRef* k) = 0;
  // The key, the put's own, valid until releaseKey.
  virtual StringRef* getKey() = 0;
  virtual void releaseKey() = 0;
  // The row's cells into whichever of `crow` (a put request's row), `brow` (a bulk-load row) or
  // `rowEncoder` is given. `*counter` is the bytes the request's data has taken so far and `start`
  // its value before this row. Called only through ParseRow and ParseRowNoReleaseRef.
  [[nodiscard]] virtual int encodeRow(CompressedRow* crow, BulkLoadRow* brow,
                                      RowColEncoder* rowEncoder, size_t start, size_t* counter,
                                      bool isJson) = 0;
  // The row as the mutation of a check-and-put, through `rowEncoder` into `tempBuf`.
  [[nodiscard]] virtual int encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf,
                                      CheckAndPutRequest* cnpReq, bool isJson) = 0;
  // Drops what keeps the caller's data alive; afterwards only what was copied into a request may
  // be used.
  virtual void releaseInternalReference() = 0;
  // Makes the put's data outlive the caller's call; once per row, before a put buffer takes it.
  virtual void acquireGlobalReference() = 0;
  // Completes an asynchronous or buffered row and every row chained behind it with `status`.
  virtual void callBack(int status) = 0;
  // Completes a row that carries an ARow.
  virtual void gatewayCallback(int status) = 0;
  // Links `next` behind this row in a completion chain.
  virtual void setNext(ApiCommonPut* next) = 0;
  virtual void setStatus(int status) = 0;
  virtual bool getStatus() { return true; }
  // The cell at `index`, borrowed until releaseKeyValue or releaseAllKeyValues.
  virtual ApiCommonKeyValue* getKeyValue(int index) = 0;
  virtual void releaseKeyValue(ApiCommonKeyValue* kv) = 0;
  virtual void releaseAllKeyValues() = 0;
  // The JNI environment of the thread that calls next; null and ignored outside Java.
  virtual void setEnv(void* env) = 0;
  // Takes an append's reply: the new values when `needResult` was set. 0, or -EINVAL for a reply
  // that does not match the row, which then keeps no part of it.
  [[nodiscard]] virtual int processResponse(const AppendResponse& appendResp) = 0;
  // Called for every row after its flush; synchronous rows were released when encoded.
  virtual void releaseAsyncBufferedInternalReference() {
    if (isAsyncRequest() || isBufferedRequest()) releaseInternalReference();
  }
  // Whether whoever ends the row's life in the layer (a put buffer after its flush, or the layer
  // for a row it did not accept) destroys the object; else it stays its owner's.
  virtual bool shouldBeFreedDuringFlush() = 0;
  virtual void setSchemaVn(uint64_t /*schemaVn*/) {}
  // Asks the processor for the memory that encoding the row reads, ahead of its turn, for a flush
  // whose rows another thread wrote last: the row's own fields, or, with `deep`, what they point
  // at, which reads those fields and so follows a shallow call by a few rows. Changes nothing.
  virtual void Prefetch(bool /*deep*/) const {}
  // Object-store index hooks; the defaults do nothing and answer false.
  virtual void AddZSIActionToCompressedRow(CompressedRow* /*crow*/, const StringRef* /*key*/) {}
  virtual void AddMinSnapIdToCompressedRow(CompressedRow* /*crow*/, const StringRef* /*key*/) {}
  virtual void ProcessZSIPutResponse(const ZSIPutResponse& /*zsiPutResp*/, uint64_t /*schemaVn*/) {}
  virtual bool IsZSIPut() { return false; }
  virtual bool IsZSIRequest() { return false; }
  virtual bool IsZSIGenerateVersionId() { return false; }
  virtual void PopulateZSICheckRowParams() {}

  void setNeedResult(bool need) { needResult = need; }
  bool isAsyncRequest() { return isAsyncType(getType()); }
  bool isBufferedRequest() { return isBufferedType(getType()); }
  bool isPrivilegedOp() const { return isPrivilegedOp_; }
  bool runnelCompactionOp() const { return runnelCompactionOp_; }

  // The caller wants the row's values as they stand after the operation.
  bool needResult = false;
  const bool isPrivilegedOp_;
  const bool runnelCompactionOp_;
};

// The row of `put` into `crow` or `brow` (see encodeRow). A whole-row delete sets the row's
// delete flag and, unless `isJson`, its timestamp, and encodes nothing; any other type clears the
// flag and encodes the cells. ParseRow then releases the internal reference of a synchronous put;
// ParseRowNoReleaseRef leaves it.
[[nodiscard]] int ParseRow(ApiCommonPut* put, CompressedRow* crow, BulkLoadRow* brow,
                           RowColEncoder* enc, size_t start, size_t* counter, bool isJson);
[[nodiscard]] int ParseRowNoReleaseRef(ApiCommonPut* put, CompressedRow* crow, BulkLoadRow* brow,
                                       RowColEncoder* enc, size_t start, size_t* counter,
                                       bool isJson);

// One get, alone or in a batch: the layer asks it for its key, constraint and filter, and hands it
// its reply row.
class ApiCommonGet {
 public:
  virtual ~ApiCommonGet() = default;
  // The arena chain stored by setAllocator, or null.
  virtual Arena* getAllocator() = 0;
  // Stores the head of the arena chain that holds the results; its holder frees the chain.
  virtual void setAllocator(uint64_t arena) = 0;
  virtual ApiCommonRowConstraint* getRowConstraint() = 0;
  virtual void releaseRowConstraint(ApiCommonRowConstraint* rc) = 0;
  // Null without a filter; a null one is released too.
  virtual FilterMsg* getFilterMsg() = 0;
  virtual void releaseFilterMsg(FilterMsg* msg) = 0;
  virtual StringRef* getKey() = 0;
  // Takes back exactly the pointer getKey returned.
  virtual void releaseKey(StringRef* key) = 0;
  // The reply row, over the reply's data `iov`, which must outlive the result; result memory
  // comes from `arena` when given. 0, or -EINVAL for a row that does not fit `iov` or does not
  // decode.
  [[nodiscard]] virtual int32_t setResult(const iovec* iov, const GetResponse_Row& grow,
                                          bool isJson, uint64_t schemaVn, Arena* arena) = 0;
  // The JNI environment of the request; null for C requests.
  virtual void* getEnv() = 0;

  // The get op whose reply holds this request's row, and the row's place in it.
  void* getBatchOp() const { return batchOp_; }
  int getBatchIdx() const { return batchIdx_; }
  void setBatchOp(void* op, int idx) {
    batchOp_ = op;
    batchIdx_ = idx;
  }

 private:
  void* batchOp_ = nullptr;
  int batchIdx_ = -1;
};

// The parameters of one scan. Everything borrowed is given back before the scanner runs.
class ApiCommonScan {
 public:
  virtual ~ApiCommonScan() = default;
  virtual ApiCommonRowConstraint* getRowConstraint() = 0;
  virtual void releaseRowConstraint(ApiCommonRowConstraint* rc) = 0;
  // Null without a filter.
  virtual FilterMsg* getFilterMsg() = 0;
  virtual void releaseFilterMsg(FilterMsg* msg) = 0;
  // The range [start, stop); an empty key is no bound.
  virtual StringRef* getStartKey() = 0;
  virtual StringRef* getStopKey() = 0;
  virtual void releaseStartKey(StringRef* key) = 0;
  virtual void releaseStopKey(StringRef* key) = 0;
  // Whether the table's buffered puts are flushed before the scan reads.
  virtual bool getShouldFlush() = 0;
  // Whether document rows come back decompressed.
  virtual bool getShouldDecompress() = 0;
};

// One row of counter increments.
class ApiCommonIncrement {
 public:
  virtual ~ApiCommonIncrement() = default;
  // The columns to increment, into the request's constraint.
  virtual void encodeRowConstraintMsg(RowConstraint* rowConstraint, bool isJson, bool isRunnel) = 0;
  virtual int getNumColumns() = 0;
  // One delta per column, in the constraint's order.
  virtual void encodeIncDeltas(IncrementRequest* request) = 0;
  virtual StringRef* getKey() = 0;
  virtual void releaseKey(StringRef* key) = 0;
  // Takes the reply with the new values. 0, or an error, the object then unchanged.
  [[nodiscard]] virtual int processResponse(const IncrementResponse& reply) = 0;
};

// Where a conditional update of rows reports whether the condition held and whether the update
// was applied.
class ApiCommonUpdateAndGet {
 public:
  virtual ~ApiCommonUpdateAndGet() = default;
  // The operation's final status.
  virtual void setStatus(int status) = 0;
  virtual void setConditionSuccess(bool held) = 0;
  virtual void setUpdateStatus(int status) = 0;
  virtual void setConditionStatus(int status) = 0;
  // Takes the per-row statuses of the reply (null when the send failed); returns the error the
  // operation carries on with: `inErr`, unless the object has one of its own to report.
  [[nodiscard]] virtual int processResponse(const UpdateAndGetResponse* reply, int inErr) = 0;
};

// One result row of a scan, or of a record read from an encoded row.
class ApiCommonResult {
 public:
  virtual ~ApiCommonResult() = default;
  // One row of a scan reply. 0 or an error, nothing decoded.
  [[nodiscard]] virtual int parseScannedRow(const ScannedRowBytes& srow, bool isJson) = 0;
  // A stored row whose key and streams are in `crowbuf`, `crowbufLen` bytes that must outlive the
  // result. 0, or -EINVAL, nothing decoded, for a row that does not fit them.
  [[nodiscard]] virtual int extractResult(const char* crowbuf, size_t crowbufLen,
                                          const CompressedRow& crow) = 0;
};

// The owner of per-tablet trackers that wait until a table's secondary indexes have caught up.
// Never destroyed through this interface.
class ApiCommonIndexSyncStateTracker {
 public:
  // Called when `tracker`'s tablet moved or split, after its cached entry was dropped: registers
  // the tracker's key range again, with new trackers for the tablets that now cover it.
  virtual void reenqueueKeyRange(TabletSyncStateTracker* tracker) = 0;

 protected:
  ~ApiCommonIndexSyncStateTracker() = default;
};

}  // namespace vekt::fs
