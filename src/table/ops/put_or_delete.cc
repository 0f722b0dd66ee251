#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/putbuf/buffered_put.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/put_buffer.h"
#include "table/putbuf/table_puts.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A put without cells changes no row. A ready row carries its encoded bytes, and an object-store
// put without cells its index instructions, which the index acts on all the same.
bool CarriesNothing(ApiCommonPut* put) {
  return put->getNumCells() == 0 && !isDeleteType(put->getType()) && put->getARow() == nullptr &&
         !put->IsZSIRequest();
}

// A row that no buffer took is the layer's to destroy only when the row says so.
void Dispose(ApiCommonPut* put) {
  if (put->shouldBeFreedDuringFlush()) delete put;
}

}  // namespace

int apiCommonPutOrDelete(std::vector<ApiCommonPut*>& vektPuts, OpTable& table,
                         ClientPutBuffers& buffers, bool shouldFlush, bool shouldBlock,
                         bool isRowMut, size_t* taken, PutSender sender) {
  const std::string name = table.name();
  const int numRows = static_cast<int>(vektPuts.size());
  VEKT_TRACE(ApiCommon, Debug, " -- Enter API PutOrDeleteRPC -- table %s", name);
  DbClntPutBufferWaiter waiter;
  DbClntPutBufferWaiter* const wait = shouldBlock ? &waiter : nullptr;
  std::vector<DbClntPutBuffer*> pbufs;
  std::vector<DbClntPutBuffer*>* const collect = shouldFlush ? &pbufs : nullptr;
  TablePuts& puts = TablePuts::Of(table.state, buffers);
  int err = 0;
  size_t took = 0;
  bool rmSuccess = true;  // False: a row mutation was refused for its size.
  if (numRows > 0 && isRowMut) {
    StringRef key;
    vektPuts.front()->getKey(&key);
    std::deque<ApiCommonPut*> accepted;
    std::deque<int> sizes;
    int64_t totBytes = 0;
    int i = 0;
    for (; i < numRows; ++i) {
      ApiCommonPut* put = vektPuts[i];
      VEKT_TRACE(ApiCommon, Debug, " RowMut numCells = %lld, iter=%lld, typ=%lld, nf=%lld, rs=%lld",
                 put->getNumCells(), i, put->getType(), put->getNumFamilies(), put->getRowSize());
      if (CarriesNothing(put)) {
        VEKT_TRACE(ApiCommon, Debug,
                   "PutRowMut: Ignoring put request with no data for table %s, row# %lld", name, i);
        Dispose(put);
        continue;
      }
      const int64_t size = PutSizeEstimate(*put);
      totBytes += size;
      if (totBytes > kMaxBufferedRowBytes) {
        VEKT_TRACE(ApiCommon, Err,
                   "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld, "
                   "iter=%lld",
                   name, PrintableKey(key.view()).c_str(), totBytes, INT32_MAX, i);
        err = E2BIG;
        break;
      }
      put->acquireGlobalReference();
      accepted.push_back(put);
      (void)put->getTableUuid();
      sizes.push_back(static_cast<int>(size));
    }
    if (err == 0) {
      err = puts.PutRowMut(key.view(), accepted, sizes, wait, collect, static_cast<int>(totBytes));
      if (err == 0) took = static_cast<size_t>(numRows);
      if (err == EAGAIN) {
        VEKT_TRACE(ApiCommon, Debug, "PutRowMut put back behind a stale answer, table %s", name);
      } else if (err != 0) {
        VEKT_TRACE(ApiCommon, Err, "PutRowMut failed for table %s, error: %s (%lld), row# %lld",
                   name, STRERROR(err), err, numRows);
      }
    } else {
      rmSuccess = false;
      for (; i < numRows; ++i) Dispose(vektPuts[i]);
    }
    // A refused mutation left its rows to this layer: nothing was sent for them, and no
    // completion comes.
    if (err != 0) {
      for (ApiCommonPut* put : accepted) {
        put->releaseInternalReference();
        Dispose(put);
      }
    }
    key.ReleaseMem();
  } else {
    // A lone row that this thread sends at once need not be filed in a buffer that others could
    // join: it goes in one of its own, unless an open buffer holds rows it must follow.
    const bool alone =
        numRows == 1 && shouldFlush && !shouldBlock && sender == PutSender::kThisThread;
    for (int i = 0; i < numRows; ++i) {
      ApiCommonPut* put = vektPuts[i];
      VEKT_TRACE(ApiCommon, Debug, " PutOrDeleteRPC numCells = %lld, iter=%lld, typ=%lld",
                 put->getNumCells(), i, put->getType());
      if (CarriesNothing(put)) {
        VEKT_TRACE(ApiCommon, Debug,
                   "PutOrDeleteRPC: Ignoring put request with no data for table %s, row# %lld",
                   name, i);
        Dispose(put);
        continue;
      }
      const int64_t size = PutSizeEstimate(*put);
      put->acquireGlobalReference();
      bool sentHere = false;
      if (alone) err = puts.SendRowHere(put, static_cast<uint64_t>(size), &sentHere);
      if (!sentHere)
        err = puts.PutRow(put, static_cast<uint64_t>(size), false, wait, collect, true);
      if (err == EAGAIN) {
        // Turned back by a stale answer under way: the run places the row again behind it.
        VEKT_TRACE(ApiCommon, Debug, "PutRow put back behind a stale answer, table %s, row# %lld",
                   name, i);
      } else if (err != 0) {
        VEKT_TRACE(ApiCommon, Err, "PutRow failed for table %s, error: %s (%lld), row# %lld", name,
                   STRERROR(err), err, i);
      }
      if (err != 0) {
        put->releaseInternalReference();
        for (int rest = i; rest < numRows; ++rest) Dispose(vektPuts[rest]);
        break;
      }
      took = static_cast<size_t>(i) + 1;
    }
  }
  if (taken != nullptr) *taken = took;
  VEKT_TRACE(ApiCommon, Debug, " -- Done PutOrDeleteRPC -- table %s, error=%lld, suc=%lld", name,
             err, rmSuccess);
  if (shouldFlush && !pbufs.empty()) {
    VEKT_TRACE(ApiCommon, Debug, "PutOrDeleteRPC: Flushing %lld", pbufs.size());
    // The first row that failed stays the result, unless the flush fails too.
    const int flushed =
        puts.FlushSpecificPutBuffers(&pbufs, wait, shouldBlock, sender == PutSender::kThisThread);
    if (flushed != 0) err = flushed;
  }
  VEKT_TRACE(ApiCommon, Debug, " -- Exit API PutOrDeleteRPC -- table %s, error = %lld", name, err);
  return err;
}

bool bufferRowWithoutWaiting(ApiCommonPut* put, OpTable& table, ClientPutBuffers& buffers,
                             void (*taking)(void*), void* arg, bool mayLookUp) {
  if (put->getNumCells() == 0 && !isDeleteType(put->getType())) return false;
  struct Taking {
    ApiCommonPut* put;
    void (*taking)(void*);
    void* arg;
    static void Run(void* self) {
      auto* t = static_cast<Taking*>(self);
      t->put->acquireGlobalReference();
      t->taking(t->arg);
    }
  } hook{put, taking, arg};
  const int64_t size = PutSizeEstimate(*put);
  return TablePuts::Of(table.state, buffers)
      .PutRowWithoutWaiting(put, static_cast<uint64_t>(size), &Taking::Run, &hook, mayLookUp);
}

int apiCommonPutOrDelete(std::vector<ApiCommonPut*>& vektPuts, OpTable& table, bool shouldFlush,
                         bool shouldBlock, bool isRowMut) {
  if (table.putBuffers == nullptr) {
    VEKT_TRACE(ApiCommon, Err, "PutOrDeleteRPC: table %s has no put buffers", table.name());
    for (ApiCommonPut* put : vektPuts) Dispose(put);
    return EINVAL;
  }
  return apiCommonPutOrDelete(vektPuts, table, *table.putBuffers, shouldFlush, shouldBlock,
                              isRowMut);
}

}  // namespace vekt::fs
