// A bulk load of one table: rows handed over in strictly increasing key order are cut into spills,
// one per tablet (per partition of a tablet in an incremental load), which worker threads write
// into spill files in the tablets' containers and have the tablets' servers import. A load that
// returns 0 from FinishBulkLoad has imported every row once; otherwise it says why not.
//
//   BulkLoader loader;
//   int err = loader.Init(client, table, uuid);
//   for (each row, keys ascending) if (!err) err = loader.AppendRow(row);
//   err = loader.FinishBulkLoad();  // also after a failed AppendRow or Init, which it returns
//
// Init, AppendRow and FinishBulkLoad may come from any threads but not at once with Init or
// FinishBulkLoad; AppendRow serialises on the loader's lock, and the key order is judged across
// all its callers. The loader's workers act for the user of the thread that ran Init.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/string_ref.h"
#include "cluster/identity/thread_user.h"
#include "proto/security.pb.h"
#include "table/bulk/bulk_params.h"
#include "table/bulk/row_lock.h"
#include "table/bulk/spill_list.h"
#include "table/request/put_row.h"

namespace vekt::fs {

namespace chunk_pool {
class Reservation;
}  // namespace chunk_pool

class ClientCore;
class DanglingFiles;
class FileOpener;
class FileSync;
class FileWriter;
class ImportBucketRequest;
class ImportBucketResponse;
class ImportSegmentRequest;
class ImportSegmentResponse;
class TableAdmin;
class TableState;
class TabletEntry;

// What a bulk load uses of its client; a VekClient is each of these.
struct BulkLoadServices {
  ClientCore& core;
  TableAdmin& admin;
  DanglingFiles& dangling;
  FileOpener& opener;
  FileWriter& writer;
  class FileSync& sync;  // Named so: a message enumeration has a value of that name.
};

// The load's counters, added to by every worker; reset whenever they are printed.
struct BulkLoadStats {
  std::atomic<uint64_t> numCreates = 0;
  std::atomic<uint64_t> totalCreateTimeMillis = 0;
  std::atomic<uint64_t> numImportRpcs = 0;
  std::atomic<uint64_t> numImportSpills = 0;
  std::atomic<uint64_t> totalImportRpcTimeMillis = 0;
  std::atomic<uint64_t> totalImportDataSize = 0;
  std::atomic<uint64_t> numRetries = 0;
};

class BulkLoader {
 public:
  // Bit of the blFlags setting that prints the counters, at most once a second.
  static constexpr int kFlagsPerfStatsEnabled = 1;
  // ESTALE answers for one spill, or refusals in a row (ERANGE, or EBADFD without a split key)
  // from the tablet that the map gives the spill again, after which its import gives up.
  static constexpr int kMaxStalePasses = 8;
  // Passes of one spill, and of the halves it is cut into, that are refused, found stale or cut
  // at a key that leaves it whole, over all the tablets that it is bound to, after which its
  // import gives up.
  static constexpr int kMaxRefusedPasses = 3 * kMaxStalePasses;
  // Tablets of one batch whose imports a worker sends at once.
  static constexpr size_t kMostImportsAtOnce = 4;

  BulkLoader() = default;
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;
  // Abandons a load that FinishBulkLoad did not end: the imports under way are waited for, and
  // nothing more is imported.
  ~BulkLoader();

  // Reads the table's attributes and schema, chooses a full load (a table in bulk-load mode, or a
  // document table) or an incremental one, and starts the workers. EINVAL for a second Init or
  // attributes that cannot be read, the credentials' error for a thread user who cannot be
  // resolved, else a thread's creation error; a failed Init leaves no worker running, and
  // FinishBulkLoad returns its error. `table` and `client` must outlive the loader.
  [[nodiscard]] int Init(const BulkLoadServices& client, TableState& table, StringRef uuid);
  // Adds one row; the row's buffers need to live only during the call. EINVAL for a key not
  // above the one before, for more than 64 families, or for a family that the table lacks or that
  // comes twice; the first error of the load is saved, and is returned again by every later call.
  [[nodiscard]] int AppendRow(const BulkLoadRow& row);
  // Queues the last spill, waits for the workers to write and import everything, and returns the
  // error of a failed Init, else the load's saved error.
  [[nodiscard]] int FinishBulkLoad();

  int GetSavedError() const { return svderr_.load(); }
  void UpdateSavedError(int err);
  // Waits `duration` on the library's clock for a worker's back-off. False, at once or as soon as
  // it happens, when the load has a saved error, which an abandoned load has too (ECANCELED).
  [[nodiscard]] bool WaitUnlessStopped(std::chrono::microseconds duration);
  bool isIncrBulkLoad() const { return isIncrBulkLoad_; }
  const BulkLoadParams& params() const { return params_; }
  const BulkLoadStats& stats() const { return stats_; }
  BulkLoadStats& stats() { return stats_; }

  // For the spills.
  const BulkLoadServices& client() const { return *client_; }
  TableState& table() const { return *table_; }
  const std::vector<int32_t>& schemaFamilyIds() const { return schemaFamilyIds_; }
  const CredentialsMsg& creds() const { return creds_; }
  const StringRef& uuid() const { return uuidRef_; }
  std::string tableName() const;
  // The tablet that holds `key`; with `fromServer` its cached entry is dropped and the server
  // asked again. In an incremental load the entry has its partition keys.
  [[nodiscard]] int LookupTablet(std::string_view key, TabletEntry* tablet, bool fromServer);
  // A new spill for `tablet` that opens with `key`. EINVAL in an incremental load when the tablet
  // has no partition keys.
  [[nodiscard]] int MakeSpill(const TabletEntry& tablet, StringRef key,
                              std::unique_ptr<BulkLoadSpill>* spill);

  // Imports the written spills of `list`, all destroyed on return; a failure is saved.
  void ImportSpillsFromList(SpillList& list);
  // Imports a worker's batch: its spills in key order, the tablets' imports side by side.
  void ImportBatch(SpillList& batch);
  // Cuts `source` at `splitKey`: rows below it into `*lower`, the others into `*upper`, each
  // bound to the tablet of its own first row; a half without rows is null. Time ranges and the
  // first-spill mark go with the rows, and so does the count of the source's refused passes.
  // A lookup error is returned with the halves made so far.
  [[nodiscard]] int SplitSpill(StringRef splitKey, BulkLoadSpill& source,
                               std::unique_ptr<BulkLoadSpill>* lower,
                               std::unique_ptr<BulkLoadSpill>* upper);

 private:
  // Init once the loader is marked set up: the table's schema, the parameters, the credentials and
  // the workers.
  int SetUp(const BulkLoadServices& client, TableState& table);
  // Checks the row's families before any of it is added, and gives the position of each among
  // the table's families.
  int CheckRow(const BulkLoadRow& row, uint32_t* positions) const;
  // The positions of the row's families: those of the row before when it named the same families
  // in the same order, else CheckRow's. Under rowLock_.
  int RowPositions(const BulkLoadRow& row, const uint32_t** positions);
  // Takes the current spill away, keeping the previous key. Under rowLock_.
  std::unique_ptr<BulkLoadSpill> DetachCurrentSpill();
  void AppendToFlushPendingList(std::unique_ptr<BulkLoadSpill> spill);
  void WorkerThread();
  // Sets the end, wakes the workers and joins them.
  void StopWorkers();
  void ResetPerfStats();
  void PrintPerfStats();

  // What the import requests need.
  void InitImportReq(const BulkLoadSpill& spill, ImportSegmentRequest* segmentReq,
                     ImportSegmentResponse* segmentResp, ImportBucketRequest* bucketReq,
                     ImportBucketResponse* bucketResp) const;
  void AddImportInfo(const BulkLoadSpill& spill, ImportSegmentRequest* segmentReq,
                     ImportBucketRequest* bucketReq) const;
  int SendImportRequest(const ImportSegmentRequest& segmentReq, ImportSegmentResponse* segmentResp,
                        const ImportBucketRequest& bucketReq,
                        ImportBucketResponse* bucketResp) const;

  // The pool's room for the chunks of spills freed during the load. First, so that it goes last,
  // after every spill.
  std::unique_ptr<chunk_pool::Reservation> chunkReservation_;
  std::unique_ptr<BulkLoadServices> client_;
  TableState* table_ = nullptr;
  CapturedUser user_;
  CredentialsMsg creds_;
  std::string uuid_;
  StringRef uuidRef_;
  std::vector<int32_t> schemaFamilyIds_;
  BulkLoadParams params_;
  bool perfStatsEnabled_ = false;
  // What Init failed with, for FinishBulkLoad; 0 when it did not.
  int initErr_ = 0;

  // The rows and the current spill, which only AppendRow and FinishBulkLoad touch; never held
  // with lock_.
  RowLock rowLock_;
  // Guarded by rowLock_.
  bool gotFirstSpill_ = false;
  std::unique_ptr<BulkLoadSpill> currentSpill_;
  // The key of the last row, held in the current spill or in prevRowKey_.
  StringRef prevKey_;
  std::string prevRowKey_;
  bool hasPrevRowKey_ = false;
  // The families of the last row that CheckRow passed, and their positions; -1: none.
  int lastNFam_ = -1;
  int32_t lastFamilyIds_[BulkLoadRow::kMaxFamilies] = {};
  uint32_t lastPositions_[BulkLoadRow::kMaxFamilies] = {};

  mutable std::mutex lock_;
  // Guarded by lock_. AppendRow reads isEndCalled_ under rowLock_ alone: FinishBulkLoad, which
  // sets it, never runs at once with AppendRow.
  bool isInited_ = false;
  bool isEndCalled_ = false;
  bool isIncrBulkLoad_ = false;
  SpillList flushPendingList_;
  SpillList loadPendingList_;
  uint32_t numActiveRpcs_ = 0;
  uint64_t lastPrintTimeMillis_ = 0;
  std::condition_variable flushPendingListEmptyCV_;  // Workers wait for work.
  std::condition_variable flushPendingListFullCV_;   // A closed spill waits for room.
  std::condition_variable stoppedCV_;                // Back-offs wait for a saved error.
  std::vector<std::thread> workers_;

  std::atomic<int> svderr_ = 0;  // Written under lock_.
  BulkLoadStats stats_;
};

}  // namespace vekt::fs
