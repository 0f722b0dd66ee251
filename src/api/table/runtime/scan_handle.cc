#include "api/table/runtime/scan_handle.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "api/table/runtime/acting_user.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/result_handle.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "table/admin/table_schema.h"
#include "table/request/scan.h"
#include "table/result/mutation_result.h"
#include "table/result/record_family.h"
#include "table/result/result.h"
#include "table/result/result_block.h"
#include "table/scan/scanner.h"
#include "trace/error_text.h"
#include "trace/throttle.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

using fs::STRERROR;

// The cells a row's one family may have and still be made in its batch's block.
constexpr size_t kBlockCellsPerRow = 2;

// Scans that the cluster asks to try again are many and alike: one line now and then for all.
constinit fs::LogThrottle g_scanAgain;

// The scan's table name as the caller gave it, by its length, which needs no terminator.
std::string_view TableName(const fs::VektCScan& scan) {
  const char* name = scan.getTableName();
  return name != nullptr ? std::string_view(name, scan.getTableNameLen()) : "(nil)";
}

}  // namespace

VektDBScanHandle::VektDBScanHandle(VektDBClientHandle* client)
    : VektDBOpHandle(SCAN), vektScan(std::make_unique<fs::VektCScan>()) {
  vdbClient = client;
}

VektDBScanHandle::~VektDBScanHandle() {
  FreeResults();
  if (block_ != nullptr) block_->Release();
  scanner.reset();
}

void VektDBScanHandle::FreeResults() {
  for (fs::ApiCommonResult* result : vektResults) delete result;
  vektResults.clear();
}

int VektDBScanHandle::openScan() {
  if (vdbInode != nullptr) return 0;
  VektDBConnectionHandle& conn = connection();
  const ActingUser as(conn);
  if (as.err() != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Unable to set the thread user: %s(%d)", STRERROR(as.err()),
               as.err());
    return as.err();
  }
  const char* name = vektScan->getTableName();
  const std::optional<std::string> path =
      fs::getTablePath({name, name != nullptr ? vektScan->getTableNameLen() : 0});
  if (!path) {
    VEKT_TRACE(LibHdfsApi, Err, "Table %s could not be interpretted as Vekt Table",
               TableName(*vektScan));
    return EINVAL;
  }
  VektDBTableInode* entry = nullptr;
  if (const int err = conn.getVektTableInode(*path, &entry); err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not open table %s.", TableName(*vektScan));
    return err;
  }
  fs::VekClient& client = *entry->client();
  // Another cluster's table is read as the user that its client acts as, until `as` ends.
  if (&client != conn.vekClient()) {
    if (const int err = conn.SetThreadUser(&client); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Unable to set the thread user: %s(%d)", STRERROR(err), err);
      conn.releaseVektTableInode(entry);
      return err;
    }
  }
  if (const int err = populate_family_ids(client, *entry->getInode(), vektScan->rowConstraint());
      err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not retrieve column family ids. err=%s(%lld)", STRERROR(err),
               err);
    conn.releaseVektTableInode(entry);
    return err;
  }
  table_.emplace(fs::OpTable{client, client.TableStateOf(*entry->getInode())});
  scanner.reset(fs::apiCommonGetScanner(vektScan.get(), *table_));
  if (scanner == nullptr) {
    conn.releaseVektTableInode(entry);
    return EIO;
  }
  vdbInode = entry;
  return 0;
}

void VektDBScanHandle::requestBatch(hb_scanner_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(vdbClient);
  scanNextCb = cb;
  userContext = extra;
  scanStarted = true;
  vdbClient->enqueueAsyncOp(this, &myQid, doWorkAsync, &globWA);
}

void VektDBScanHandle::requestDestroy(hb_scanner_destroy_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(vdbClient);
  scanDestroyCb = cb;
  userContext = extra;
  destroyed = true;
  vdbClient->enqueueAsyncOp(this, &myQid, doWorkAsync, &globWA);
}

bool VektDBScanHandle::requestBatchOld(hb_scanner_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(vdbClient);
  scanNextCb = cb;
  userContext = extra;
  scanStarted = true;
  poolStep_ = PoolStep::kBatchOld;
  if (vdbClient->enqueueOperation(this, /*isMutation=*/false)) return true;
  poolStep_ = PoolStep::kDeliver;
  scanStarted = false;
  scanNextCb = nullptr;
  return false;
}

void VektDBScanHandle::requestDestroyOld(hb_scanner_destroy_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(vdbClient);
  scanDestroyCb = cb;
  userContext = extra;
  destroyed = true;
  poolStep_ = PoolStep::kDestroyOld;
  if (vdbClient->enqueueOperation(this, /*isMutation=*/false)) return;
  poolStep_ = PoolStep::kDeliver;
  DestroyNow(0, /*counted=*/false);
}

void VektDBScanHandle::doWorkAsync(void* arg, int /*err*/) {
  static_cast<VektDBScanHandle*>(arg)->processWork();
}

void VektDBScanHandle::processWork() {
  const bool isBatch = scanNextCb != nullptr;
  int err = 0;
  {
    const ActingUser as(connection(), TableClient());
    err = as.err();
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
    } else if (isBatch && (scanner == nullptr || vdbInode == nullptr)) {
      VEKT_TRACE(LibHdfsApi, Err, "Scanner of table %s was never opened", TableName(*vektScan));
      err = EINVAL;
    } else if (isBatch) {
      StartBatch();  // The fetch goes on from here; the handle is its own.
      return;
    }
  }
  // A close needs no user: its failure to be set is only what the request reports.
  scanErr = err;
  if (isBatch) {
    FailBatch();
  } else {
    destroyAsync();
  }
}

void VektDBScanHandle::FailBatch() {
  poolStep_ = PoolStep::kFailBatch;
  if (scanner == nullptr) {
    fs::VektThreadPool::EnqueueHighPriHandle(this);
    return;
  }
  // Closed here, where the close may wait for a request the scanner sent ahead without blocking
  // a thread; the next request's opening replaces it. It stays, closed, until then, since
  // set_next_row may reach it while this request is pending.
  scanner->CloseAsync(
      [](void* arg, int /*err*/) {
        fs::VektThreadPool::EnqueueHighPriHandle(static_cast<VektDBScanHandle*>(arg));
      },
      this);
}

void VektDBScanHandle::PrepareResults() {
  numRows = std::clamp(vektScan->getMaxRows(), 1u, kMaxBatchRows);  // 0 rows would read as the end.
  const uint64_t schemaVersion = table_->schemaVersion();
  // The results that the last batch left unfilled serve again; a batch fills only the first ones.
  while (vektResults.size() > numRows) {
    delete vektResults.back();
    vektResults.pop_back();
  }
  for (fs::ApiCommonResult* unfilled : vektResults) {
    static_cast<fs::VektCResult*>(unfilled)->setSchemaVn(schemaVersion);
  }
  // The new results, their families and their handles are made in one block, which each of them
  // holds until destroyed: a row of a few cells takes no allocation of its own.
  if (vektResults.size() < numRows) {
    constexpr size_t kRowRoom = fs::ResultBlock::Room(sizeof(fs::VektCResult)) +
                                fs::ResultBlock::Room(sizeof(VektDBResultHandle)) +
                                fs::ResultBlock::Room(sizeof(fs::VektCRecordFamily) +
                                                      kBlockCellsPerRow * sizeof(hb_cell_t));
    if (block_ != nullptr) block_->Release();
    block_ = fs::ResultBlock::Make((numRows - vektResults.size()) * kRowRoom);
  }
  while (vektResults.size() < numRows) {
    auto* result = new (block_) fs::VektCResult(
        vektScan->getNameSpace(), vektScan->getNameSpaceLen(), vektScan->getTableName(),
        vektScan->getTableNameLen(), nullptr, 0, schemaVersion, /*isRowcolCF=*/true,
        /*isJson=*/false);
    result->setBlock(block_);
    vektResults.push_back(result);
  }
  retRows = 0;
}

void VektDBScanHandle::StartBatch() {
  PrepareResults();
  fs::apiCommonAsyncScan(&vektResults, *table_, *scanner, &retRows, ScanCB, this, scanWA.get());
}

void VektDBScanHandle::BatchOld() {
  int err = 0;
  {
    const ActingUser as(connection(), TableClient());
    err = as.err();
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
      // The next batch request opens the scan again; this worker may wait for the close.
      if (scanner != nullptr) (void)scanner->Close();
      if (vdbInode != nullptr) ReleaseTable();
    } else {
      VEKT_TRACE(LibHdfsApi, Debug, "Handling ScanNext");
      PrepareResults();
      err = fs::apiCommonScanNext(vektResults, *table_, *scanner, &retRows);
      if (err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Failed to scan rows of table %s. err=%s(%lld)",
                   TableName(*vektScan), STRERROR(err), err);
      }
    }
  }
  Deliver(err);
}

void VektDBScanHandle::ScanCB(void* arg, int err) {
  auto* handle = static_cast<VektDBScanHandle*>(arg);
  handle->scanErr = err;
  fs::VektThreadPool::EnqueueHighPriHandle(handle);
}

void VektDBScanHandle::doWork() {
  switch (std::exchange(poolStep_, PoolStep::kDeliver)) {
    case PoolStep::kBatchOld:
      BatchOld();
      return;
    case PoolStep::kDestroyOld: {
      int err = 0;
      {
        const ActingUser as(connection(), TableClient());
        err = as.err();
      }
      if (err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
      }
      // A close needs no user: its failure to be set is only what the destroy reports.
      DestroyNow(err, /*counted=*/true);
      return;
    }
    case PoolStep::kFailBatch:
      // The next batch request opens the table again.
      if (vdbInode != nullptr) ReleaseTable();
      complete(scanNextCb, Table::kKeep, scanErr, cHandle(), nullptr, size_t{0}, userContext);
      return;
    case PoolStep::kEndDestroy:
      EndDestroy(scanErr, /*counted=*/true);
      return;
    case PoolStep::kDeliver:
      break;
  }
  const int err = scanErr;
  const std::string_view table = TableName(*vektScan);
  if (err != 0) {
    if (err == EAGAIN) {
      if (const std::optional<int> hits = g_scanAgain.Hit()) {
        if (*hits == 0) {
          VEKT_TRACE(Global, Info, "Failed to scan rows of table %s. err=%s(%d)\n", table,
                     STRERROR(err), err);
        } else {
          VEKT_TRACE(Global, Info, "Failed to scan rows of table %s. err=%s(%d)\n hit %d times\n",
                     table, STRERROR(err), err, *hits);
        }
      }
    } else {
      VEKT_TRACE(LibHdfsApi, Err, "Failed to scan rows of table %s. err=%s(%lld)", table,
                 STRERROR(err), err);
    }
  }
  Deliver(err);
}

void VektDBScanHandle::Deliver(int err) {
  if (err != 0) {
    // This scanner's table is gone; the connection's next scanner of the path opens the table
    // that is there now, rather than failing as this one does.
    if (err == ESTALE && vdbInode != nullptr) (void)ForgetStaleTable();
    FreeResults();
    complete(scanNextCb, Table::kKeep, err, cHandle(), nullptr, size_t{0}, userContext);
    return;
  }
  const size_t rows =
      std::min<size_t>(static_cast<size_t>(std::max(retRows, 0)), vektResults.size());
  // Lives in this frame past the callback, when the handle may be gone.
  std::vector<hb_result_t> results(rows);
  fs::TableSchema& schema = fileClient().SchemaOf(inode());
  const fs::FamilyNameLookup lookup = [&schema](int id) { return schema.SharedFamilyName(id); };
  // The batch's rows share one hold on the table, theirs alone before the callback runs.
  std::shared_ptr<const void> hold =
      rows != 0 ? VektDBResultHandle::ShareTableHold(vdbClient, vdbInode) : nullptr;
  for (size_t i = 0; i < rows; ++i) {
    auto* row = static_cast<fs::VektCResult*>(vektResults[i]);
    // A family without a name reads as an empty name.
    (void)fs::populateFamilyNames(*row, lookup, &vektScan->familyIdMap());
    auto* const made = new (row->block())
        VektDBResultHandle(VektDBResultHandle::SharedHold{}, vdbClient, vdbInode, row, hold);
    if (!made->Publish(CKind::kResult)) [[unlikely]] {
      // No more handles can be given out: the batch fails, and its rows go with their results.
      delete made;
      for (size_t j = 0; j < i; ++j)
        delete TakeLive<VektDBResultHandle>(results[j], CKind::kResult);
      vektResults.erase(vektResults.begin(), vektResults.begin() + static_cast<ptrdiff_t>(i + 1));
      FreeResults();
      hold.reset();
      complete(scanNextCb, Table::kKeep, ENOMEM, cHandle(), nullptr, size_t{0}, userContext);
      return;
    }
    results[i] = made->cHandle();
  }
  hold.reset();
  // The filled results are the caller's now; the rest wait, untouched, for the next batch.
  vektResults.erase(vektResults.begin(), vektResults.begin() + static_cast<ptrdiff_t>(rows));
  hb_result_t none = nullptr;
  complete(scanNextCb, Table::kKeep, 0, cHandle(), rows != 0 ? results.data() : &none, rows,
           userContext);
}

void VektDBScanHandle::destroyAsync() {
  if (scanner == nullptr) {
    destroyAsync(0);
    return;
  }
  scanner->CloseAsync(destroyAsyncCB, this);
}

void VektDBScanHandle::destroyAsyncCB(void* arg, int err) {
  static_cast<VektDBScanHandle*>(arg)->destroyAsync(err);
}

void VektDBScanHandle::destroyAsync(int err) {
  if (err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Failed to close the scanner: %s(%d)", STRERROR(err), err);
    scanErr = err;
  }  // Else scanErr is the user that could not be set, or 0.
  // The close ends on the queue or on the thread of the reply it waited for: the callback runs on
  // the high-priority pool.
  poolStep_ = PoolStep::kEndDestroy;
  fs::VektThreadPool::EnqueueHighPriHandle(this);
}

void VektDBScanHandle::DestroyNow(int userErr, bool counted) {
  int err = scanner != nullptr ? scanner->Close() : 0;
  if (err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Failed to close the scanner: %s(%d)", STRERROR(err), err);
  } else {
    err = userErr;
  }
  EndDestroy(err, counted);
}

void VektDBScanHandle::EndDestroy(int err, bool counted) {
  if (vdbInode != nullptr) ReleaseTable();
  // Told last, so that the client's destroy waits for the close to end.
  VektDBClientHandle* const client = vdbClient;
  const hb_scanner_destroy_cb cb = std::exchange(scanDestroyCb, nullptr);
  void* const extra = userContext;
  if (cb != nullptr) cb(err, cHandle(), extra);
  delete this;
  if (counted) client->operationFlushed(false, UINT64_MAX);
}

}  // namespace vekt::db
