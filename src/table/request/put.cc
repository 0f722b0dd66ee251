#include "table/request/put.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/recycled_blocks.h"
#include "dispatch/thread_pool.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put_row.h"
#include "table/request/zsi_put_info.h"
#include "table/result/cell.h"
#include "table/result/mutation_result.h"
#include "table/result/result.h"
#include "table/result/result_block.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

VektCPut::VektCPut(const uint8_t* key, size_t keyLen, char type)
    : VektCMutation(type), key_(reinterpret_cast<const char*>(key), keyLen) {}

VektCPut::VektCPut(char type, const uint8_t* key, size_t keyLen, bool isJson, bool isPrivilegedOp,
                   bool runnelCompactionOp, uint64_t userTime, uint32_t userUniq)
    : VektCMutation(type),
      ApiCommonPut(isPrivilegedOp, runnelCompactionOp),
      key_(reinterpret_cast<const char*>(key), keyLen),
      userUniq_(userUniq),
      isJson_(isJson),
      userTime_(userTime) {}

VektCPut::VektCPut(uint64_t streamId, CompressedRow* crow, iovec* putVec, int numPutVec, bool flag,
                   void (*cb)(void*, int), void* cbarg)
    : VektCMutation(0),
      arow_(std::make_unique<ARow>(ARow{.crow = crow,
                                        .putVec = putVec,
                                        .numPutVec = numPutVec,
                                        .streamId = streamId,
                                        .cb = cb,
                                        .cbarg = cbarg})),
      readyRowFlag_(flag) {}

VektCPut::~VektCPut() = default;

int VektCPut::setRow(const uint8_t* key, size_t len) {
  key_ = StringRef(reinterpret_cast<const char*>(key), len);
  rowSize_ = 0;  // The key is part of the size.
  return 0;
}

void VektCPut::setZSIPutInfo(std::unique_ptr<ZSIPutInfo> info) { zsiPutInfo_ = std::move(info); }

void VektCPut::addCell(const char* fam, size_t famLen, const uint8_t* q, size_t qLen,
                       const uint8_t* v, size_t vLen, int64_t ts, bool deleteColumn) {
  if (zsiPutInfo_) {
    bool skipAddCell = false;
    zsiPutInfo_->AddCell(fam, famLen, q, qLen, v, vLen, ts, deleteColumn, &skipAddCell);
    if (skipAddCell) return;
  }
  // A put sent and called back may take more cells before it goes again: its size is made anew.
  rowSize_ = 0;
  VektCKeyValue* kv = rc_.fileCell(fam, famLen, q, qLen);
  kv->setValue(v, vLen);
  kv->setTimeStamp(ts);
  kv->setDeleteColumn(deleteColumn);
}

void VektCPut::addCell(const VektCCell& cell) {
  addCell(cell.family(), cell.familyLen(), cell.qualifier(), cell.qualLen(), cell.value(),
          cell.valLen(), cell.ts(), false);
}

void VektCPut::setGenerateVersionId(bool on) {
  if (zsiPutInfo_) zsiPutInfo_->setGenerateVersionId(on, &key_);
  rowSize_ = 0;  // The key may have grown by the version id's room.
}

bool VektCPut::IsZSIPut() { return zsiPutInfo_ != nullptr && zsiPutInfo_->IsZSIPut(); }

void VektCPut::PopulateZSICheckRowParams() {
  if (zsiPutInfo_) zsiPutInfo_->PopulateZSICheckRowParams();
}

void VektCPut::AddZSIActionToCompressedRow(CompressedRow* crow, const StringRef* key) {
  if (!zsiPutInfo_) return;
  zsiPutInfo_->PopulateZSICheckRowParams();
  *crow->mutable_zsirowinfo() = zsiPutInfo_->rowInfo();
  VEKT_TRACE(ApiCommon, Debug, "ZSI: actions %lu key %s",
             static_cast<unsigned long>(zsiPutInfo_->rowInfo().actions()),
             Printable(key != nullptr ? key->view() : std::string_view()));
}

void VektCPut::AddMinSnapIdToCompressedRow(CompressedRow* crow, const StringRef* /*key*/) {
  if (minSnapId_ != 0) crow->set_minsnapid(minSnapId_);
}

void VektCPut::ProcessZSIPutResponse(const ZSIPutResponse& zsiPutResp, uint64_t schemaVn) {
  if (!zsiPutInfo_ || !zsiPutResp.has_versionid()) return;
  if (resultDue_) MakeDueResult();
  if (result_ == nullptr) MakeResult(schemaVn);
  result_->setZSIVersionId(zsiPutResp.versionid().data(), zsiPutResp.versionid().size());
}

int VektCPut::readKeyValues(RowConstraint* rc, AppendRequest* appendReq, bool /*isJson*/) {
  readAppendKeyValues(rc_, rc, appendReq);
  return 0;
}

int VektCPut::getNumFamilies() { return static_cast<int>(rc_.getNumColumnFamilies()); }

int VektCPut::getRowSize() {
  // A ready row is as long as its producer encoded it.
  if (arow_) return static_cast<int>(arow_->crow->payloadlength());
  if (rowSize_ == 0) rowSize_ = static_cast<int>(computeRowSize(rc_, key_.size(), isJson_));
  return rowSize_;
}

int VektCPut::encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
                        size_t start, size_t* counter, bool isJson) {
  const PutRowSpec row{.rc = &rc_,
                       .type = type_,
                       .isJson = isJson || isJson_,
                       .userTime = userTime_,
                       .userUniq = userUniq_};
  return encodePutRow(row, crow, brow, rowEncoder, start, counter);
}

int VektCPut::encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf, CheckAndPutRequest* cnpReq,
                        bool isJson) {
  const PutRowSpec row{.rc = &rc_,
                       .type = type_,
                       .isJson = isJson || isJson_,
                       .userTime = userTime_,
                       .userUniq = userUniq_};
  return encodeCheckAndPutRow(row, rowEncoder, tempBuf, cnpReq);
}

namespace {

// The state a put's callback writes first: a lock and the fields beside it, on at most two lines.
void FetchCallBackState(const void* state) {
  const auto* const bytes = static_cast<const char*>(state);
  if (bytes == nullptr) return;
  __builtin_prefetch(bytes, 1);
  __builtin_prefetch(bytes + 63, 1);
}

// What a flusher calls back on the pool: read on the flusher, so that the worker fetches only the
// callbacks' owners.
struct PoolCallBack {
  VektCPut::Callback cb;
  void* arg;
  const ClientAsyncHandle* owner;
};

// The successful callbacks of a chain's puts that may run on the pool, in the chain's order. Each
// may destroy its own put and its owner.
class PoolCallBacks final : public ClientAsyncHandle {
 public:
  // A request of a few rows takes a small block; a full buffer's grows by doublings.
  PoolCallBacks() { calls_.reserve(kFirstRoom); }
  void Add(const PoolCallBack& call) { calls_.push_back(call); }

  static void* operator new(size_t size) { return RecycledBlocks::Take(size); }
  static void operator delete(void* calls) noexcept { RecycledBlocks::Give(calls); }

  void doWork() override {
    // The owners were written last on other threads. Each is asked for some callbacks ahead of
    // its turn (its first line, then its fields, then what they point at), so that its memory is
    // on its way while those before it run. An owner lives until its own callback.
    constexpr size_t kLineAhead = 8;
    constexpr size_t kFieldsAhead = 4;
    constexpr size_t kPartsAhead = 2;
    const size_t count = calls_.size();
    for (size_t i = 0; i < count && i < kLineAhead; ++i) __builtin_prefetch(calls_[i].owner);
    for (size_t i = 0; i < count && i < kFieldsAhead; ++i) calls_[i].owner->Prefetch(false);
    for (size_t i = 0; i < count && i < kPartsAhead; ++i) calls_[i].owner->Prefetch(true);
    for (size_t i = 0; i < count; ++i) {
      if (i + kLineAhead < count) __builtin_prefetch(calls_[i + kLineAhead].owner);
      if (i + kFieldsAhead < count) calls_[i + kFieldsAhead].owner->Prefetch(false);
      if (i + kPartsAhead < count) calls_[i + kPartsAhead].owner->Prefetch(true);
      calls_[i].cb(VektCPut::kStoredOnPool, calls_[i].arg);
    }
    delete this;
  }

 private:
  static constexpr size_t kFirstRoom = 16;

  ~PoolCallBacks() = default;

  // Taken on the flusher and given back by the worker: from the recycled blocks rather than the
  // heap, whose free on another thread than the taker's takes the taker's arena lock.
  std::vector<PoolCallBack, RecycledAllocator<PoolCallBack>> calls_;
};

}  // namespace

void VektCPut::callBack(int status) {
  // A peer may send any status, the lowest too: none may pass for the pool's own mark. It is a
  // failure the client does not know.
  if (status == kStoredOnPool) status = EINVAL;
  // What the callbacks complete on the high-priority pool goes there as one piece of work, in the
  // chain's order, rather than a put at a time.
  const VektThreadPool::HeldHighPriHandles completions(
      VektThreadPool::HeldHighPriHandles::Kind::kInOrder);
  // A pool worker that completes a chain (an unbuffered row's, sent by its own worker) keeps
  // calling back itself: the row it sends is completed in its run.
  const bool toPool = status == 0 && !VektThreadPool::OnWorker();
  const auto here = [toPool](const VektCPut* put) {
    return put != nullptr && !(toPool && put->cbOwner_ != nullptr);
  };
  PoolCallBacks* onPool = nullptr;
  // Each callback may destroy its own put, so the links are read before it runs. The flush has
  // just linked the puts, so their links are at hand; what a callback here writes is fetched two
  // puts ahead, while the callbacks before it run.
  if (here(this)) FetchCallBackState(cbState_);
  if (here(next_)) FetchCallBackState(next_->cbState_);
  for (VektCPut* put = this; put != nullptr;) {
    VektCPut* next = put->next_;
    if (next != nullptr && here(next->next_)) FetchCallBackState(next->next_->cbState_);
    if (put->vdbCb_ == nullptr) {
      put = next;
      continue;
    }
    if (!here(put)) {
      if (onPool == nullptr) onPool = new PoolCallBacks;
      onPool->Add({put->vdbCb_, put->cbParam_, put->cbOwner_});
      put = next;
      continue;
    }
    // What the pool calls back keeps its place before what this callback queues.
    if (onPool != nullptr) VektThreadPool::EnqueueHighPriHandle(std::exchange(onPool, nullptr));
    put->vdbCb_(status, put->cbParam_);
    put = next;
  }
  if (onPool != nullptr) VektThreadPool::EnqueueHighPriHandle(onPool);
}

void VektCPut::gatewayCallback(int status) {
  if (arow_ && arow_->cb != nullptr) arow_->cb(arow_->cbarg, status);
}

ApiCommonKeyValue* VektCPut::getKeyValue(int index) { return cellAt(rc_, index); }

VektCResult* VektCPut::MakeResult(uint64_t schemaVn) {
  // The result's families are not made in the block: its room beside the result is the holder's.
  ResultBlock* const block = resultRoom_ == 0
                                 ? nullptr
                                 : ResultBlock::Make(ResultBlock::Room(sizeof(VektCResult)) +
                                                     ResultBlock::Room(resultRoom_));
  result_ = new (block) VektCResult(nsName_, nsLen_, tableName_, tableLen_,
                                    reinterpret_cast<const uint8_t*>(key_.data()), key_.size(),
                                    schemaVn, false, false);
  resultDue_ = false;
  if (block != nullptr) block->Release();
  // A version-id key is this put's buffer, and the result outlives the put.
  if (zsiPutInfo_ && key_.data() != nullptr && key_.data() == zsiPutInfo_->versionIdKey()) {
    result_->copyRowKey();
  }
  return result_;
}

int VektCPut::processResponse(const AppendResponse& appendResp) {
  if (!needResult) return 0;
  if (resultDue_) MakeDueResult();
  if (result_ == nullptr) populateFamilyQualifierNames(*MakeResult(0), rc_);
  const int err = extractResult(*result_, appendResp);
  return err == 0 ? 0 : -err;
}

void VektCPut::setSchemaVn(uint64_t schemaVn) {
  if (result_ != nullptr) {
    result_->setSchemaVn(schemaVn);
  } else {
    dueSchemaVn_ = schemaVn;
    resultDue_ = true;
  }
}

void VektCPut::Prefetch(bool deep) const {
  if (deep) {
    // The row's families and cells; its values are the caller's and most often warm.
    arena_.Prefetch();
    return;
  }
  const auto* const begin = reinterpret_cast<const char*>(static_cast<const VektCMutation*>(this));
  for (const char* line = begin; line < begin + sizeof(VektCPut); line += 64) {
    __builtin_prefetch(line);
  }
}

void VektCPut::MakeDueResult() { MakeResult(dueSchemaVn_); }

}  // namespace vekt::fs
