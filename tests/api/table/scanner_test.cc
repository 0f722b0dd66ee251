// Scanners through the C API against the mini cluster: settings before the scan starts, batches,
// moving on to a row, and destroys from wherever the caller may make them.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"

// The older forms, exported under their C++ names.
namespace vekt::db {
int32_t vdb_scanner_next_old(vdb_scanner_t scanner, hb_scanner_cb cb, void* userContext);
int32_t vdb_scanner_destroy_old(vdb_scanner_t scanner, hb_scanner_destroy_cb cb, void* userContext);
}  // namespace vekt::db

namespace vekt::fs {
namespace {

using db::vdb_scanner_destroy_old;
using db::vdb_scanner_next_old;
using testing::ElementsAre;
using testing::IsEmpty;

MiniCluster::Proc Db(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

class Scanners : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    for (int i = 0; i < kRows; ++i) {
      const std::string digits = std::to_string(1000 + i);
      keys_.push_back("r" + digits.substr(1));
    }
    for (const std::string& key : keys_) {
      vdb_put_t put = Put(key);
      // The newest version is the key, the older one its first two bytes.
      ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(key), 2, 1), 0);
      ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(key), key.size(), 2), 0);
      ASSERT_EQ(Apply(put).err, 0);
    }
    Flush();
  }

  vdb_scanner_t Make() {
    vdb_scanner_t scanner = nullptr;
    EXPECT_EQ(vdb_scanner_create(client, &scanner), 0);
    EXPECT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
    return scanner;
  }
  // `next` is vdb_scanner_next or its older form.
  Outcome Next(vdb_scanner_t scanner, decltype(&vdb_scanner_next) next = vdb_scanner_next) {
    Awaited awaited;
    EXPECT_EQ(next(scanner, Awaited::Batch, &awaited), 0);
    return awaited.Wait();
  }
  void Destroy(vdb_scanner_t scanner) {
    Awaited awaited;
    EXPECT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &awaited), 0);
    EXPECT_EQ(awaited.Wait().err, 0);
  }
  // The keys of every batch, until the empty one; the batch sizes into `sizes`.
  std::vector<std::string> Drain(vdb_scanner_t scanner, std::vector<size_t>* sizes,
                                 decltype(&vdb_scanner_next) next = vdb_scanner_next) {
    std::vector<std::string> seen;
    for (;;) {
      const Outcome o = Next(scanner, next);
      EXPECT_EQ(o.err, 0);
      if (o.err != 0 || o.rows.empty()) break;
      sizes->push_back(o.rows.size());
      for (const auto& row : o.rows) seen.push_back(std::get<2>(row.front()));
    }
    return seen;
  }

  static constexpr int kRows = 230;
  std::vector<std::string> keys_;
};

TEST_F(Scanners, SettingsCheckTheirArgumentsFirstAndAreClosedOnceStarted) {
  vdb_scanner_t scanner = nullptr;
  EXPECT_EQ(vdb_scanner_create(nullptr, &scanner), EINVAL);
  EXPECT_EQ(vdb_scanner_create(client, nullptr), EINVAL);
  scanner = Make();
  const struct {
    const char* what;
    std::function<int32_t(vdb_scanner_t)> call;
    bool badArgument;
  } kSettings[] = {
      {"table", [](vdb_scanner_t s) { return vdb_scanner_set_table(s, kTable, 2); }, false},
      {"no table", [](vdb_scanner_t s) { return vdb_scanner_set_table(s, nullptr, 2); }, true},
      {"empty table", [](vdb_scanner_t s) { return vdb_scanner_set_table(s, kTable, 0); }, true},
      {"namespace", [](vdb_scanner_t s) { return vdb_scanner_set_namespace(s, "ns", 2); }, false},
      {"no namespace", [](vdb_scanner_t s) { return vdb_scanner_set_namespace(s, nullptr, 2); },
       true},
      {"start", [](vdb_scanner_t s) { return vdb_scanner_set_start_row(s, B("r"), 1); }, false},
      {"no start", [](vdb_scanner_t s) { return vdb_scanner_set_start_row(s, nullptr, 1); }, true},
      {"empty end", [](vdb_scanner_t s) { return vdb_scanner_set_end_row(s, B("r"), 0); }, true},
      {"versions", [](vdb_scanner_t s) { return vdb_scanner_set_num_versions(s, 0); }, false},
      {"rows", [](vdb_scanner_t s) { return vdb_scanner_set_num_max_rows(s, 0); }, false},
      {"negative filter", [](vdb_scanner_t s) { return vdb_scanner_set_filter(s, B("x"), -1); },
       true},
      {"timestamp", [](vdb_scanner_t s) { return vdb_scanner_set_timestamp(s, 0); }, false},
      {"negative timestamp", [](vdb_scanner_t s) { return vdb_scanner_set_timestamp(s, -1); },
       true},
      {"both negative", [](vdb_scanner_t s) { return vdb_scanner_set_timerange(s, -1, -2); }, true},
      {"empty range", [](vdb_scanner_t s) { return vdb_scanner_set_timerange(s, 5, 5); }, true},
      {"column", [](vdb_scanner_t s) { return vdb_scanner_add_column(s, B("cf"), 2, nullptr, 0); },
       false},
      {"no family",
       [](vdb_scanner_t s) { return vdb_scanner_add_column(s, nullptr, 2, nullptr, 0); }, true},
  };
  for (const auto& c : kSettings) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(nullptr), EINVAL);
    EXPECT_EQ(c.call(scanner), c.badArgument ? EINVAL : 0);
  }
  // Set back to what the scan below reads: all rows, one version.
  ASSERT_EQ(vdb_scanner_set_num_versions(scanner, 1), 0);
  ASSERT_EQ(vdb_scanner_set_num_max_rows(scanner, 10), 0);
  ASSERT_EQ(vdb_scanner_set_timerange(scanner, 0, 100), 0);
  EXPECT_EQ(vdb_scanner_set_filter(scanner, B("NoSuchFilter("), 13), EINVAL);

  const Outcome first = Next(scanner);
  EXPECT_EQ(first.err, 0);
  EXPECT_EQ(first.rows.size(), 10u);
  for (const auto& c : kSettings) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(scanner), EINVAL);
  }
  const Outcome second = Next(scanner);
  EXPECT_EQ(second.rows.size(), 10u);
  EXPECT_THAT(second.rows.front(), ElementsAre(CellTuple{"cf", "q", "r010", 2}));
  Destroy(scanner);
}

TEST_F(Scanners, BatchesHoldAtMostTheSmallerOfTheMaximumAnd100) {
  for (const uint32_t maxRows : {7u, 250u, 0u}) {
    SCOPED_TRACE(maxRows);
    vdb_scanner_t scanner = Make();
    // 2^32 reaches the scanner as its low 32 bits, 0.
    const size_t asked = maxRows != 0 ? maxRows : size_t{1} << 32;
    ASSERT_EQ(hb_scanner_set_num_max_rows(scanner, asked), 0);
    std::vector<size_t> sizes;
    const std::vector<std::string> seen = Drain(scanner, &sizes);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
    const size_t limit = maxRows == 0 ? 1 : std::min<size_t>(maxRows, 100);
    for (size_t n : sizes) EXPECT_LE(n, limit);
    Destroy(scanner);
  }
}

TEST_F(Scanners, ARangeAFilterAndATimeRangeChooseWhatIsRead) {
  const struct {
    const char* what;
    const char* start;
    const char* end;
    const char* filter;
    int64_t minTs, maxTs;  // Both 0: every version.
    std::vector<std::string> values;
  } kCases[] = {
      {"range", "r010", "r013", nullptr, 0, 0, {"r010", "r011", "r012"}},
      {"filter",
       nullptr,
       nullptr,
       "PrefixFilter('r22')",
       0,
       0,
       {"r220", "r221", "r222", "r223", "r224", "r225", "r226", "r227", "r228", "r229"}},
      {"older versions", "r100", "r102", nullptr, 1, 2, {"r1", "r1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    vdb_scanner_t scanner = Make();
    if (c.start != nullptr) {
      ASSERT_EQ(vdb_scanner_set_start_row(scanner, B(c.start), strlen(c.start)), 0);
      ASSERT_EQ(vdb_scanner_set_end_row(scanner, B(c.end), strlen(c.end)), 0);
    }
    if (c.filter != nullptr) {
      ASSERT_EQ(vdb_scanner_set_filter(scanner, B(c.filter), strlen(c.filter)), 0);
    }
    if (c.maxTs != 0) {
      ASSERT_EQ(vdb_scanner_set_timerange(scanner, c.minTs, c.maxTs), 0);
    }
    std::vector<size_t> sizes;
    EXPECT_EQ(Drain(scanner, &sizes), c.values);
    Destroy(scanner);
  }
}

// INT64_MAX asks for the versions stamped INT64_MAX: a lower bound and no upper one, where
// ts + 1 would wrap. A negative filter length is refused and the earlier filter stays.
TEST_F(Scanners, TheLargestTimeStampAndANegativeFilterLengthAreSentSoundly) {
  vdb_scanner_t scanner = Make();
  ASSERT_EQ(vdb_scanner_set_timestamp(scanner, INT64_MAX), 0);
  ASSERT_EQ(vdb_scanner_set_filter(scanner, B("KeyOnlyFilter()"), 15), 0);
  EXPECT_EQ(vdb_scanner_set_filter(scanner, B("KeyOnlyFilter()"), -1), EINVAL);
  cluster.ClearCalls();
  std::vector<size_t> sizes;
  EXPECT_THAT(Drain(scanner, &sizes), IsEmpty());
  const auto sent = cluster.Requests<ScanRequest>(Db(ScanProc));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].constraint().mintimestamp(), INT64_MAX);
  EXPECT_FALSE(sent[0].constraint().has_maxtimestamp());
  EXPECT_TRUE(sent[0].has_filter());
  Destroy(scanner);
}

TEST_F(Scanners, SetNextRowMovesAStartedScanOnAndCopiesTheRow) {
  vdb_scanner_t scanner = Make();
  EXPECT_EQ(vdb_scanner_set_next_row(scanner, B("r100"), 4), EINVAL);  // Not started.
  EXPECT_EQ(vdb_scanner_set_next_row(nullptr, B("r100"), 4), EINVAL);
  EXPECT_EQ(vdb_scanner_set_next_row(scanner, nullptr, 4), EINVAL);
  EXPECT_EQ(vdb_scanner_set_next_row(scanner, B("r100"), 0), EINVAL);
  ASSERT_EQ(vdb_scanner_set_num_max_rows(scanner, 5), 0);
  ASSERT_EQ(vdb_scanner_set_end_row(scanner, B("r210"), 4), 0);
  EXPECT_EQ(Next(scanner).rows.size(), 5u);
  std::string next = "r200";
  ASSERT_EQ(vdb_scanner_set_next_row(scanner, B(next), next.size()), 0);
  next = "r000";
  std::vector<size_t> sizes;
  const std::vector<std::string> seen = Drain(scanner, &sizes);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "r200");
  EXPECT_EQ(seen.back(), "r209");
  Destroy(scanner);
}

TEST_F(Scanners, FailuresComeThroughTheCallbackAndLeaveTheScannerSettable) {
  EXPECT_EQ(vdb_scanner_next(nullptr, nullptr, nullptr), EINVAL);
  Awaited none;
  EXPECT_EQ(vdb_scanner_next(nullptr, Awaited::Batch, &none), 0);
  EXPECT_EQ(none.Wait().err, EINVAL);

  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  EXPECT_EQ(Next(scanner).err, EINVAL);  // No table.
  // A name that maps to no table, without a terminator: its trace reads only its bytes.
  const std::unique_ptr<char[]> unterminated(new char[7]);
  std::memcpy(unterminated.get(), "no-rule", 7);
  ASSERT_EQ(vdb_scanner_set_table(scanner, unterminated.get(), 7), 0);
  EXPECT_EQ(Next(scanner).err, EINVAL);
  ASSERT_EQ(vdb_scanner_set_table(scanner, "/missing", 8), 0);
  EXPECT_EQ(Next(scanner).err, ENOENT);
  ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
  ASSERT_EQ(vdb_scanner_add_column(scanner, B("nope"), 4, nullptr, 0), 0);
  EXPECT_EQ(Next(scanner).err, ENOENT);
  Destroy(scanner);

  // A second request while one is pending is refused at once; the pending one goes on.
  scanner = Make();
  const MiniCluster::Gate gate = cluster.On(Db(ScanProc)).Hold();
  Awaited first;
  ASSERT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &first), 0);
  gate.WaitFor(1);
  Awaited second;
  ASSERT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &second), 0);
  EXPECT_EQ(second.Wait().err, EINVAL);
  Awaited early;
  ASSERT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &early), 0);
  EXPECT_EQ(early.Wait().err, EINVAL);
  gate.Open();
  EXPECT_EQ(first.Wait().err, 0);
  Destroy(scanner);
}

TEST_F(Scanners, DestroysFromInsideABatchAndWithoutACallback) {
  vdb_scanner_t scanner = Make();
  std::promise<size_t> done;
  ASSERT_EQ(vdb_scanner_next(
                scanner,
                [](int32_t, hb_scanner_t s, hb_result_t* results, size_t n, void* x) {
                  for (size_t i = 0; i < n; ++i) EXPECT_EQ(vdb_result_destroy(results[i]), 0);
                  EXPECT_EQ(vdb_scanner_destroy(s, nullptr, nullptr), 0);
                  static_cast<std::promise<size_t>*>(x)->set_value(n);
                },
                &done),
            0);
  EXPECT_EQ(done.get_future().get(), 100u);

  // Never started, destroyed without a callback, then the client at once: nothing is left over.
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  EXPECT_EQ(vdb_scanner_destroy(scanner, nullptr, nullptr), 0);
  scanner = Make();
  EXPECT_EQ(Next(scanner).rows.size(), 100u);
  EXPECT_EQ(vdb_scanner_destroy(scanner, nullptr, nullptr), 0);
}

// A destroy's callback runs on a worker of the table API's pools, never on the scanner's work
// queue or on the thread of the reply that its close waited for, whether or not there was a table
// scanner to close.
TEST_F(Scanners, ADestroyCallsBackOnAPoolWorker) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started);
    vdb_scanner_t scanner = Make();
    if (started) {
      const Outcome batch = Next(scanner);
      EXPECT_EQ(batch.rows.size(), 100u);
      EXPECT_THAT(batch.threadName, testing::StartsWith("DBClntPool"));
    }
    Awaited gone;
    ASSERT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
    const Outcome o = gone.Wait();
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.handle, scanner);
    EXPECT_THAT(o.threadName, testing::StartsWith("DBClntPool"));
  }
}

// A scan long enough to send its requests ahead of their fetches, destroyed from inside a batch
// and without a callback, its client then destroyed at once: the close waits for what was sent
// ahead, whichever batch it happens in.
TEST_F(Scanners, DestroysWhileRequestsAreSentAheadAndTheClientGoesAtOnce) {
  const std::string value(1024, 'v');
  for (int i = 0; i < 1200; ++i) {
    vdb_put_t put = Put("s" + std::to_string(10000 + i));
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B(value), value.size()), 0);
    ASSERT_EQ(Apply(put).err, 0);
  }
  Flush();
  struct Stream {
    static void Next(int32_t err, hb_scanner_t s, hb_result_t* results, size_t n, void* x) {
      auto* self = static_cast<Stream*>(x);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(vdb_result_destroy(results[i]), 0);
      if (err == 0 && n != 0 && ++self->batches < self->last && vdb_scanner_next(s, Next, x) == 0) {
        return;
      }
      EXPECT_EQ(vdb_scanner_destroy(s, nullptr, nullptr), 0);
      self->done.set_value(err);
    }
    int batches = 0;
    int last = 0;
    std::promise<int32_t> done;
  };
  for (const int last : {7, 9, 12}) {
    SCOPED_TRACE(last);
    if (client == nullptr) {
      ASSERT_EQ(vdb_client_create(conn, &client), 0);
    }
    vdb_scanner_t scanner = Make();
    Stream stream{.last = last};
    ASSERT_EQ(vdb_scanner_next(scanner, Stream::Next, &stream), 0);
    EXPECT_EQ(stream.done.get_future().get(), 0);
    EXPECT_EQ(stream.batches, last);
    std::promise<Called> gone;
    EXPECT_EQ(vdb_client_destroy(std::exchange(client, nullptr), Fulfil, &gone), 0);
    EXPECT_EQ(gone.get_future().get().err, 0);
  }
}

// The older forms read the same batches on a worker, refuse what the newer ones refuse, and destroy
// once the close has ended, also when the client goes at once after a destroy without a callback.
// Another client removes the table and makes it again at its path: the scanner that meets the
// stale reply fails, and the connection's next scanner reads the new table, in both forms.
TEST_F(Scanners, ATableMadeAgainAtItsPathIsScannedAfterTheStaleReply) {
  for (const auto next : {vdb_scanner_next, vdb_scanner_next_old}) {
    vdb_scanner_t before = Make();
    EXPECT_EQ(Next(before, next).err, 0);
    Destroy(before);
    cluster.Remove(kTable);
    cluster.CreateTable(kTable, {.families = {{1, "cf"}}});

    vdb_scanner_t stale = Make();
    EXPECT_EQ(Next(stale, next).err, ESTALE);
    Destroy(stale);
    for (int i = 0; i < 2; ++i) {
      vdb_scanner_t fresh = Make();
      const Outcome o = Next(fresh, next);
      EXPECT_EQ(o.err, 0);
      EXPECT_THAT(o.rows, IsEmpty());
      Destroy(fresh);
    }
  }
}

TEST_F(Scanners, TheOlderFormsReadTheSameBatchesOnAWorker) {
  EXPECT_EQ(vdb_scanner_next_old(nullptr, nullptr, nullptr), EINVAL);
  Awaited none;
  EXPECT_EQ(vdb_scanner_next_old(nullptr, Awaited::Batch, &none), 0);
  EXPECT_EQ(none.Wait().err, EINVAL);
  Awaited noneGone;
  EXPECT_EQ(vdb_scanner_destroy_old(nullptr, Awaited::Gone, &noneGone), 0);
  EXPECT_EQ(noneGone.Wait().err, EINVAL);

  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  ASSERT_EQ(vdb_scanner_set_table(scanner, "/missing", 8), 0);
  const Outcome missing = Next(scanner, vdb_scanner_next_old);
  EXPECT_EQ(missing.err, ENOENT);
  EXPECT_EQ(missing.thread, std::this_thread::get_id());
  ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
  ASSERT_EQ(vdb_scanner_set_num_max_rows(scanner, 40), 0);
  const Outcome first = Next(scanner, vdb_scanner_next_old);
  EXPECT_EQ(first.err, 0);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  ASSERT_EQ(first.keys.size(), 40u);
  EXPECT_EQ(first.keys.front(), "r000");
  EXPECT_THAT(first.rows.front(), ElementsAre(CellTuple{"cf", "q", "r000", 2}));
  EXPECT_EQ(vdb_scanner_set_num_max_rows(scanner, 10), EINVAL);  // Started.
  std::vector<size_t> sizes;
  const std::vector<std::string> seen = Drain(scanner, &sizes, vdb_scanner_next_old);
  EXPECT_EQ(seen, std::vector<std::string>(keys_.begin() + 40, keys_.end()));
  EXPECT_THAT(sizes, ElementsAre(40u, 40u, 40u, 40u, 30u));
  Awaited gone;
  ASSERT_EQ(vdb_scanner_destroy_old(scanner, Awaited::Gone, &gone), 0);
  const Outcome destroyed = gone.Wait();
  EXPECT_EQ(destroyed.err, 0);
  EXPECT_EQ(destroyed.handle, scanner);

  // One request at a time, whichever form made it; the pending one goes on.
  scanner = Make();
  const MiniCluster::Gate gate = cluster.On(Db(ScanProc)).Hold();
  Awaited pending;
  ASSERT_EQ(vdb_scanner_next_old(scanner, Awaited::Batch, &pending), 0);
  gate.WaitFor(1);
  EXPECT_EQ(Next(scanner, vdb_scanner_next_old).err, EINVAL);
  EXPECT_EQ(Next(scanner).err, EINVAL);
  Awaited early;
  ASSERT_EQ(vdb_scanner_destroy_old(scanner, Awaited::Gone, &early), 0);
  EXPECT_EQ(early.Wait().err, EINVAL);
  gate.Open();
  const Outcome batch = pending.Wait();
  EXPECT_EQ(batch.err, 0);
  EXPECT_EQ(batch.rows.size(), 100u);
  EXPECT_EQ(vdb_scanner_destroy_old(scanner, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace vekt::fs
