// The object behind a scanner of the C table API: the scan request, the table scanner and the
// batch in flight. Each batch or close starts on the scanner's own DB async work queue without
// blocking; a fetched batch is turned into results and handed to the caller on the high-priority
// worker pool, as is every failure and the end of a close, which frees the handle.
//
// The caller's thread owns the handle between requests; one request is in flight at a time, and
// its steps run one after another, never at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/table/runtime/op_handle.h"
#include "table/ops/op_table.h"
#include "table/ops/scans.h"
#include "vekt/table.h"

namespace vekt::fs {
class ApiCommonResult;
class ResultBlock;
class Scanner;
class VektCScan;
}  // namespace vekt::fs

namespace vekt::db {

class VektDBScanHandle final : public VektDBOpHandle {
 public:
  // Asks for at most this many rows a batch, whatever the scan's maximum.
  static constexpr uint32_t kMaxBatchRows = 100;

  explicit VektDBScanHandle(VektDBClientHandle* client);
  // Frees what the handle owns; its scanner, if any, must be closed.
  ~VektDBScanHandle() override;

  // For the first batch request, on the caller's thread as the connection's user (the thread
  // keeps its own): takes a hold on the scan's table, resolves its families and makes the
  // scanner, in place of one that a batch which failed to start closed. 0, or the error of that
  // step with nothing new held: -13,
  // EINVAL for a table that cannot be named, the open's, ENOENT for an unknown family, EIO for a
  // scanner that cannot be made.
  [[nodiscard]] int openScan();
  // Queue one batch, or the close, on the handle's work queue; the callback is called once (a
  // null destroy callback is not). After the close is queued the handle belongs to the library.
  void requestBatch(hb_scanner_cb cb, void* extra);
  void requestDestroy(hb_scanner_destroy_cb cb, void* extra);
  // The older forms, whole on a worker of the normal pool: a batch fetched there, blocking, and a
  // close waited for. False when the pool is full, with nothing queued or changed. A destroy that
  // finds the pool full runs on this thread before it returns.
  [[nodiscard]] bool requestBatchOld(hb_scanner_cb cb, void* extra);
  void requestDestroyOld(hb_scanner_destroy_cb cb, void* extra);

  // The high-priority pool's step of a batch, or a step of the older forms.
  void doWork() override;

  const std::unique_ptr<fs::VektCScan> vektScan;
  std::unique_ptr<fs::Scanner> scanner;
  hb_scanner_cb scanNextCb = nullptr;
  hb_scanner_destroy_cb scanDestroyCb = nullptr;
  int32_t scanErr = 0;
  void* userContext = nullptr;
  bool scanStarted = false;  // No setting changes once the first batch was asked for.
  bool destroyed = false;

 private:
  static void doWorkAsync(void* arg, int err);
  static void ScanCB(void* arg, int err);
  static void destroyAsyncCB(void* arg, int err);

  // The work queue's step of a batch or a close.
  void processWork();
  // On the work queue: a batch that cannot start (`scanErr`) closes the scanner, then fails on
  // the high-priority pool.
  void FailBatch();
  void PrepareResults();
  void StartBatch();
  // Hands the fetched rows, or `err`, to the batch callback and ends the request.
  void Deliver(int err);
  void BatchOld();
  void destroyAsync();
  void destroyAsync(int err);
  // Closes the scanner, waiting, and ends the destroy; `userErr` is reported when the close
  // succeeds. `counted`: the request is among the client's outstanding ones.
  void DestroyNow(int userErr, bool counted);
  // The last of every destroy: gives the table back, calls back, frees the handle.
  void EndDestroy(int err, bool counted);
  void FreeResults();

  // What the next run on a worker pool is.
  // Every callback of a request queued on the work queue runs on the high-priority pool, never
  // on the queue's thread or on the thread of a reply.
  enum class PoolStep { kDeliver, kBatchOld, kDestroyOld, kFailBatch, kEndDestroy };
  PoolStep poolStep_ = PoolStep::kDeliver;

  uint32_t numRows = 0;  // Asked for in the batch in flight,
  int32_t retRows = 0;   // and fetched.
  std::vector<fs::ApiCommonResult*> vektResults;
  // Where the results made last were made, with their families and handles; this handle's hold.
  fs::ResultBlock* block_ = nullptr;
  // The table the scanner reads, which must outlive it.
  std::optional<fs::OpTable> table_;
  // The batch fetch's work area, which holds the rows of a batch of up to 1024.
  std::unique_ptr<fs::ClientScanWA> scanWA = std::make_unique<fs::ClientScanWA>();
};

}  // namespace vekt::db
