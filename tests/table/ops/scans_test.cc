// Scans of a table that the stand-in splits under them, blocking and asynchronous, into result
// objects, against the rows the stand-in's own writer put.
#include "table/ops/scans.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "table/filter/filter_serializer.h"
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

}  // namespace
}  // namespace vekt::fs
