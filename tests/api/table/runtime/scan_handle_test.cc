// Scanners driven as the scanner functions drive them: batches no larger than asked for and
// never above 100 rows, the end of the scan, failed batches, and the close.
#include "api/table/runtime/scan_handle.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <utility>

#include "cluster/identity/thread_user.h"
#include "table/request/scan.h"
#include "tests/api/table/runtime/rig.h"
#include "tests/support/threads.h"
#include "tests/support/trace_capture.h"

namespace vekt::db {
namespace {

// A scan read to its end, or to its first failure, from inside its own callbacks, then destroyed
// from inside the last one.
struct ReadToEnd {
  std::vector<size_t> batches;
  std::vector<std::string> keys;
  std::vector<int32_t> errors;
  std::promise<int32_t> destroyed;
};

void Destroyed(int32_t err, hb_scanner_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void Batch(int32_t err, hb_scanner_t scanner, hb_result_t* results, size_t count, void* extra) {
  auto* read = static_cast<ReadToEnd*>(extra);
  auto* handle = Behind<VektDBScanHandle>(scanner, CKind::kScanner);
  if (err != 0) {
    read->errors.push_back(err);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(count, 0u);
    handle->requestDestroy(Destroyed, &read->destroyed);
    return;
  }
  read->batches.push_back(count);
  for (size_t i = 0; i < count; ++i) {
    const byte_t* key = nullptr;
    size_t len = 0;
    EXPECT_EQ(vdb_result_get_key(results[i], &key, &len), 0);
    read->keys.push_back(Text(key, len));
    EXPECT_EQ(CellsAndDestroy(results[i]), std::vector<std::string>{"c=v" + read->keys.back()});
  }
  if (count == 0) {
    handle->requestDestroy(Destroyed, &read->destroyed);
  } else {
    handle->requestBatch(Batch, read);
  }
}

std::vector<std::string> Keys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "k%03d", i);
    keys.emplace_back(key);
  }
  return keys;
}

using ScanHandle = HandleRig;

TEST_F(ScanHandle, BatchesKeepToTheMaximumAndTheScanEndsWithAnEmptyOne) {
  const std::vector<std::string> all = Keys(230);
  SeedRows(all, "c");
  const struct {
    uint32_t maxRows;
    size_t largest;
    size_t rows;
  } kCases[] = {{7, 7, 230}, {250, 100, 230}, {0, 1, 230}};  // 0 still reads a row a batch.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxRows);
    auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
    scan->vektScan->setTable("/t", 2);
    scan->vektScan->setMaxRows(c.maxRows);
    const fs::CapturedUser before = fs::ThreadUser::Capture();
    ASSERT_EQ(scan->openScan(), 0);
    EXPECT_EQ(fs::ThreadUser::Capture(), before);
    ReadToEnd read;
    scan->requestBatch(Batch, &read);
    EXPECT_EQ(read.destroyed.get_future().get(), 0);
    EXPECT_EQ(read.batches.back(), 0u);
    EXPECT_EQ(*std::max_element(read.batches.begin(), read.batches.end()), c.largest);
    EXPECT_EQ(read.keys, std::vector<std::string>(all.begin(), all.begin() + c.rows));
    EXPECT_TRUE(read.errors.empty());
  }
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

void KeepBatch(int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* extra) {
  EXPECT_EQ(err, 0);
  static_cast<std::promise<std::vector<hb_result_t>>*>(extra)->set_value(
      std::vector<hb_result_t>(results, results + count));
}

// The rows of a batch share one hold on the table, which the last of them gives back, after the
// scanner itself has gone.
TEST_F(ScanHandle, TheRowsOfABatchHoldTheTableUntilTheLastGoes) {
  SeedRows(Keys(3), "c");
  auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
  scan->vektScan->setTable("/t", 2);
  ASSERT_EQ(scan->openScan(), 0);
  std::promise<std::vector<hb_result_t>> kept;
  scan->requestBatch(KeepBatch, &kept);
  const std::vector<hb_result_t> rows = kept.get_future().get();
  ASSERT_GE(rows.size(), 2u);
  std::promise<int32_t> destroyed;
  scan->requestDestroy(Destroyed, &destroyed);
  EXPECT_EQ(destroyed.get_future().get(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_GT(conn->EntryForTest("/t").first, 0);
    EXPECT_EQ(CellsAndDestroy(rows[i]), std::vector<std::string>{"c=v" + Keys(3)[i]});
  }
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

TEST_F(ScanHandle, AFailedBatchHandsOverNoRows) {
  SeedRows(Keys(5), "c");
  for (const int status : {EIO, EAGAIN}) {
    SCOPED_TRACE(status);
    auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
    scan->vektScan->setTable("/t", 2);
    ASSERT_EQ(scan->openScan(), 0);
    cluster.On(Table(fs::ScanProc)).Once().Fail(status);
    ReadToEnd read;
    scan->requestBatch(Batch, &read);
    EXPECT_EQ(read.destroyed.get_future().get(), 0);
    EXPECT_EQ(read.errors, std::vector<int32_t>{status});
    EXPECT_TRUE(read.keys.empty());
    cluster.ClearRules();
  }
}

// The process's first batch that the cluster asks to try again is logged, then one line for the
// next 101 (within a minute).
TEST_F(ScanHandle, RefusedBatchesAreLoggedOnceAndThenPerHundredAndOne) {
  SeedRows(Keys(1), "c");
  fs::TraceCapture capture;
  cluster.On(Table(fs::ScanProc)).Fail(EAGAIN);
  for (int i = 0; i < 102; ++i) {
    auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
    scan->vektScan->setTable("/t", 2);
    ASSERT_EQ(scan->openScan(), 0);
    ReadToEnd read;
    scan->requestBatch(Batch, &read);
    EXPECT_EQ(read.destroyed.get_future().get(), 0);
    ASSERT_EQ(read.errors, std::vector<int32_t>{EAGAIN});
  }
  const std::string text = capture.Take();
  const std::string line = "INFO Global src/api/table/runtime/scan_handle.cc";
  size_t lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_THAT(text, testing::HasSubstr("Failed to scan rows of table /t. err=" +
                                       std::string(strerror(EAGAIN)) + "(11)\n hit 101 times\n"));
}

TEST_F(ScanHandle, TheClientMayGoOnceTheDestroysAreAskedFor) {
  SeedRows(Keys(3), "c");
  auto* unopened = Published(new VektDBScanHandle(client), CKind::kScanner);
  std::promise<int32_t> destroyed;
  unopened->requestDestroy(Destroyed, &destroyed);
  EXPECT_EQ(destroyed.get_future().get(), 0);

  auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
  scan->vektScan->setTable("/t", 2);
  ASSERT_EQ(scan->openScan(), 0);
  scan->requestDestroy(nullptr, nullptr);
  DestroyClient();  // Returns once the close has ended.
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

// A destroy asked for on another thread while a scanner's first batch request is opening the
// scan: the request is inside the client from its start, and the destroy waits for it and for
// the batch it asks for.
TEST_F(ScanHandle, ADestroyAskedForWhileABatchRequestOpensTheScanWaitsForTheBatch) {
  SeedRows(Keys(3), "c");
  const fs::MiniCluster::Gate opening =
      cluster.On(Table(fs::ColumnFamilyScanProc)).Once().HoldReply();
  auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
  scan->vektScan->setTable("/t", 2);
  VektDBClientHandle* const destroying = std::exchange(client, nullptr);
  ReadToEnd read;
  std::future<int32_t> requesting = std::async(
      std::launch::async, [&] { return vdb_scanner_next(scan->cHandle(), Batch, &read); });
  opening.WaitFor(1);            // The request opens the scan, its schema's reply held.
  std::promise<bool> destroyed;  // Whether the scanner's destroy had called back by then.
  struct Ends {
    ReadToEnd& read;
    std::promise<bool>& destroyed;
  } ends{read, destroyed};
  destroying->enqueueDestroyCall(
      [](int32_t, hb_client_t, void* extra) {
        auto* self = static_cast<Ends*>(extra);
        self->destroyed.set_value(self->read.destroyed.get_future().wait_for(
                                      std::chrono::milliseconds(0)) == std::future_status::ready);
      },
      &ends);
  std::future<bool> gone = destroyed.get_future();
  EXPECT_NE(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
      << "the client was destroyed under the batch request";
  opening.Open();
  test::AwaitOrEnd(requesting, std::chrono::seconds(20), "the batch request to return");
  EXPECT_EQ(requesting.get(), 0);
  test::AwaitOrEnd(gone, std::chrono::seconds(20), "the client's destroy");
  EXPECT_TRUE(gone.get()) << "the client went before its scanner";
  EXPECT_EQ(read.keys.size(), 3u);
}

// A client destroy asked for while a scanner's destroy callback runs waits for that callback
// to return: the scanner counts against the client until its destroy has fully ended.
TEST_F(ScanHandle, AClientDestroyAskedForDuringAScannerDestroyComesAfterIt) {
  SeedRows(Keys(3), "c");
  struct Gate {
    std::promise<void> entered;
    std::promise<void> proceed;
    std::atomic<bool> returned = false;
    bool returnedWhenClientWent = false;
    std::promise<void> clientGone;
  } gate;
  auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
  scan->vektScan->setTable("/t", 2);
  ASSERT_EQ(scan->openScan(), 0);
  scan->requestDestroy(
      [](int32_t err, hb_scanner_t, void* extra) {
        auto* gate = static_cast<Gate*>(extra);
        EXPECT_EQ(err, 0);
        gate->entered.set_value();
        gate->proceed.get_future().wait();
        gate->returned = true;
      },
      &gate);
  gate.entered.get_future().wait();
  client->enqueueDestroyCall(
      [](int32_t, hb_client_t, void* extra) {
        auto* gate = static_cast<Gate*>(extra);
        gate->returnedWhenClientWent = gate->returned;
        gate->clientGone.set_value();
      },
      &gate);
  gate.proceed.set_value();
  gate.clientGone.get_future().wait();
  client = nullptr;
  EXPECT_TRUE(gate.returnedWhenClientWent);
  EXPECT_EQ(conn->EntryForTest("/t").first, 0);
}

// Each failure names what failed in the scanner's own words.
TEST_F(ScanHandle, AScanOfATableThatCannotBeOpenedHoldsNothing) {
  const struct {
    const char* table;
    const char* family;  // Asked for; null: none.
    int err;
    std::string message;
  } kCases[] = {
      {"/none", nullptr, ENOENT, "Could not open table /none.\n"},
      {"nomap", nullptr, EINVAL, "Table nomap could not be interpretted as Vekt Table"},
      {"/t", "nope", ENOENT,
       "Could not retrieve column family ids. err=" + std::string(strerror(ENOENT)) + "(2)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    fs::TraceCapture capture;
    auto* scan = Published(new VektDBScanHandle(client), CKind::kScanner);
    scan->vektScan->setTable(c.table, strlen(c.table));
    if (c.family != nullptr) {
      scan->vektScan->rowConstraint().addColumn(c.family, strlen(c.family), nullptr, 0, false, 0,
                                                nullptr, 0);
    }
    EXPECT_EQ(scan->openScan(), c.err);
    EXPECT_THAT(capture.Take(), testing::HasSubstr(c.message));
    EXPECT_EQ(scan->vdbInode, nullptr);
    EXPECT_EQ(scan->scanner, nullptr);
    // A batch of a scanner that is not open is refused; the close still ends it.
    ReadToEnd read;
    scan->requestBatch(Batch, &read);
    EXPECT_EQ(read.destroyed.get_future().get(), 0);
    EXPECT_EQ(read.errors, std::vector<int32_t>{EINVAL});
  }
}

}  // namespace
}  // namespace vekt::db
