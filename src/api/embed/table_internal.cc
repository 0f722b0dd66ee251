// Tables opened for a server that drives the file client itself, and the rows it encoded
// already, put through the client's put buffers.
#include "api/embed/table_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "cluster/call/client_stats.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/ops/op_table.h"
#include "table/ops/table_admin_ops.h"
#include "table/putbuf/table_puts.h"
#include "table/request/put.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The server lays out its batches itself.
static_assert(offsetof(MultiPutOne, iov) == 8 && offsetof(MultiPutOne, niov) == 16 &&
              offsetof(MultiPutOne, cb) == 24 && offsetof(MultiPutOne, cbarg) == 32 &&
              sizeof(MultiPutOne) == 40);

// What the handle keeps beside its stream: the primary fid as the caller reads it.
struct OpenTableFid final : StreamCore::Attachment {
  FidMsg fid;
};

InodePlus* Wrap(VekClient& client, InodeRef table) {
  auto kept = std::make_unique<OpenTableFid>();
  table->primaryFid().CopyTo(&kept->fid);
  auto stream = std::make_unique<InodePlus>(client, std::move(table));
  stream->set_attachment(std::move(kept));
  return stream.release();
}

InodePlus* Opened(VekClient& client, InodeRef table, int err, int* perr) {
  if (perr != nullptr) *perr = err;
  return table ? Wrap(client, std::move(table)) : nullptr;
}

// The put that carries one encoded row, keyed by the bytes that open it; null (EINVAL) for a
// row whose first byte string does not hold its key.
std::unique_ptr<VektCPut> RowPut(uint64_t streamId, CompressedRow* crow, iovec* iov, int niov,
                                 CallbackFunc* cb, void* cbarg, int* err) {
  if (crow == nullptr || iov == nullptr || niov < 1 ||
      iov[0].iov_len < crow->compressedkeylength() ||
      (iov[0].iov_base == nullptr && crow->compressedkeylength() != 0)) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "PutRow: a row whose bytes do not hold its key");
    *err = EINVAL;
    return nullptr;
  }
  auto put = std::make_unique<VektCPut>(streamId, crow, iov, niov, false, cb, cbarg);
  (void)put->setRow(static_cast<const uint8_t*>(iov[0].iov_base), crow->compressedkeylength());
  *err = 0;
  return put;
}

// The client that opened the table: after links, another cluster's than the caller's.
VekClient& Owner(VekClient* given, InodePlus& stream) {
  return stream.client() != nullptr ? *stream.client() : *given;
}

OpTable TableOf(VekClient* given, InodePlus& stream) {
  return Owner(given, stream).OpTableOf(stream.inode());
}

TablePuts& PutsOf(VekClient* given, InodePlus& stream) {
  OpTable table = TableOf(given, stream);
  return TablePuts::Of(table.state, *table.putBuffers);
}

}  // namespace

InodePlus* OpenTable(VekClient* vekClient, const char* name, int* perr) {
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libdb OpenTable -- %s", name);
  if (vekClient == nullptr || name == nullptr) {
    if (perr != nullptr) *perr = EINVAL;
    return nullptr;
  }
  // Each cluster that a link leads to opens the rest of the path, until one holds the table.
  PathCursor at(vekClient, name);
  InodeRef table;
  int err = at.Follow([&](std::string* trailpath) {
    int opened = 0;
    table = at->tableOpener().OpenTable(at.path(), trailpath, &opened);
    return std::abs(opened);
  });
  VEKT_TRACE(LibHdfsApiSupport, Debug, "-- Exit libdb OpenTable -- %s, inode %p, err %lld", name,
             static_cast<const void*>(table.get()), err);
  return Opened(*at.client(), std::move(table), err, perr);
}

InodePlus* OpenTableWithFid(VekClient* vekClient, FidMsg* fid, int* perr) {
  if (vekClient == nullptr || fid == nullptr) {
    if (perr != nullptr) *perr = EINVAL;
    return nullptr;
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter libdb OpenTableWithFid -- %llu.%llu.%llu",
             VEKT_FID(*fid));
  int err = 0;
  InodeRef table = vekClient->tableOpener().OpenTableWithFid(Fid(*fid), nullptr, &err, false);
  err = std::abs(err);
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "-- Exit libdb OpenTableWithFid -- %llu.%llu.%llu, inode %p, err %lld", VEKT_FID(*fid),
             static_cast<const void*>(table.get()), err);
  return Opened(*vekClient, std::move(table), err, perr);
}

void CloseInode(VekClient* vekClient, InodePlus* inode, bool flush) {
  if (vekClient == nullptr || inode == nullptr) return;
  const std::unique_ptr<InodePlus> stream(inode);
  (void)Owner(vekClient, *stream).Close(stream->TakeInode(), flush);
}

int ListColumnFamily(VekClient* vekClient, InodePlus* inodep, ColumnFamilyScanResponse* scanResp) {
  OpTable table = TableOf(vekClient, *inodep);
  RefreshSchema(table);
  return Owner(vekClient, *inodep)
      .tableAdmin()
      .ListColumnFamily(inodep->inode().primaryFid(), true, false, scanResp);
}

int GetTableAttr(VekClient* vekClient, InodePlus* inodep, GetTableSchemaResponse* schemaResp) {
  return Owner(vekClient, *inodep)
      .tableAdmin()
      .GetTableAttr(inodep->inode().primaryFid(), true, false, schemaResp);
}

FidMsg* GetPrimaryFid(InodePlus* inodep) {
  return &static_cast<OpenTableFid*>(inodep->attachment())->fid;
}

bool IsRunnel(InodePlus* inodep) {
  // The stream's table state is made by the open.
  return inodep->inode().tableState.get<TableState>()->isRunnel();
}

int GetFamilyId(VekClient* vekClient, InodePlus* inodep, const char* cfName) {
  OpTable table = TableOf(vekClient, *inodep);
  int id = 0;
  if (cfName == nullptr || apiCommonGetFamilyId(table, cfName, std::strlen(cfName), &id) != 0) {
    return 0;
  }
  return id;
}

int PutRow(VekClient* vekClient, InodePlus* inodep, uint64_t streamId, CompressedRow* crow,
           iovec* iov, int niov, bool /*fakePut*/, CallbackFunc* cb, void* cbarg) {
  int err = 0;
  std::unique_ptr<VektCPut> put = RowPut(streamId, crow, iov, niov, cb, cbarg, &err);
  if (put == nullptr) return err;
  err = PutsOf(vekClient, *inodep)
            .PutRow(put.get(), crow->payloadlength(), false, nullptr, nullptr, true);
  // Taken, the put is the buffer's, which completes and frees it.
  if (err == 0) (void)put.release();
  return err;
}

int PutMultiRows(VekClient* vekClient, InodePlus* inodep, uint64_t streamId, MultiPutOne* putList,
                 int listSz, bool /*fakePut*/, bool canWaitForFlush) {
  if (putList == nullptr && listSz > 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "PutMultiRows: %lld rows and no list of them", listSz);
    return EINVAL;
  }
  TablePuts& puts = PutsOf(vekClient, *inodep);
  int err = 0;
  int failed = listSz;
  {
    // The table's flush-wait lock, which the flushes of its buffers take: none comes between the
    // rows of the batch.
    const std::lock_guard lock(puts.flushLock());
    for (int i = 0; i < listSz; ++i) {
      MultiPutOne& row = putList[i];
      std::unique_ptr<VektCPut> put =
          RowPut(streamId, row.crow, row.iov, row.niov, row.cb, row.cbarg, &err);
      if (put != nullptr) {
        err = puts.PutRow(put.get(), row.crow->payloadlength(), true, nullptr, nullptr,
                          canWaitForFlush);
      }
      if (err != 0) {
        failed = i;
        break;
      }
      (void)put.release();
    }
  }
  // Every row gets one outcome: the buffered ones from their flush, the rest now.
  for (int i = failed; i < listSz; ++i) {
    if (putList[i].cb != nullptr) putList[i].cb(putList[i].cbarg, err);
  }
  return err;
}

int Flush(VekClient* vekClient, InodePlus* inodep, uint64_t streamId) {
  OpTable table = TableOf(vekClient, *inodep);
  TablePuts* puts = table.state.puts().get<TablePuts>();
  return puts != nullptr ? puts->FlushStreamPutBuffers(streamId) : 0;
}

Stats* GetClientStats() { return ProcessStats(); }

}  // namespace vekt::fs
