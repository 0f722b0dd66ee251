// Document puts and deletes: one put request per record, handed to the put buffers together. The
// requests of an asynchronous call share one context, in which their completions collect
// outcomes under a lock and hand them to the caller's callback in batches.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "table/admin/table_schema.h"
#include "table/document/document_ops.h"
#include "table/document/json_codec.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/request/put.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

// Outcomes wait until more than this many are pending, or the last request has completed.
constexpr size_t kDeliveryBatch = 20;

// One asynchronous call, in the caller's arena; nothing of it is destroyed. listLock guards the
// lists, numPuts once requests are in flight, and numDone.
struct JsonPutCBCommonCtx {
  cbJsonFunc* userCB = nullptr;
  void* userCBCtx = nullptr;
  Arena* userArena = nullptr;
  int numPuts = 0;
  std::mutex listLock;
  std::vector<int> errList;
  std::vector<int> doneIndexList;
  int numDone = 0;
};

// One issued request.
struct JsonPutCBCtx {
  int putIndex = 0;
  JsonPutCBCommonCtx* jcc = nullptr;
  VektCPut* vektPut = nullptr;
};

struct Delivery {
  int* errArray = nullptr;
  int* idxArray = nullptr;
  int count = 0;
};

// With listLock held: takes the pending outcomes out, into the caller's arena.
Delivery TakePending(JsonPutCBCommonCtx& jcc) {
  const size_t n = jcc.errList.size();
  Delivery out{.errArray = NewArrayInArena<int>(jcc.userArena, n).data(),
               .idxArray = NewArrayInArena<int>(jcc.userArena, n).data(),
               .count = static_cast<int>(n)};
  std::copy(jcc.errList.begin(), jcc.errList.end(), out.errArray);
  std::copy(jcc.doneIndexList.begin(), jcc.doneIndexList.end(), out.idxArray);
  // Given back, not just emptied: the context's destructor never runs.
  std::vector<int>().swap(jcc.errList);
  std::vector<int>().swap(jcc.doneIndexList);
  return out;
}

void Deliver(JsonPutCBCommonCtx& jcc, std::unique_lock<std::mutex>& lock) {
  const Delivery out = TakePending(jcc);
  cbJsonFunc* const cb = jcc.userCB;
  void* const cbCtx = jcc.userCBCtx;
  lock.unlock();
  if (out.count > 0) cb(cbCtx, out.errArray, out.idxArray, out.count);
}

// A request in the arena: its result, which the put never frees, goes with it.
void Destroy(VektCPut* put) {
  delete put->getResult();
  put->resetResult();
  put->~VektCPut();
}

void JsonPutCBImpl(int err, void* param) {
  auto* ctx = static_cast<JsonPutCBCtx*>(param);
  JsonPutCBCommonCtx& jcc = *ctx->jcc;
  std::unique_lock lock(jcc.listLock);
  jcc.doneIndexList.push_back(ctx->putIndex);
  jcc.errList.push_back(err);
  ++jcc.numDone;
  Destroy(ctx->vektPut);
  if (jcc.errList.size() > kDeliveryBatch || jcc.numDone == jcc.numPuts) Deliver(jcc, lock);
}

JsonPutCBCommonCtx* NewCommonCtx(Arena* arena, cbJsonFunc* cb, void* ctx) {
  JsonPutCBCommonCtx* jcc = NewInArena<JsonPutCBCommonCtx>(arena);
  jcc->userCB = cb;
  jcc->userCBCtx = ctx;
  jcc->userArena = arena;
  return jcc;
}

void Complete(VektCPut* put, JsonPutCBCommonCtx* jcc, int position, Arena* arena) {
  JsonPutCBCtx* ctx = NewInArena<JsonPutCBCtx>(arena);
  ctx->putIndex = position;
  ctx->jcc = jcc;
  ctx->vektPut = put;
  put->setCallBackParam(ctx);
  put->setCallBackMethod(JsonPutCBImpl);
}

// Submits the issued requests and settles what the put buffers did not take: their error for each
// such position, the requests destroyed, and the count lowered so that the last completion (or
// this, when none is left) delivers what waits.
int Submit(OpTable& table, ClientPutBuffers& buffers, JsonPutCBCommonCtx& jcc,
           std::vector<ApiCommonPut*>& issued, const std::vector<int>& positions) {
  jcc.numPuts = static_cast<int>(issued.size());
  size_t taken = 0;
  const int err = issued.empty()
                      ? 0
                      : apiCommonPutOrDelete(issued, table, buffers, false, false, false, &taken);
  // Every request taken completes on its own and may already have delivered the last outcome,
  // after which the context is the caller's again.
  if (taken == issued.size() && !issued.empty()) return err;
  std::unique_lock lock(jcc.listLock);
  for (size_t i = taken; i < issued.size(); ++i) {
    jcc.doneIndexList.push_back(positions[i]);
    jcc.errList.push_back(err != 0 ? err : EIO);
    Destroy(static_cast<VektCPut*>(issued[i]));
  }
  jcc.numPuts = static_cast<int>(taken);
  if (jcc.numDone == jcc.numPuts) Deliver(jcc, lock);
  return err;
}

// The names of the families that one call puts, each looked up once, in the arena.
class FamilyNames {
 public:
  // Null when not even a fresh schema knows the family.
  const StringRef* Find(OpTable& table, Arena* arena, int32_t id) {
    for (const auto& [known, name] : names_) {
      if (known == id) return &name;
    }
    TableSchema* schema = table.state.schema();
    const std::optional<std::string> name =
        schema != nullptr ? schema->GetFamilyName(id) : std::nullopt;
    if (!name) return nullptr;
    names_.emplace_back(
        id, StringRef(CopyBytesToArena(arena, name->c_str(), name->size() + 1), name->size()));
    return &names_.back().second;
  }

 private:
  std::vector<std::pair<int32_t, StringRef>> names_;
};

}  // namespace

int jsonPut(OpTable& table, ClientPutBuffers& buffers, Arena* arena, JsonRecord** records,
            uint32_t count, cbJsonFunc* cb, void* ctx, bool privileged, TimeAndUniq version) {
  JsonPutCBCommonCtx* jcc = NewCommonCtx(arena, cb, ctx);
  std::vector<ApiCommonPut*> issued;
  std::vector<int> positions;
  FamilyNames names;
  for (uint32_t i = 0; i < count; ++i) {
    const int position = static_cast<int>(i);
    PerCFRowCol** pieces = nullptr;
    int numPieces = 0;
    int err = JsonCoDec::encode(arena, table.state, records[i], &pieces, &numPieces);
    if (err != 0 || pieces == nullptr || numPieces == 0) {
      printf("ERROR %d during encoding @ %d. Ret col = %p, cfs=%d\n", err, position,
             static_cast<void*>(pieces), numPieces);
      jcc->doneIndexList.push_back(position);
      jcc->errList.push_back(err != 0 ? err : EINVAL);
      continue;
    }
    const StringRef key = records[i]->rowKey();
    const bool hasDeletes =
        records[i]->getDocument() != nullptr && records[i]->getDocument()->HasDeletes();
    auto* put = NewInArena<VektCPut>(arena, static_cast<char>(TYPE_PUT_ROW_ASYNC),
                                     reinterpret_cast<const uint8_t*>(key.data()), key.size(), true,
                                     privileged, hasDeletes, version.time_, version.uniq_);
    int families = 0;
    for (int j = 0; j < numPieces && err == 0; ++j) {
      const PerCFRowCol& piece = *pieces[j];
      if (piece.cfRowCol.data() == nullptr) continue;
      const StringRef* name = names.Find(table, arena, piece.cfid);
      // The schema no longer knows the family: the record cannot go.
      if (name == nullptr) {
        printf("ERROR: No name for cf id=%d @ %d.\n", piece.cfid, position);
        err = ENOENT;
        break;
      }
      put->getRowConstraint().addColumn(name->data(), name->size(), nullptr, 0, true, piece.cfid,
                                        piece.cfRowCol.data(),
                                        static_cast<uint32_t>(piece.cfRowCol.size()));
      ++families;
    }
    if (err == 0 && families == 0) err = EINVAL;
    if (err != 0) {
      Destroy(put);
      jcc->doneIndexList.push_back(position);
      jcc->errList.push_back(err);
      continue;
    }
    Complete(put, jcc, position, arena);
    issued.push_back(put);
    positions.push_back(position);
  }
  const int err = Submit(table, buffers, *jcc, issued, positions);
  if (err != 0) printf("ERROR %d during put submission\n", err);
  return err;
}

int jsonDelete(OpTable& table, ClientPutBuffers& buffers, Arena* arena, const StringRef* keys,
               uint32_t count, cbJsonFunc* cb, void* ctx) {
  JsonPutCBCommonCtx* jcc = NewCommonCtx(arena, cb, ctx);
  if (keys == nullptr) {
    printf("ERROR: Invalid arguments for get ids=%p\n", static_cast<const void*>(keys));
    return EINVAL;
  }
  std::vector<ApiCommonPut*> issued;
  std::vector<int> positions;
  for (uint32_t i = 0; i < count; ++i) {
    auto* put = NewInArena<VektCPut>(arena, static_cast<char>(TYPE_DELETE_ROW_ASYNC),
                                     reinterpret_cast<const uint8_t*>(keys[i].data()),
                                     keys[i].size(), true, false, false, 0, 0);
    Complete(put, jcc, static_cast<int>(i), arena);
    issued.push_back(put);
    positions.push_back(static_cast<int>(i));
  }
  const int err = Submit(table, buffers, *jcc, issued, positions);
  if (err != 0) printf("ERROR: %d during delete.\n", err);
  return err;
}

int jsonDelete(OpTable& table, ClientPutBuffers& buffers, Arena* arena, const StringRef* keys,
               uint32_t count, int** errOut) {
  if (keys == nullptr || errOut == nullptr) {
    printf("ERROR: Invalid arguments for get ids=%p errOut=%p\n", static_cast<const void*>(keys),
           static_cast<void*>(errOut));
    return EINVAL;
  }
  std::span<int> outcomes = NewArrayInArena<int>(arena, count);
  std::vector<std::unique_ptr<VektCPut>> owned;
  std::vector<ApiCommonPut*> requests;
  for (uint32_t i = 0; i < count; ++i) {
    owned.push_back(std::make_unique<VektCPut>(static_cast<char>(TYPE_DELETE_ROW),
                                               reinterpret_cast<const uint8_t*>(keys[i].data()),
                                               keys[i].size(), true, false, false, 0, 0));
    requests.push_back(owned.back().get());
  }
  const int err =
      count == 0 ? 0 : apiCommonPutOrDelete(requests, table, buffers, true, true, false);
  if (err != 0) printf("ERROR: %d during delete.\n", err);
  for (int& outcome : outcomes) outcome = err;
  for (const auto& put : owned) delete put->getResult();
  *errOut = outcomes.data();
  return err;
}

}  // namespace vekt::fs
