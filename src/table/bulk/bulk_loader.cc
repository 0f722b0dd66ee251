#include "table/bulk/bulk_loader.h"

#include <pthread.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "cluster/client_core.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode.h"
#include "format/spill/key_index/chunk_pool.h"
#include "proto/dbserver.pb.h"
#include "rpc/binding/binding_settings.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_schema.h"
#include "table/request/put_row.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/error_text.h"
#include "trace/gtrace.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kBulkLoadRpcTimeoutSeconds = 300;

uint32_t ThreadId() { return static_cast<uint32_t>(pthread_self()); }

}  // namespace

BulkLoader::~BulkLoader() {
  // A load that was not finished is abandoned: its workers stop at their next check.
  if (!workers_.empty()) UpdateSavedError(ECANCELED);
  StopWorkers();
}

std::string BulkLoader::tableName() const {
  return table_ != nullptr ? table_->inode().name() : std::string();
}

int BulkLoader::Init(const BulkLoadServices& client, TableState& table, StringRef uuid) {
  {
    std::lock_guard guard(lock_);
    if (isInited_) return EINVAL;
    BindingSettings::SetTimeoutSeconds(kBulkLoadRpcTimeoutSeconds);
    // Stays set when Init fails: a loader is set up once.
    isInited_ = true;
    gotFirstSpill_ = false;
    uuid_.assign(uuid.data() != nullptr ? uuid.data() : "", uuid.size());
    uuidRef_ = uuid_.empty() ? StringRef() : StringRef(uuid_.data(), uuid_.size());
  }
  // FinishBulkLoad reports the failure again.
  initErr_ = SetUp(client, table);
  return initErr_;
}

int BulkLoader::SetUp(const BulkLoadServices& client, TableState& table) {
  perfStatsEnabled_ = (g_settings.blFlags.get() & kFlagsPerfStatsEnabled) != 0;
  VEKT_TRACE(BulkLoadClient, Debug, "Initializing the bulkloader client");
  client_ = std::make_unique<BulkLoadServices>(client);
  table_ = &table;

  GetTableSchemaResponse schemaResp;
  int err = client.admin.GetTableAttr(table.fid(), false, false, &schemaResp);
  // The spills take each family's schema from the table's cached one.
  if (err == 0 && table.schema() != nullptr) {
    err = table.UseCachedOrGetSchema(false, [&] { return table.schema()->UpdateSchema(); });
  }
  if (err != 0) {
    VEKT_TRACE(BulkLoadClient, Err, "Get Table Attr failed for Bulk Load setup.%llu.%llu.%llu",
               VEKT_FID(table.fid()));
    return EINVAL;
  }
  isIncrBulkLoad_ = !schemaResp.attr().bulkload() && !table.isJson();
  VEKT_TRACE(BulkLoadClient, Debug, "Incremental BulkLoad is %s",
             isIncrBulkLoad_ ? "enabled" : "disabled");
  params_ = DeriveBulkLoadParams(g_settings.blQueueSize.get(), isIncrBulkLoad_);
  VEKT_TRACE(BulkLoadClient, Debug,
             "Bulkload parameter value to be used: SpillSz=%d PendListSz=%d numSpillperRPC=%d "
             "numThrd=%d\n",
             params_.flushSize, params_.maxFlushPending, params_.numSpillsToLoad,
             params_.numWorkerThreads);

  // The chunks of the spills that the workers free are kept for the caller's next spills rather
  // than given back to the kernel and faulted in afresh, up to the spills that the queue holds.
  // A chunk is taken back before any new one, so the load never holds more than it would at its
  // fullest; the pool gives them up when the loader goes, lazily, keeping the blocks mapped as
  // spares for the next load.
  const size_t spillBuffers = size_t{params_.flushSize} + params_.flushSize / 4;
  chunkReservation_ =
      std::make_unique<chunk_pool::Reservation>(size_t{params_.maxFlushPending} * spillBuffers);

  // Whose the files and imports are; the workers act for the same user.
  user_ = ThreadUser::Capture();
  if (const int err = client.core.AddCredentials(&creds_); err != 0) {
    VEKT_TRACE(BulkLoadClient, Err, "Could not get the credentials for the bulk load of %s: %s(%d)",
               tableName(), STRERROR(err), err);
    return err;
  }
  std::vector<uint32_t> ids;
  if (table.schema() != nullptr) table.schema()->GetSchemaFamilyIds(&ids);
  schemaFamilyIds_.assign(ids.begin(), ids.end());
  isEndCalled_ = false;
  ResetPerfStats();

  for (uint32_t i = 0; i < params_.numWorkerThreads; ++i) {
    try {
      workers_.emplace_back([this] { WorkerThread(); });
    } catch (const std::system_error& e) {
      VEKT_TRACE(BulkLoadClient, Err,
                 "Failed to create bulkloader importsegment thread with error %d",
                 e.code().value());
      StopWorkers();
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  }
  return 0;
}

int BulkLoader::CheckRow(const BulkLoadRow& row, uint32_t* positions) const {
  if (row.nFam < 0 || row.nFam > BulkLoadRow::kMaxFamilies) return EINVAL;
  std::bitset<BulkLoadRow::kMaxFamilies> seen;
  for (int i = 0; i < row.nFam; ++i) {
    size_t position = 0;
    while (position < schemaFamilyIds_.size() && schemaFamilyIds_[position] != row.famInfos[i].id) {
      ++position;
    }
    if (position == schemaFamilyIds_.size()) return EINVAL;
    positions[i] = static_cast<uint32_t>(position);
    // The table's families are few; a family's position among them marks it seen.
    if (position < seen.size()) {
      if (seen.test(position)) return EINVAL;
      seen.set(position);
    } else {
      for (int j = 0; j < i; ++j) {
        if (row.famInfos[j].id == row.famInfos[i].id) return EINVAL;
      }
    }
  }
  return 0;
}

// In line in AppendRow, its one caller, since a row mostly takes the first return.
[[gnu::always_inline]] inline int BulkLoader::RowPositions(const BulkLoadRow& row,
                                                           const uint32_t** positions) {
  *positions = lastPositions_;
  if (row.nFam == lastNFam_) {
    int i = 0;
    while (i < row.nFam && row.famInfos[i].id == lastFamilyIds_[i]) ++i;
    if (i == row.nFam) return 0;
  }
  lastNFam_ = -1;
  if (const int err = CheckRow(row, lastPositions_)) return err;
  for (int i = 0; i < row.nFam; ++i) lastFamilyIds_[i] = row.famInfos[i].id;
  lastNFam_ = row.nFam;
  return 0;
}

int BulkLoader::LookupTablet(std::string_view key, TabletEntry* tablet, bool fromServer) {
  if (const int err = table_->GetTabletEntry(key, tablet, isIncrBulkLoad_)) return err;
  if (!fromServer) return 0;
  table_->InvalidateTabletEntry(*tablet);
  return table_->GetTabletEntry(key, tablet, isIncrBulkLoad_);
}

int BulkLoader::MakeSpill(const TabletEntry& tablet, StringRef key,
                          std::unique_ptr<BulkLoadSpill>* spill) {
  // A spill of an incremental load ends where the partition of its first key ends.
  if (isIncrBulkLoad_ && (!tablet.hasPartitions() || tablet.partitionStartKeys().empty())) {
    VEKT_TRACE(BulkLoadClient, Err,
               "Invalid setup of destination table %s for incremental bulk load.", tableName());
    return EINVAL;
  }
  *spill = std::make_unique<BulkLoadSpill>(*this, tablet, key);
  return 0;
}

int BulkLoader::AppendRow(const BulkLoadRow& row) {
  if (const int saved = GetSavedError()) return saved;
  std::unique_lock lock(rowLock_);
  // Not set up, or already finished: no worker would take the spills.
  if (workers_.empty() || isEndCalled_) return EINVAL;
  const StringRef key = row.key;
  if (hasPrevRowKey_ && !key.gt(prevKey_)) {
    VEKT_TRACE(BulkLoadClient, Err, "received out-of-order rows for table %s", tableName());
    lock.unlock();
    UpdateSavedError(EINVAL);
    return EINVAL;
  }
  const uint32_t* positions = nullptr;
  if (const int err = RowPositions(row, &positions)) {
    lock.unlock();
    UpdateSavedError(err);
    return err;
  }
  hasPrevRowKey_ = true;

  std::unique_ptr<BulkLoadSpill> closed;
  if (!currentSpill_ || currentSpill_->Size() > params_.flushSize ||
      !currentSpill_->IsKeyInSpill(key)) {
    closed = DetachCurrentSpill();
    TabletEntry tablet;
    int err = LookupTablet(key, &tablet, false);
    if (err == 0) err = MakeSpill(tablet, key, &currentSpill_);
    if (err != 0) {
      lock.unlock();
      closed.reset();
      UpdateSavedError(err);
      return err;
    }
    if (!gotFirstSpill_) {
      currentSpill_->SetIsFirstSpill(true);
      gotFirstSpill_ = true;
    } else if (closed && closed->IsFirstSpill() && closed->GetSpill().NumKeys() == 0) {
      // The first spill stored nothing and is never sent: the mark goes on to the spill that
      // will hold the load's first stored row.
      closed->SetIsFirstSpill(false);
      currentSpill_->SetIsFirstSpill(true);
    }
  }
  const int32_t keysBefore = currentSpill_->GetSpill().NumKeys();
  const int err = currentSpill_->AppendRow(row, positions);
  // The spill keeps the key of a row that it stored; the key of any other row is copied.
  if (currentSpill_->GetSpill().NumKeys() != keysBefore) {
    prevKey_ = currentSpill_->LastKey();
  } else {
    prevRowKey_.assign(key.data() != nullptr ? key.data() : "", key.size());
    prevKey_ = StringRef(prevRowKey_.data(), prevRowKey_.size());
  }
  lock.unlock();
  if (closed) AppendToFlushPendingList(std::move(closed));
  if (err != 0) {
    UpdateSavedError(err);
    return err;
  }
  return 0;
}

std::unique_ptr<BulkLoadSpill> BulkLoader::DetachCurrentSpill() {
  // The previous key may lie in the spill, which a worker destroys once it is imported.
  if (hasPrevRowKey_ && prevKey_.data() != prevRowKey_.data()) {
    prevRowKey_.assign(prevKey_.data() != nullptr ? prevKey_.data() : "", prevKey_.size());
    prevKey_ = StringRef(prevRowKey_.data(), prevRowKey_.size());
  }
  return std::move(currentSpill_);
}

void BulkLoader::AppendToFlushPendingList(std::unique_ptr<BulkLoadSpill> spill) {
  // Rows without families leave nothing to store, and a spill of only those has nothing to write.
  if (spill->GetSpill().NumKeys() == 0) return;
  std::unique_lock lock(lock_);
  while (GetSavedError() == 0 && flushPendingList_.Count() >= params_.maxFlushPending) {
    VEKT_TRACE(BulkLoadClient, Debug, "WorkerThread %u waiting because flushpending list is full",
               ThreadId());
    flushPendingListFullCV_.wait(lock);
  }
  if (GetSavedError() == 0) {
    flushPendingList_.Append(std::move(spill));
    flushPendingListEmptyCV_.notify_one();
    return;
  }
  VEKT_TRACE(BulkLoadClient, Err,
             "Freeing the bulkload spill %llu.%llu.%llu as the error is already set to %u.",
             VEKT_FID(spill->GetSpillFid()), GetSavedError());
  spill.reset();
}

void BulkLoader::WorkerThread() {
  ScopedUser actAs(user_);
  std::unique_lock lock(lock_);
  while (GetSavedError() == 0) {
    // Decide.
    while (true) {
      if (isEndCalled_) {
        if (flushPendingList_.empty() && loadPendingList_.empty()) {
          VEKT_TRACE(BulkLoadClient, Debug,
                     "WorkerThread %u, exiting as there is no work and end is called", ThreadId());
          return;
        }
        break;
      }
      if (!flushPendingList_.empty() || loadPendingList_.Count() >= params_.numSpillsToLoad ||
          (numActiveRpcs_ == 0 && !loadPendingList_.empty())) {
        break;
      }
      VEKT_TRACE(BulkLoadClient, Debug, "WorkerThread %u, waiting..., numActiveRpcs %u", ThreadId(),
                 numActiveRpcs_);
      flushPendingListEmptyCV_.wait(lock);
      if (isEndCalled_) break;
    }
    if (GetSavedError() != 0) break;

    // Write one spill: the next waits for this worker or another, so that the spills written
    // are imported while the others are still being written.
    std::unique_ptr<BulkLoadSpill> spill = flushPendingList_.Remove();
    flushPendingListFullCV_.notify_one();
    if (spill) {
      VEKT_TRACE(BulkLoadClient, Debug,
                 "Thread %u, writing spill to spill file %llu.%llu.%llu numload=%lld flush=%lld",
                 ThreadId(), VEKT_FID(spill->GetSpillFid()), loadPendingList_.Count(),
                 flushPendingList_.Count());
      lock.unlock();
      if (const int err = spill->WriteToFile()) {
        VEKT_TRACE(BulkLoadClient, Err,
                   "Failed to write spillfile for table %s, with error %s(%lld) for spillfid "
                   "%llu.%llu.%llu",
                   tableName(), STRERROR(err), err, VEKT_FID(spill->GetSpillFid()));
        spill.reset();
        UpdateSavedError(err);
        return;
      }
      lock.lock();
      loadPendingList_.Append(std::move(spill));
    }

    // Import: a full batch; a smaller one when nothing else is on its way, or when the load ends
    // and no spill waits to be written. None once the load has failed or been abandoned while the
    // spill was written: it would only be imported for a load that reports an error.
    if (GetSavedError() == 0 &&
        (loadPendingList_.Count() >= params_.numSpillsToLoad || numActiveRpcs_ == 0 ||
         (isEndCalled_ && flushPendingList_.empty()))) {
      SpillList batch;
      for (uint32_t i = 0; i < params_.numSpillsToLoad; ++i) {
        std::unique_ptr<BulkLoadSpill> spill = loadPendingList_.Remove();
        if (!spill) break;
        batch.Append(std::move(spill));
      }
      if (!batch.empty()) {
        ++numActiveRpcs_;
        lock.unlock();
        VEKT_TRACE(BulkLoadClient, Debug,
                   "Thread %u, loading the import segment list, segment count %u", ThreadId(),
                   batch.Count());
        ImportBatch(batch);
        lock.lock();
        PrintPerfStats();
        --numActiveRpcs_;
      }
    }
  }
  VEKT_TRACE(BulkLoadClient, Err, "WorkerThread %u, exiting as error is set %u", ThreadId(),
             GetSavedError());
}

void BulkLoader::ImportBatch(SpillList& batch) {
  // Workers finish their spills in any order: the batch goes in key order, which puts each
  // tablet's spills next to each other.
  std::vector<std::unique_ptr<BulkLoadSpill>> spills;
  while (std::unique_ptr<BulkLoadSpill> spill = batch.Remove()) spills.push_back(std::move(spill));
  std::ranges::stable_sort(
      spills, [](const auto& a, const auto& b) { return a->FirstKey().lt(b->FirstKey()); });
  std::vector<std::unique_ptr<SpillList>> tablets;
  for (std::unique_ptr<BulkLoadSpill>& spill : spills) {
    if (tablets.empty() || tablets.back()->Peek()->GetTabletFid() != spill->GetTabletFid()) {
      tablets.push_back(std::make_unique<SpillList>());
    }
    tablets.back()->Append(std::move(spill));
  }
  if (tablets.size() == 1) return ImportSpillsFromList(*tablets.front());

  // The tablets' imports go at once, each to its own server; a tablet's spills stay in order.
  std::atomic<size_t> next = 0;
  const auto importTablets = [&] {
    for (size_t i; (i = next++) < tablets.size();) {
      if (GetSavedError() != 0) {
        tablets[i]->Free();
      } else {
        ImportSpillsFromList(*tablets[i]);
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t threads = std::min(tablets.size(), kMostImportsAtOnce);
  for (size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&] {
        ScopedUser actAs(user_);
        importTablets();
      });
    } catch (const std::system_error&) {
      break;  // The threads that there are take the rest.
    }
  }
  importTablets();
  for (std::thread& helper : helpers) helper.join();
}

void BulkLoader::StopWorkers() {
  {
    std::lock_guard guard(lock_);
    isEndCalled_ = true;
    flushPendingListEmptyCV_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

int BulkLoader::FinishBulkLoad() {
  VEKT_TRACE(BulkLoadClient, Debug, "Finish bulkload is called ...");
  std::unique_ptr<BulkLoadSpill> last;
  {
    std::lock_guard guard(rowLock_);
    last = DetachCurrentSpill();
  }
  if (last && last->GetSpill().NumKeys() != 0) {
    if (VEKT_TRACE_ON(BulkLoadClient, Debug)) {
      VEKT_TRACE(BulkLoadClient, Debug,
                 "\"Finish bulkload flushing current spill\"tablet startkey=[%s], "
                 "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu",
                 Printable(last->FirstKey()), Printable(last->LastKey()),
                 VEKT_FID(last->GetTabletFid()), VEKT_FID(last->GetSpillFid()));
    }
    AppendToFlushPendingList(std::move(last));
  }
  StopWorkers();
  {
    std::lock_guard guard(lock_);
    flushPendingList_.Free();
    loadPendingList_.Free();
  }
  const int saved = initErr_ != 0 ? initErr_ : GetSavedError();
  if (saved == EOPNOTSUPP) {
    VEKT_TRACE(BulkLoadClient, Err,
               "Bulkload operation for table %s failed with error %u. This is most likely because "
               "table is not put in the bulkload mode or does not support bulkload mode. Retry "
               "the operation after putting the table in bulkload mode",
               tableName(), saved);
  }
  if (saved != 0) {
    VEKT_TRACE(BulkLoadClient, Err, "finish bulk load for table_ %s failed with error %u",
               tableName(), saved);
    GT().DumpCurrentThread();
    return saved;
  }
  VEKT_TRACE(BulkLoadClient, Debug, "Successfully completed the bulk load for table %s",
             tableName());
  return 0;
}

void BulkLoader::UpdateSavedError(int err) {
  if (err == 0) return;
  std::lock_guard guard(lock_);
  int expected = 0;
  if (svderr_.compare_exchange_strong(expected, err)) {
    flushPendingListEmptyCV_.notify_all();
    flushPendingListFullCV_.notify_all();
    stoppedCV_.notify_all();
  }
}

bool BulkLoader::WaitUnlessStopped(std::chrono::microseconds duration) {
  std::unique_lock lock(lock_);
  return !WaitFor(stoppedCV_, lock, duration, [this] { return svderr_.load() != 0; });
}

void BulkLoader::ResetPerfStats() {
  stats_.numCreates = 0;
  stats_.totalCreateTimeMillis = 0;
  stats_.numImportRpcs = 0;
  stats_.numImportSpills = 0;
  stats_.totalImportRpcTimeMillis = 0;
  stats_.totalImportDataSize = 0;
  stats_.numRetries = 0;
  lastPrintTimeMillis_ = MonotonicMillis();
}

void BulkLoader::PrintPerfStats() {
  if (!perfStatsEnabled_) return;
  if (MonotonicMillis() - lastPrintTimeMillis_ <= 1000) return;
  const uint64_t creates = stats_.numCreates;
  const uint64_t rpcs = stats_.numImportRpcs;
  VEKT_TRACE(BulkLoadClient, Info,
             "numreates %llu, avgctime %llu(ms), numimportrpc %llu, avgimporttime %llu(ms), "
             "numspills %llu, numretriess %llu, totaldatasize %llu",
             creates, creates != 0 ? stats_.totalCreateTimeMillis / creates : 0, rpcs,
             rpcs != 0 ? stats_.totalImportRpcTimeMillis / rpcs : 0, stats_.numImportSpills.load(),
             stats_.numRetries.load(), stats_.totalImportDataSize.load());
  ResetPerfStats();
}

}  // namespace vekt::fs
