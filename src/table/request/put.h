// The mutations of the C table API: `VektCMutation`, what every mutation has (table, namespace,
// type code, its row as a row constraint, the result a reply makes), and `VektCPut`, the put,
// delete or append that the operation layer and the put buffers drive through `ApiCommonPut`.
//
// A put owns its row constraint (families and cells) and its ready-row record; it borrows its key
// and its table and namespace names, which must outlive it, and the objects a ready row points
// at. The result it makes is handed on to whoever completes the mutation (getResult, then
// resetResult) and is never freed by the put. Used by one thread at a time: built on the
// caller's, then completed on a worker's or a flusher's. A flush only notes the result it owes a
// put; the first getResult makes it, on the thread that completes the put and, most often, frees
// the result too, so that its memory stays on one processor.
#pragma once

#include <sys/uio.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "table/request/api_common.h"
#include "table/request/row_constraint.h"

namespace vekt::fs {

class ClientAsyncHandle;
class VektCCell;
class VektCPut;
class VektCResult;
class ZSIPutInfo;

class VektCMutation {
 public:
  explicit VektCMutation(char type) : type_(type), rc_(&arena_) {}
  VektCMutation(const VektCMutation&) = delete;
  VektCMutation& operator=(const VektCMutation&) = delete;
  virtual ~VektCMutation() = default;

  virtual void setGenerateVersionId(bool /*on*/) {}
  virtual void setMinSnapId(uint64_t /*id*/) {}
  virtual void setNeedResult(bool need) = 0;
  // Borrows the bytes as the row key. 0.
  virtual int setRow(const uint8_t* key, size_t len) = 0;
  // The put, append or delete this is; null for an increment.
  virtual VektCPut* asPut() { return nullptr; }

  // Row type of puts and deletes; an increment has one that nothing reads.
  void setType(char type) { type_ = type; }
  char getType() const { return type_; }
  void setTable(const char* name, size_t len) {
    tableName_ = name;
    tableLen_ = len;
  }
  void setNameSpace(const char* name, size_t len) {
    nsName_ = name;
    nsLen_ = len;
  }
  const char* getTableName() const { return tableName_; }
  size_t getTableNameLen() const { return tableLen_; }
  const char* getNameSpace() const { return nsName_; }
  size_t getNameSpaceLen() const { return nsLen_; }
  VektCRowConstraint& getRowConstraint() { return rc_; }
  const VektCRowConstraint& getRowConstraint() const { return rc_; }
  // Made here when a flush noted it as due.
  VektCResult* getResult() {
    if (resultDue_) MakeDueResult();
    return result_;
  }
  // Forgets the result without destroying it: its new holder does. One still due is not made.
  void resetResult() {
    result_ = nullptr;
    resultDue_ = false;
  }

  // The room of the row's families and cells that is taken first: one family of up to four cells.
  static constexpr size_t kFirstChunk = 512;

  // Files the row's families and cells first in `bytes` of room that the mutation's owner keeps
  // beside it (aligned for any object, outliving the mutation), then in chunks of the mutation's
  // own. Only before the first cell.
  void useFirstRoom(void* room, size_t bytes) { arena_.UseFirstRoom(room, bytes); }

 protected:
  // Makes the due result and clears `resultDue_`.
  virtual void MakeDueResult() { resultDue_ = false; }

  const char* tableName_ = nullptr;
  size_t tableLen_ = 0;
  const char* nsName_ = nullptr;
  size_t nsLen_ = 0;
  char type_;
  // The room of the row's families and cells: one chunk for up to four cells of one family, two
  // for ten (or the owner's room first).
  RequestArena arena_{kFirstChunk};
  VektCRowConstraint rc_;
  VektCResult* result_ = nullptr;
  bool resultDue_ = false;  // Only while result_ is null.
};

// Type codes: 0 append, 1 put, 17 and 18 whole-row deletes, 24 column deletes, 28 exact-version
// deletes (the put types of api_common.h).
class VektCPut final : public VektCMutation, public ApiCommonPut {
 public:
  // Completion of a put, with the status of its flush or send.
  using Callback = void (*)(int status, void* arg);

  VektCPut(const uint8_t* key, size_t keyLen, char type);
  // A document put: each family carries one serialised document.
  VektCPut(char type, const uint8_t* key, size_t keyLen, bool isJson, bool isPrivilegedOp,
           bool runnelCompactionOp, uint64_t userTime, uint32_t userUniq);
  // Around a row that its producer encoded: sent as it stands and completed through `cb`. The
  // put does not own what the pointers point at. `flag` belongs to the producer and is kept.
  VektCPut(uint64_t streamId, CompressedRow* crow, iovec* putVec, int numPutVec, bool flag,
           void (*cb)(void*, int), void* cbarg);
  ~VektCPut() override;

  // Makes this an object-store index put or delete (`type` 1 or 18), which the put owns.
  void setZSIPutInfo(std::unique_ptr<ZSIPutInfo> info);
  ZSIPutInfo* getZSIPutInfo() const { return zsiPutInfo_.get(); }
  uint64_t getMinSnapId() const { return minSnapId_; }

  // Files one cell under its family, the first with exactly these name bytes, made when there is
  // none; nothing is merged or copied. The object-store index information, when there is one,
  // sees the cell first and may keep it out of the row.
  void addCell(const char* fam, size_t famLen, const uint8_t* q, size_t qLen, const uint8_t* v,
               size_t vLen, int64_t ts, bool deleteColumn);
  void addCell(const VektCCell& cell);

  // The result that a reply makes is made with room beside it, in the same allocation, for one
  // object of up to `bytes` that its next holder makes there (table/result/result_block.h).
  void setResultRoom(uint32_t bytes) { resultRoom_ = bytes; }

  void setCallBackParam(void* param) { cbParam_ = param; }
  void setCallBackMethod(Callback cb) { vdbCb_ = cb; }
  // The first bytes the callback writes, or null: a chain's callbacks fetch them a few puts ahead,
  // since a flusher comes to them cold, from the thread that put the row.
  void setCallBackState(const void* state) { cbState_ = state; }
  const void* callBackState() const { return cbState_; }
  // With a status of 0, the callback may be called on a worker of the high-priority pool rather
  // than on the thread that completes the chain, with kStoredOnPool for its status: a callback
  // that would only hand the completion to that pool, and there ends it itself. `owner` is the
  // handle whose memory the callback reads, which that worker fetches ahead
  // (ClientAsyncHandle::Prefetch); null: the callback runs where the chain completes.
  void setCallBackOnPool(const ClientAsyncHandle* owner) { cbOwner_ = owner; }
  // Never a status that callBack passes on: one that a flush reports as this is passed as EINVAL.
  static constexpr int kStoredOnPool = INT_MIN;
  bool readyRowFlag() const { return readyRowFlag_; }

  // VektCMutation.
  void setGenerateVersionId(bool on) override;
  void setMinSnapId(uint64_t id) override { minSnapId_ = id; }
  void setNeedResult(bool need) override { needResult = need; }
  int setRow(const uint8_t* key, size_t len) override;
  VektCPut* asPut() override { return this; }

  // ApiCommonPut.
  StringRef* getTableUuid() override { return nullptr; }
  void getTableUuid(StringRef* /*uuid*/) override {}
  ARow* getARow() override { return arow_.get(); }
  [[nodiscard]] int readKeyValues(RowConstraint* rc, AppendRequest* appendReq,
                                  bool isJson) override;
  void setTimeStamp(int64_t ts) override { timestamp_ = ts; }
  int64_t getTimeStamp() override { return timestamp_; }
  uint8_t getType() override { return arow_ ? 0 : static_cast<uint8_t>(type_); }
  // A document row counts one per family.
  int getNumCells() override {
    return static_cast<int>(isJson_ ? rc_.getNumColumnFamilies() : rc_.getNumCells());
  }
  int getNumFamilies() override;
  int getRowSize() override;
  void getKey(StringRef* k) override { k->CopyMem(key_); }
  StringRef* getKey() override { return &key_; }
  void releaseKey() override {}
  [[nodiscard]] int encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
                              size_t start, size_t* counter, bool isJson) override;
  [[nodiscard]] int encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf,
                              CheckAndPutRequest* cnpReq, bool isJson) override;
  void releaseInternalReference() override {}
  void acquireGlobalReference() override {}
  // Completes this put, then each one chained behind it, in order; a callback may destroy its put.
  // The completions that the callbacks queue on the high-priority pool go there together, as one
  // piece of work that runs them in the chain's order, once all have returned. On success, on a
  // thread that is not a pool worker, the callbacks that may run on the pool (setCallBackOnPool)
  // are called there, in that same piece of work and order, and this thread touches none of
  // their state.
  void callBack(int status) override;
  void gatewayCallback(int status) override;
  void setNext(ApiCommonPut* next) override { next_ = static_cast<VektCPut*>(next); }
  void setStatus(int status) override { putExecuted_ = status != 0; }
  bool getStatus() override { return putExecuted_; }
  ApiCommonKeyValue* getKeyValue(int index) override;
  void releaseKeyValue(ApiCommonKeyValue* /*kv*/) override {}
  void releaseAllKeyValues() override {}
  void setEnv(void* /*env*/) override {}
  // With `needResult`, the new values into the result, made on the first reply. -EINVAL, no value
  // stored, for a reply whose count of values differs from the cells'.
  [[nodiscard]] int processResponse(const AppendResponse& appendResp) override;
  void releaseAsyncBufferedInternalReference() override {}
  bool shouldBeFreedDuringFlush() override { return arow_ != nullptr; }
  // Records the version on the result, or, when there is none yet, notes it as due with that
  // version.
  void setSchemaVn(uint64_t schemaVn) override;
  void Prefetch(bool deep) const override;
  // The object-store hooks; each does nothing for a put without index information.
  void AddZSIActionToCompressedRow(CompressedRow* crow, const StringRef* key) override;
  void AddMinSnapIdToCompressedRow(CompressedRow* crow, const StringRef* key) override;
  // A generated version id into the result, made here if there is none yet.
  void ProcessZSIPutResponse(const ZSIPutResponse& zsiPutResp, uint64_t schemaVn) override;
  bool IsZSIPut() override;
  bool IsZSIRequest() override { return zsiPutInfo_ != nullptr; }
  bool IsZSIGenerateVersionId() override { return IsZSIPut(); }
  void PopulateZSICheckRowParams() override;

 private:
  VektCResult* MakeResult(uint64_t schemaVn);
  void MakeDueResult() override;

  StringRef key_;
  std::unique_ptr<ARow> arow_;
  std::unique_ptr<ZSIPutInfo> zsiPutInfo_;  // Holds the buffer key_ points at once extended.
  int64_t timestamp_ = INT64_MAX;
  uint64_t minSnapId_ = 0;  // 0: none.
  int rowSize_ = 0;         // Computed when asked for; 0 again once a cell is added or the key set.
  uint32_t userUniq_ = 0;   // Beside rowSize_, so that neither is padded.
  uint64_t dueSchemaVn_ = 0;  // The due result's.
  VektCPut* next_ = nullptr;
  void* cbParam_ = nullptr;
  Callback vdbCb_ = nullptr;
  const void* cbState_ = nullptr;
  const ClientAsyncHandle* cbOwner_ = nullptr;
  bool putExecuted_ = false;
  bool isJson_ = false;
  bool readyRowFlag_ = false;
  uint32_t resultRoom_ = 0;  // Beside the flags, so that neither is padded.
  uint64_t userTime_ = 0;
};

}  // namespace vekt::fs
