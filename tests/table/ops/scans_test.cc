// Scans of a table that the stand-in splits under them, blocking and asynchronous, into result
// objects, against the rows the stand-in's own writer put.
#include "table/ops/scans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/call/async.h"
#include "dispatch/task_executor.h"
#include "table/filter/filter_serializer.h"
#include "table/ops/puts.h"
#include "table/putbuf/table_puts.h"
#include "table/request/scan.h"
#include "table/result/cell.h"
#include "table/result/result.h"
#include "table/scan/scanner.h"
#include "tests/support/manual_clock.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

// "key=value" of each result of a batch.
std::vector<std::string> Rows(const std::vector<std::unique_ptr<VektCResult>>& results, int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) {
    const uint8_t* key = nullptr;
    size_t len = 0;
    results[i]->getKey(&key, &len);
    VektCCell cell(false);
    std::string value = "(none)";
    if (results[i]->getCellAt(0, &cell) == 0) {
      value.assign(reinterpret_cast<const char*>(cell.value()), cell.valLen());
    }
    rows.push_back(std::string(reinterpret_cast<const char*>(key), len) + "=" + value);
  }
  return rows;
}

struct Batch {
  explicit Batch(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      owned.push_back(
          std::make_unique<VektCResult>(nullptr, 0, nullptr, 0, nullptr, 0, 0, true, false));
      list.push_back(owned.back().get());
    }
  }
  std::vector<std::unique_ptr<VektCResult>> owned;
  std::vector<ApiCommonResult*> list;
};

class ScansTest : public testing::Test {
 protected:
  ScansTest() : rig({.splitKeys = {"e"}}) {
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
      rig.Seed(key, "c", std::string("v") + key);
    }
    scan.setStartRow(reinterpret_cast<const uint8_t*>("b"), 1);
    scan.setStopRow(reinterpret_cast<const uint8_t*>("h"), 1);
  }

  const std::vector<std::string> expected = {"b=vb", "c=vc", "d=vd", "e=ve", "f=vf", "g=vg"};
  OpsRig rig;
  VektCScan scan;
};

TEST_F(ScansTest, ABlockingScanReadsTheRangeOnceInBatches) {
  ManualClock clock;
  clock.SkipSleeps();
  std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table));
  ASSERT_NE(scanner, nullptr);
  rig.cluster.Split(rig.TabletOf("c").fid(), "c");  // Under the scan.
  std::vector<std::string> seen;
  for (int rounds = 0; rounds < 10; ++rounds) {
    Batch batch(4);
    int rows = -1;
    ASSERT_EQ(apiCommonScanNext(batch.list, rig.table, *scanner, &rows), 0);
    if (rows == 0) break;
    for (const std::string& row : Rows(batch.owned, rows)) seen.push_back(row);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(scanner->Close(), 0);
}

TEST_F(ScansTest, AnAsynchronousScanCompletesEachBatchOnce) {
  std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table));
  ASSERT_NE(scanner, nullptr);
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    int calls = 0;
    int err = -1;
  } done;
  auto wa = std::make_unique<ClientScanWA>();
  std::vector<std::string> seen;
  for (int rounds = 0; rounds < 10; ++rounds) {
    Batch batch(3);
    int rows = -1;
    const int before = done.calls;
    apiCommonAsyncScan(
        &batch.list, rig.table, *scanner, &rows,
        [](void* arg, int err) {
          auto* d = static_cast<Done*>(arg);
          const std::lock_guard lock(d->mutex);
          ++d->calls;
          d->err = err;
          d->cond.notify_all();
        },
        &done, wa.get());
    {
      std::unique_lock lock(done.mutex);
      done.cond.wait(lock, [&] { return done.calls > before; });
      ASSERT_EQ(done.calls, before + 1);
      ASSERT_EQ(done.err, 0);
    }
    if (rows == 0) break;
    for (const std::string& row : Rows(batch.owned, rows)) seen.push_back(row);
  }
  EXPECT_EQ(seen, expected);
  scanner->Close();
}

// Every row of the scan, read from a work queue as the table API's scanners are.
Async DrainOnAQueue(Scanner* scanner, std::vector<std::string>* keys) {
  co_await OnQueue(GetFsrvCpuQid(0));
  ScannedRow rows[16];
  for (;;) {
    int count = 0;
    const int err = co_await scanner->NextAsync(16, rows, &count);
    if (err != 0 || count == 0) co_return err;
    for (int i = 0; i < count; ++i) keys->emplace_back(rows[i].key());
  }
}

TEST_F(ScansTest, AScanSendsThePutsBufferedBeforeItAndLeavesAFailedFlushToTheWriter) {
  struct Case {
    const char* name;
    std::string key;
    bool buffered;      // A row of the range is in the table's buffers when the scan starts.
    bool failedBefore;  // A background flush failed before: nothing goes out until it is heard.
  };
  // In this order: the first has no executor yet, which a fetch on a work queue needs for a
  // flush, failing with EAGAIN without one.
  std::vector<std::string> want = {"b", "c", "d", "e", "f", "g"};
  for (const Case& c :
       {Case{"nothing buffered", "b", false, false}, Case{"a row buffered", "bb", true, false},
        Case{"after a failed flush", "bc", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.buffered && !c.failedBefore) {
      ASSERT_EQ(AsyncTaskExecutor::Init(2), 0);
    }
    const std::string& key = c.key;
    RowPut put(key, TYPE_PUT_ROW);
    put.Cell("c", "v" + key);
    std::vector<ApiCommonPut*> rows = {&put.Ready()};
    ASSERT_EQ(apiCommonPutOrDelete(rows, rig.table, /*shouldFlush=*/false, /*shouldBlock=*/false,
                                   /*isRowMut=*/false),
              0);
    auto* puts = rig.state.puts().get<TablePuts>();
    ASSERT_NE(puts, nullptr);
    if (!c.buffered) {
      ASSERT_EQ(FlushTablePutBuffers(rig.state, /*takeRecord=*/false), 0);
    }
    ASSERT_EQ(puts->NothingToFlush(), !c.buffered);
    if (c.failedBefore) puts->set_periodic_flush_failed(EIO);
    std::unique_ptr<Scanner> scanner(apiCommonGetScanner(&scan, rig.table));
    ASSERT_NE(scanner, nullptr);
    std::vector<std::string> keys;
    EXPECT_EQ(DrainOnAQueue(scanner.get(), &keys).Wait(), 0);
    EXPECT_EQ(scanner->CloseAsync().Wait(), 0);
    if (!c.failedBefore) want.push_back(key);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(keys, want);

    // The row was refused, not sent, and the writer's next flush hears why.
    EXPECT_EQ(rig.Stored(key, 1, "c"), c.failedBefore ? std::nullopt : std::optional("v" + key));
    EXPECT_EQ(puts->check_and_clear_periodic_flush(), c.failedBefore ? EIO : 0);
    EXPECT_TRUE(puts->NothingToFlush());
  }
}

}  // namespace
}  // namespace vekt::fs
