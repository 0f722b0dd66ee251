#include "table/putbuf/row_block.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/no_destructor.h"
#include "base/thread_kept.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/putbuf/page_chain.h"
#include "table/tablet/row_key.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

bool CompareRow::operator()(ApiCommonPut* a, ApiCommonPut* b) const {
  const StringRef* ka = a->getKey();
  const StringRef* kb = b->getKey();
  return CompareKeys(ka != nullptr ? ka->view() : std::string_view(),
                     kb != nullptr ? kb->view() : std::string_view()) < 0;
}

namespace {

std::string_view KeyOfRow(ApiCommonPut* row) {
  const StringRef* key = row->getKey();
  return key != nullptr ? key->view() : std::string_view();
}

}  // namespace

void SortByKey(std::vector<ApiCommonPut*>& rows) {
  // Rows are often put in key order already. The check reads each row's key once, keeping the
  // one before, where a comparison of pairs would read it twice.
  bool sorted = true;
  if (!rows.empty()) {
    std::string_view before = KeyOfRow(rows.front());
    const size_t count = rows.size();
    for (size_t i = 1; i < count && sorted; ++i) {
      const std::string_view key = KeyOfRow(rows[i]);
      sorted = CompareKeys(key, before) >= 0;
      before = key;
    }
  }
  if (sorted) return;
  // Rows of several writers interleave. Each key is read once, beside its row, and the pairs are
  // sorted: a comparison of rows would read both keys through their rows, two virtual calls and
  // the rows' lines, on each of the sort's many comparisons.
  struct Keyed {
    std::string_view key;
    ApiCommonPut* row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (ApiCommonPut* row : rows) keyed.push_back({KeyOfRow(row), row});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return CompareKeys(a.key, b.key) < 0; });
  for (size_t i = 0; i < keyed.size(); ++i) rows[i] = keyed[i].row;
}

namespace {

using RowIter = std::span<ApiCommonPut* const>::iterator;

// The first row of [from, end) whose key is not below `key`, found by steps that double and then
// a binary search of the last one: a run of keys that the other list lacks costs a few
// comparisons, however long it is.
RowIter SkipBelow(RowIter from, RowIter end, std::string_view key) {
  const auto below = [](ApiCommonPut* row, std::string_view k) {
    return CompareKeys(KeyOfRow(row), k) < 0;
  };
  if (from == end || !below(*from, key)) return from;
  // *from is below the key.
  size_t step = 1;
  while (step < static_cast<size_t>(end - from)) {
    const RowIter probe = from + static_cast<std::ptrdiff_t>(step);
    if (!below(*probe, key)) return std::lower_bound(from + 1, probe, key, below);
    from = probe;
    step *= 2;
  }
  return std::lower_bound(from + 1, end, key, below);
}

}  // namespace

bool RowsShareAKey(std::span<ApiCommonPut* const> a, std::span<ApiCommonPut* const> b) {
  if (a.empty() || b.empty()) return false;
  if (CompareKeys(KeyOfRow(a.back()), KeyOfRow(b.front())) < 0 ||
      CompareKeys(KeyOfRow(b.back()), KeyOfRow(a.front())) < 0) {
    return false;
  }
  RowIter inA = a.begin();
  RowIter inB = b.begin();
  while (inA != a.end() && inB != b.end()) {
    const int order = CompareKeys(KeyOfRow(*inA), KeyOfRow(*inB));
    if (order == 0) return true;
    if (order < 0) {
      inA = SkipBelow(inA, a.end(), KeyOfRow(*inB));
    } else {
      inB = SkipBelow(inB, b.end(), KeyOfRow(*inA));
    }
  }
  return false;
}

int WriteRow(ApiCommonPut& put, CompressedRow& entry, PageChain& pages, RowColEncoder& encoder,
             bool isJson, bool releaseRef) {
  const PageChain::Position start = pages.position();
  if (const ARow* arow = put.getARow()) {
    entry = *arow->crow;
    for (int i = 0; i < arow->numPutVec; ++i) {
      if (const int err = pages.AddBytes(arow->putVec[i].iov_base, arow->putVec[i].iov_len)) {
        return err;
      }
    }
    if (entry.crc() == 0) entry.set_crc(pages.Checksum(start, pages.position()));
    return 0;
  }
  StringRef* key = put.getKey();
  const std::string_view keyBytes = key != nullptr ? key->view() : std::string_view();
  if (const StringRef* uuid = put.getTableUuid(); uuid != nullptr && !uuid->empty()) {
    entry.add_uuids(uuid->data(), uuid->size());
  }
  if (const int err = pages.AddBytes(keyBytes.data(), keyBytes.size())) return err;
  entry.set_compressedkeylength(static_cast<uint32_t>(keyBytes.size()));
  const size_t cellsStart = pages.bytesCopied();
  const int err = releaseRef ? ParseRow(&put, &entry, nullptr, &encoder, cellsStart,
                                        pages.bytesCopiedCounter(), isJson)
                             : ParseRowNoReleaseRef(&put, &entry, nullptr, &encoder, cellsStart,
                                                    pages.bytesCopiedCounter(), isJson);
  if (err != 0) return err;
  // The encoder's sink has no result; a row longer than its declared size shows here.
  if (pages.overflowed()) return E2BIG;
  entry.set_payloadlength(
      static_cast<uint32_t>(pages.bytesCopied() - cellsStart + keyBytes.size()));
  entry.set_crc(pages.Checksum(start, pages.position()));
  return 0;
}

namespace {

// The request and reply of the thread's last flush, for its next one. Thread-local destructors
// that run after these are gone may still flush: they get messages of their own, and free them.
struct KeptPutMessages {
  std::unique_ptr<PutRequest> request;
  std::unique_ptr<PutResponse> reply;
};

// Messages for the flushes that a thread starts while its own are out: those whose requests wait
// on the wire, off their flushers, often end on another thread than the one they began on. What
// it keeps is freed as the process ends; flushes after that get and free messages of their own.
class SharedPutMessages {
 public:
  static constexpr size_t kMaxKept = 64;

  static SharedPutMessages& Get() {
    // The store itself outlives every flush; the closer, made after it, ends before it.
    static NoDestructor<SharedPutMessages> shared;
    static const Closer closer{*shared};
    return *shared;
  }

  bool Take(PutRequest** request, PutResponse** reply) {
    const std::lock_guard lock(mtx_);
    if (kept_.empty()) return false;
    *request = kept_.back().first;
    *reply = kept_.back().second;
    kept_.pop_back();
    return true;
  }
  // False, with nothing kept, when there are enough.
  bool Keep(PutRequest* request, PutResponse* reply) {
    const std::lock_guard lock(mtx_);
    if (closed_ || kept_.size() >= kMaxKept) return false;
    kept_.emplace_back(request, reply);
    return true;
  }

 private:
  struct Closer {
    SharedPutMessages& store;
    ~Closer() { store.Close(); }
  };

  // Frees what is kept, and keeps nothing more.
  void Close() {
    std::vector<std::pair<PutRequest*, PutResponse*>> kept;
    {
      const std::lock_guard lock(mtx_);
      closed_ = true;
      kept.swap(kept_);
    }
    for (const auto& [request, reply] : kept) {
      delete request;
      delete reply;
    }
  }

  std::mutex mtx_;
  std::vector<std::pair<PutRequest*, PutResponse*>> kept_;  // Cleared.
  bool closed_ = false;
};

}  // namespace

ScratchPutRequest::ScratchPutRequest() {
  if (KeptPutMessages* kept = ThreadKept<KeptPutMessages>::Live()) {
    request_ = kept->request.release();
    reply_ = kept->reply.release();
  }
  if (request_ == nullptr && reply_ == nullptr &&
      SharedPutMessages::Get().Take(&request_, &reply_)) {
    return;
  }
  if (request_ == nullptr) request_ = new PutRequest();
  if (reply_ == nullptr) reply_ = new PutResponse();
}

ScratchPutRequest::~ScratchPutRequest() {
  const bool keepReply = reply_->row_status_size() <= kKeptRows;
  const bool keepRequest = request_->compressedrows_size() <= kKeptRows;
  // Clearing keeps the room of the reply's row statuses and replies' messages, and the request's
  // entries for the next request to fill; the sender's credentials are not kept.
  if (keepReply) reply_->Clear();
  if (keepRequest) {
    delete request_->release_creds();
    request_->Clear();
  }
  KeptPutMessages* kept = ThreadKept<KeptPutMessages>::Live();
  if (kept != nullptr && !kept->request && !kept->reply) {
    if (keepReply) kept->reply.reset(std::exchange(reply_, nullptr));
    if (keepRequest) kept->request.reset(std::exchange(request_, nullptr));
  } else if (kept != nullptr && keepReply && keepRequest &&
             SharedPutMessages::Get().Keep(request_, reply_)) {
    return;
  }
  delete reply_;
  delete request_;
}

int PreparePutRequest(std::vector<ApiCommonPut*>& rows, uint64_t bytesUsed, PutRequest* request,
                      PageChain& pages, bool isJson, void* env) {
  VEKT_TRACE(Client, Debug, " -- Enter PreparePutRequest -- rows %lld json = %lld", rows.size(),
             isJson);
  // The key order may need the environment already.
  for (ApiCommonPut* put : rows) put->setEnv(env);
  SortByKey(rows);
  pages.AllocSpace(bytesUsed);
  Arena arena;
  RowColEncoder encoder;
  encoder.Init(&PageChain::CopyBytes, &pages, 0, false, isJson, false, &arena);
  request->mutable_compressedrows()->Reserve(static_cast<int>(rows.size()));
  // The rows were written on the putting threads: each is asked for some rows ahead of its
  // turn, its own fields first and what they point at once those have come, so that the encoding
  // does not wait for one line after another.
  constexpr size_t kFieldsAhead = 8;
  constexpr size_t kPartsAhead = 4;
  // The count is read once: the rows' calls could change the vector for all the compiler knows.
  const size_t count = rows.size();
  for (size_t i = 0; i < count && i < kFieldsAhead; ++i) rows[i]->Prefetch(false);
  for (size_t i = 0; i < count && i < kPartsAhead; ++i) rows[i]->Prefetch(true);
  for (size_t i = 0; i < count; ++i) {
    if (i + kFieldsAhead < count) rows[i + kFieldsAhead]->Prefetch(false);
    if (i + kPartsAhead < count) rows[i + kPartsAhead]->Prefetch(true);
    ApiCommonPut* const put = rows[i];
    CompressedRow& entry = *request->add_compressedrows();
    if (put->isPrivilegedOp() || put->getARow() != nullptr) request->set_isreplop(true);
    const StringRef* const key = put->getKey();
    put->AddZSIActionToCompressedRow(&entry, key);
    put->AddMinSnapIdToCompressedRow(&entry, key);
    if (const int err = WriteRow(*put, entry, pages, encoder, isJson, /*releaseRef=*/true)) {
      VEKT_TRACE(Client, Err, "PreparePutRequest: row %s failed, %s(%lld)",
                 Printable(put->getKey() != nullptr ? put->getKey()->view() : ""), STRERROR(err),
                 err);
      pages.FreeIovs(0);
      return err;
    }
  }
  pages.Cut();
  VEKT_TRACE(Client, Debug, " -- Exit PreparePutRequest -- nsiov_ = %llu", pages.nsiov());
  return 0;
}

int PrepareCompressedRowWithCond(std::string_view key, const std::string_view* serializedFilterMsg,
                                 std::vector<ApiCommonPut*>& puts,
                                 UpdateAndGetRequest_RowWithCondition* rowWithCond,
                                 PageChain& pages, bool isJson) {
  VEKT_TRACE(Client, Debug, "IovBuffer Enter PrepareCompressedRowWithCond -- ");
  if (puts.empty()) return EINVAL;
  SortByKey(puts);
  std::vector<bool> ignored(puts.size(), false);
  int64_t total = serializedFilterMsg != nullptr ? int64_t(serializedFilterMsg->size()) : 0;
  for (size_t i = 0; i < puts.size(); ++i) {
    ApiCommonPut& put = *puts[i];
    if (put.getNumCells() == 0 && (put.getType() & kPutTypeDeleteBit) == 0) {
      ignored[i] = true;
      VEKT_TRACE(Client, Debug,
                 "PrepareCompressedRowWithCond: Ignoring put request with no data, row# %lld", i);
      continue;
    }
    total += PutSizeEstimate(put);
    if (total > kMaxBufferedRowBytes) {
      VEKT_TRACE(Client, Err,
                 "Skipping a large row for key = %s, size = %lu, limit = %lld, iter=%lld",
                 Printable(key), total, kMaxBufferedRowBytes + 1, i);
      pages.FreeIovs(0);
      return E2BIG;
    }
  }
  pages.AllocSpace(static_cast<uint64_t>(total));
  RowColEncoder encoder;
  encoder.Init(&PageChain::CopyBytes, &pages, 0, false, false, false, nullptr);
  int err = 0;
  for (size_t i = 0; i < puts.size() && err == 0; ++i) {
    if (ignored[i]) continue;
    err = WriteRow(*puts[i], *rowWithCond->add_mutations(), pages, encoder, isJson,
                   /*releaseRef=*/false);
  }
  if (err == 0 && serializedFilterMsg != nullptr) {
    err = pages.AddBytes(serializedFilterMsg->data(), serializedFilterMsg->size());
  }
  if (err != 0) {
    pages.FreeIovs(0);
  } else {
    rowWithCond->set_filtermsglength(
        serializedFilterMsg != nullptr ? static_cast<uint32_t>(serializedFilterMsg->size()) : 0);
    pages.Cut();
  }
  VEKT_TRACE(Client, Debug, " -- IovBuffer Exit PrepareCompressedRowWithCond -- nsiov_ = %llu",
             pages.nsiov());
  return err;
}

}  // namespace vekt::fs
