// The blocking scanner against the mini cluster's table service: every row of a range once, in
// key order, as SQLite orders the same keys, also while tablets split, merge and move.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/uio.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "tests/support/manual_clock.h"
#include "tests/table/scan/scan_rig.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// The keys in an SQLite table of BLOBs, which order by memcmp and then length.
class Oracle {
 public:
  // One statement is reset and bound again for each key, inside a single transaction. The keys
  // must be distinct, since the primary key makes a repeated insert fail the expectation.
  explicit Oracle(const std::vector<std::string>& keys) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec("CREATE TABLE t(k BLOB PRIMARY KEY)");
    Exec("BEGIN");
    sqlite3_stmt* insert = Prepare("INSERT INTO t VALUES (?1)");
    for (const std::string& key : keys) {
      Bind(insert, 1, key);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  // SQLite refuses to close a connection with open statements, so every Prepare here is paired
  // with a finalize.
  ~Oracle() { sqlite3_close(db_); }

  // The range is half open. Two empty bounds are equal too, but they mean the whole table and not
  // one row, which is why the emptiness of stop is tested as well.
  std::vector<std::string> Range(const std::string& start, const std::string& stop) {
    // Equal bounds are that one row; an empty stop bounds nothing.
    const bool one = start == stop && !stop.empty();
    sqlite3_stmt* query = one ? Prepare("SELECT k FROM t WHERE k = ?1")
                          : stop.empty()
                              ? Prepare("SELECT k FROM t WHERE k >= ?1 ORDER BY k")
                              : Prepare("SELECT k FROM t WHERE k >= ?1 AND k < ?2 ORDER BY k");
    Bind(query, 1, start);
    if (!one && !stop.empty()) Bind(query, 2, stop);
    std::vector<std::string> keys;
    while (sqlite3_step(query) == SQLITE_ROW) {
      // The keys contain zero bytes, so the length has to come from SQLite. An empty BLOB would be
      // returned as a null pointer, but RandomKey makes no empty keys.
      keys.emplace_back(static_cast<const char*>(sqlite3_column_blob(query, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(query, 0)));
    }
    sqlite3_finalize(query);
    return keys;
  }

 private:
  void Exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), 0); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK);
    return statement;
  }
  // An empty bound must be an empty BLOB and not NULL, because k >= NULL is true for no row.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so key need not outlive the call.
  static void Bind(sqlite3_stmt* statement, int index, const std::string& key) {
    if (key.empty()) {
      sqlite3_bind_zeroblob(statement, index, 0);
    } else {
      sqlite3_bind_blob(statement, index, key.data(), static_cast<int>(key.size()),
                        SQLITE_TRANSIENT);
    }
  }

  sqlite3* db_ = nullptr;
};

// The thread checker slows the cluster's nodes most; fewer ranges still cover every kind of bound.
#if defined(__SANITIZE_THREAD__)
constexpr int kRanges = 200;
#else
constexpr int kRanges = 500;
#endif

// Bytes are read as unsigned so that the shift stays within 0 to 15 for 0x80 and above. "a\x80"
// becomes "6180 ", and an empty key shows as a lone space.
std::string Hex(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) {
    for (unsigned char byte : key)
      text += "0123456789abcdef"[byte >> 4], text += "0123456789abcdef"[byte & 15];
    text += ' ';
  }
  return text;
}

TEST(Scanner, ReturnsEveryRowOfARangeOnceInTheOrderOfAnSqlOracle) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  ScanTable t(SplitKeys(random, 12));
  // Duplicates are dropped after drawing, so fewer than 20000 keys may remain.
  const std::vector<std::string> keys = RandomKeys(random, 20000);
  t.Load(keys);
  Oracle oracle(keys);
  for (int i = 0; i < kRanges; ++i) {
    // Bounds that are rows, that are not, and that are absent; now and then equal.
    const auto bound = [&]() -> std::string {
      switch (random() % 4) {
        case 0:
          return keys[random() % keys.size()];
        case 1:
          return RandomKey(random);
        case 2:
          return "";
        default:
          // A key with a zero byte added is its direct successor: as a start it just excludes that
          // row, as a stop it just includes it.
          return keys[random() % keys.size()] + '\0';
      }
    };
    std::string start = bound(), stop = random() % 10 == 0 ? start : bound();
    // An empty stop sorts below every key but means no bound, so it must not be swapped.
    if (!stop.empty() && stop < start) std::swap(start, stop);
    SCOPED_TRACE("range " + Hex({start, stop}));
    int err = 0;
    // Batches of 1 to 300 rows make the caller's reads end at other places than the server's
    // replies.
    const std::vector<std::string> got = t.ScanKeys(start, stop, 1 + random() % 300, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(got, oracle.Range(start, stop));
  }
}

TEST(Scanner, NeitherRepeatsNorSkipsARowWhileTabletsSplitMergeAndMove) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Small replies, so that the tablets change between many fetches.
  ScanTable t(SplitKeys(random, 4), /*prefetchBytes=*/600);
  const std::vector<std::string> keys = RandomKeys(random, 3000);
  t.Load(keys);
  const std::vector<std::string> servers = t.cluster().ServersOf(t.tablets[0].fid().cid());

  // The second round starts with the tablets as the first one left them. No rows are written in
  // between, so both must return the same keys.
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "blocking");
    Scanner scanner;
    ASSERT_EQ(t.Init(scanner, "", ""), 0);
    std::vector<std::string> got;
    ScannedRow rows[16];
    int changes = 0;
    while (true) {
      int count = 0;
      if (async) {
        // Its background fetch may be out while the tablets change.
        ASSERT_EQ(scanner.NextAsync(16, rows, &count).Wait(), 0);
      } else {
        ASSERT_EQ(scanner.Next(16, rows, &count), 0);
      }
      if (count == 0) break;
      // The rows point into a batch of the scanner, so the keys are copied before the next read.
      for (int i = 0; i < count; ++i) got.emplace_back(rows[i].key());
      // Listed anew each time, since the last change may have replaced the tablets.
      const std::vector<minicluster::TabletRecord> tablets = t.cluster().Tablets(t.table);
      const minicluster::TabletRecord& tablet = tablets[random() % tablets.size()];
      switch (random() % 6) {
        case 0: {
          // At a row of the tablet, above its start.
          const std::string& key = keys[random() % keys.size()];
          // A split key has to lie strictly inside the tablet. A random row that lies elsewhere
          // leaves this turn without a change.
          if (key > tablet.startkey() && (tablet.endkey().empty() || key < tablet.endkey())) {
            t.cluster().Split(tablet.fid(), key);
            ++changes;
          }
          break;
        }
        case 1:
          // The last tablet has no end key and so none after it to merge with. Asking for more
          // than two keeps at least two, so that the scan still has to cross a boundary.
          if (!tablet.endkey().empty() && tablets.size() > 2) {
            t.cluster().Merge(tablet.fid());
            ++changes;
          }
          break;
        case 2:
          t.cluster().MoveMaster(tablet.fid().cid(), servers[random() % servers.size()]);
          ++changes;
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(async ? scanner.CloseAsync().Wait() : scanner.Close(), 0);
    // Without enough changes the comparison below would pass for an ordinary scan.
    EXPECT_GT(changes, 10);
    EXPECT_EQ(got, keys);
  }
}

std::vector<std::chrono::microseconds> Ms(std::initializer_list<int> millis) {
  std::vector<std::chrono::microseconds> sleeps;
  for (int m : millis) sleeps.emplace_back(std::chrono::milliseconds(m));
  return sleeps;
}

TEST(Scanner, EndsOrRetriesAsTheServersStatusSays) {
  // The split leaves "a" and "b" in the first tablet and "x" in the second.
  ScanTable t({"m"});
  t.Load({"a", "b", "x"});
  const struct {
    const char* what;
    int status;
    // The number of scan requests that are answered with the status before the server behaves
    // normally again.
    int times;
    // The sign matters: some statuses are expected negated and others, such as EIO and ESTALE, as
    // they are. Zero means that the scan recovers.
    int fetchererr;
    std::vector<std::chrono::microseconds> sleeps;
  } kCases[] = {
      {"invalid", EINVAL, 1, -EINVAL, {}},
      {"bulk load", EOPNOTSUPP, 1, -EOPNOTSUPP, {}},
      {"too big", EFBIG, 1, -EFBIG, {}},
      {"denied", EACCES, 1, -EACCES, {}},
      {"other", EIO, 1, EIO, {}},
      {"not in the tablet, then rows", ERANGE, 3, 0, Ms({100, 200, 300})},
      {"gone, and still there", ESTALE, 2, ESTALE, {}},
      {"no consumer scans", ENOSYS, 1, ENOSYS, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The waits between retries are recorded instead of slept, so their lengths can be compared
    // exactly.
    ManualClock clock;
    clock.SkipSleeps();
    // A rule with failures left over from the last case would spoil this one.
    t.cluster().ClearRules();
    t.cluster().On(kScanProc).Times(c.times).Fail(c.status);
    Scanner scanner;
    // The stream consumer's partition scanner is the one that meets servers without its scans.
    ASSERT_EQ(scanner.InitInternal(*t.rig.core, *t.state, "", "", RowConstraint(),
                                   c.status == ENOSYS, 1, 65536),
              0);
    ScannedRow rows[8];
    int got = -1;
    EXPECT_EQ(scanner.Next(8, rows, &got), c.fetchererr);
    EXPECT_EQ(scanner.fetchererr(), c.fetchererr);
    EXPECT_EQ(clock.SkippedSleeps(), c.sleeps);
    if (c.fetchererr != 0) {
      EXPECT_EQ(got, 0);
      EXPECT_TRUE(scanner.scanFinished());
      // The error stays, and nothing more is sent.
      t.cluster().ClearCalls();
      EXPECT_EQ(scanner.Next(8, rows, &got), c.fetchererr);
      EXPECT_EQ(got, 0);
      EXPECT_EQ(t.cluster().Count(kScanProc), 0u);
      // A second fetcher that comes in after the end, as a read-ahead may, leaves the error.
      scanner.FetchData();
      EXPECT_EQ(scanner.fetchererr(), c.fetchererr);
    } else {
      // Eight rows were asked for, but the read returns with the two of the first tablet; "x"
      // takes another one.
      EXPECT_EQ(got, 2);
    }
    // A failed scan still closes with 0, as its error belongs to the reads.
    EXPECT_EQ(scanner.Close(), 0);
  }
}

TEST(Scanner, ReadsAheadFromTheFourthFetchAndGrowsItsReplies) {
  ScanTable t({});
  std::vector<std::string> keys;
  // Numbers of equal width make the order of creation the order of the keys, so the result can be
  // compared directly.
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(100 + i));
  // Rows of 20 KiB: a few to a reply.
  t.Load(keys, 20 << 10);

  // Lets four scan requests pass and holds the reply to the fifth. It has to be set before the
  // first read.
  const auto fifth = t.cluster().On(kScanProc).After(4).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  ScannedRow row;
  int got = 0;
  std::vector<std::string> read;
  // Reading single rows stops the loop right after the fourth fetch, with most of that batch still
  // unread.
  while (scanner.numScans() < 4) {
    ASSERT_EQ(scanner.Next(1, &row, &got), 0);
    ASSERT_EQ(got, 1);
    read.emplace_back(row.key());
  }
  // The fifth request is out while the fourth batch is still being read.
  fifth.WaitFor(1);
  EXPECT_TRUE(scanner.HasMoreRows());
  // The held reply must be let go before reading on, or the reader would use up the fourth batch
  // and then wait for it without end.
  fifth.Open();
  while (true) {
    ASSERT_EQ(scanner.Next(1, &row, &got), 0);
    if (got == 0) break;
    read.emplace_back(row.key());
  }
  EXPECT_EQ(read, keys);
  std::vector<uint32_t> sizes;
  for (const ScanRequest& request : t.cluster().Requests<ScanRequest>(kScanProc)) {
    sizes.push_back(request.bufsz());
  }
  ASSERT_GE(sizes.size(), 5u);
  // The size doubles at the fourth request. The five ask for 448 KiB together, less than the 800
  // KiB of the rows, so there is enough data for all of them.
  EXPECT_EQ(std::vector<uint32_t>(sizes.begin(), sizes.begin() + 5),
            (std::vector<uint32_t>{65536, 65536, 65536, 131072, 131072}));
  EXPECT_EQ(scanner.Close(), 0);
}

void NoOp(JNIEnv_*, void*, int) {}

TEST(Scanner, AFullWriteQueueTurnsReadAheadOff) {
  ScanTable t({});
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(100 + i));
  t.Load(keys, 20 << 10);
  // Init is called only after the scan, so nothing runs the jobs meanwhile and the queue stays
  // full.
  WriteQueue full;
  std::vector<AsyncReqBuffer*> jobs;
  while (!full.IsFull()) jobs.push_back(full.ScheduleAsyncRequest(NoOp, nullptr));

  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", "", {.writeQueue = &full}), 0);
  ScannedRow row;
  int got = 0;
  size_t read = 0;
  while (true) {
    ASSERT_EQ(scanner.Next(1, &row, &got), 0);
    if (got == 0) break;
    ++read;
    // Nothing is fetched but by the reader itself.
    EXPECT_EQ(t.cluster().Count(kScanProc), static_cast<size_t>(scanner.numScans()));
  }
  EXPECT_EQ(read, keys.size());
  // Read-ahead would start by the fourth fetch, so a shorter scan would prove nothing.
  EXPECT_GT(scanner.numScans(), 4);
  EXPECT_EQ(scanner.Close(), 0);
  // The queue has to run before the jobs can complete; the waits below would otherwise not return.
  ASSERT_EQ(full.Init(1), 0);
  for (AsyncReqBuffer* job : jobs) {
    job->WaitOnCompletion();
    job->Free(nullptr);
  }
}

TEST(Scanner, ClosesWhileItsReadAheadIsOut) {
  ScanTable t({});
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(100 + i));
  t.Load(keys, 20 << 10);
  const auto fifth = t.cluster().On(kScanProc).After(4).Once().Hold();
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "", ""), 0);
  ScannedRow row;
  int got = 0;
  while (scanner.numScans() < 4) ASSERT_EQ(scanner.Next(1, &row, &got), 0);
  fifth.WaitFor(1);
  // Close has to deal with a fetch whose reply is held, so another thread opens the gate. It may
  // do so before or during Close, and both must work.
  std::thread opener([&] { fifth.Open(); });
  EXPECT_EQ(scanner.Close(), 0);
  opener.join();
  EXPECT_FALSE(scanner.opened());
  // Closing again is allowed and succeeds.
  EXPECT_EQ(scanner.Close(), 0);
}

TEST(Scanner, EqualBoundsScanTheOneRowAndTheRequestCarriesTheSuccessor) {
  ScanTable t({});
  t.Load({"a", "a\x01", "ab", "b"});
  Scanner scanner;
  ASSERT_EQ(t.Init(scanner, "a", "a"), 0);
  // The end key is exclusive, so the one row is asked for as everything from "a" up to its
  // successor. The length is given because the literal would otherwise end at its zero byte.
  EXPECT_EQ(scanner.scanReq().endkey(), std::string("a\0", 2));
  EXPECT_EQ(scanner.Close(), 0);
  int err = 0;
  EXPECT_EQ(t.ScanKeys("a", "a", 10, &err), std::vector<std::string>{"a"});
  // "a\x01" sorts between the bounds, while "ab" is the exclusive stop and stays out.
  EXPECT_EQ(t.ScanKeys("a", "ab", 10, &err), (std::vector<std::string>{"a", "a\x01"}));
  EXPECT_EQ(t.ScanKeys("c", "c", 10, &err), std::vector<std::string>{});
}

TEST(Scanner, AScannerWithoutTheCallersCredentialsSendsNothingAndItsReadsFail) {
  ScanTable t({});
  t.Load({"a", "b"});
  // A user of the thread whose groups nobody knows: no credentials can be made for it.
  ThreadUser::Set(4'000'123, {});
  Scanner scanner;
  // The failure of Init is 1, while the reads that follow report EINVAL.
  EXPECT_EQ(t.Init(scanner, "", ""), 1);
  ThreadUser::Clear();
  ScannedRow row;
  int got = -1;
  // The thread's user is already cleared here, so the scanner must remember that its setup failed.
  EXPECT_EQ(scanner.Next(1, &row, &got), EINVAL);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(t.cluster().Count(kScanProc), 0u);
  EXPECT_EQ(scanner.Close(), 0);
}

TEST(Scanner, ScannersOfAProcessDifferInTheLowBitsOfTheirIds) {
  ScanTable t({});
  Scanner first, second;
  ASSERT_EQ(t.Init(first, "", ""), 0);
  ASSERT_EQ(t.Init(second, "", ""), 0);
  EXPECT_EQ(second.clientId() >> 16, first.clientId() >> 16);
  // Both sides are masked so that the counter may wrap: 0xffff is followed by 0.
  EXPECT_EQ((second.clientId() & 0xffff), ((first.clientId() + 1) & 0xffff));
  EXPECT_EQ(first.Close(), 0);
  EXPECT_EQ(second.Close(), 0);
}

TEST(Scanner, SkipsAStreamTabletWithOnlyOlderMessagesAndEndsAtTheLastOne) {
  ScanTable t({"m"});
  t.Load({"a", "n", "z"});
  TableAttr attrs;
  attrs.set_isrunneltable(true);
  t.state->setTableAttr(attrs);
  // Both tablets hold messages from 10 to 20, all below the minimum of 30, so neither needs a
  // request.
  for (const minicluster::TabletRecord& tablet : t.tablets) {
    t.cluster().EditTablet(tablet.fid(), [](minicluster::TabletRecord& record) {
      record.set_runnelmints(10);
      record.set_runnelmaxts(20);
    });
  }
  RowConstraint newer;
  newer.set_mintimestamp(30);
  Scanner scanner;
  // Called directly because the rig's own Init passes an empty constraint.
  ASSERT_EQ(scanner.Init(*t.rig.core, *t.state, "", "", newer), 0);
  ScannedRow rows[4];
  int got = -1;
  EXPECT_EQ(scanner.Next(4, rows, &got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(scanner.scanFinished());
  EXPECT_EQ(t.cluster().Count(kScanProc), 0u);
  // It ended where it stood, at the last tablet's start, not back at the first.
  EXPECT_EQ(scanner.scanReq().startkey(), "m");
  EXPECT_EQ(scanner.Close(), 0);
}

TEST(Scanner, BoundsTheRowsOfAnIndexScanInItsFirstReplies) {
  ScanTable t({});
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("i" + std::to_string(10000 + i));
  t.Load(keys);
  AttrMsg index = TableRig::TableAttrs();
  index.set_subtype(FSTKvIndexTable);
  // The update must reach the inode that the state was built on; a new one would leave the scanner
  // with an ordinary table.
  ASSERT_EQ(t.itab.CreateOrUpdate(Fid(t.table), index, {.isTable = true}).get(), t.inode.get());
  ASSERT_TRUE(t.inode->fattr().isIndexTable());
  int err = 0;
  EXPECT_EQ(t.ScanKeys("", "", 1000, &err), keys);
  EXPECT_EQ(err, 0);
  std::vector<int64_t> bounds;
  for (const ScanRequest& request : t.cluster().Requests<ScanRequest>(kScanProc)) {
    // -1 marks a request without a bound, which is not the same as a bound of 0.
    bounds.push_back(request.has_maxrows() ? request.maxrows() : -1);
    EXPECT_EQ(request.siexpectedversion(), SIndexInfo::v6dot1);
  }
  // The first three replies bring at most 128 + 512 + 512 = 1152 rows, and the unbounded fourth
  // brings the other 848.
  EXPECT_EQ(bounds, (std::vector<int64_t>{128, 512, 512, -1}));
}

TEST(Scanner, RefreshesTheSchemaOnceAFetchWhenAnyReplyOfItSaysItIsOld) {
  ScanTable t({"m"});
  t.Load({"x"});  // The first tablet is empty: its reply is passed over.
  const MiniCluster::Proc listing = TableRig::Table(ColumnFamilyScanProc);
  for (const uint64_t known : {1, 0}) {
    SCOPED_TRACE("schema version " + std::to_string(known));
    t.state->set_schemaVersions(known, 0);
    t.cluster().ClearCalls();
    int err = 0;
    EXPECT_EQ(t.ScanKeys("", "", 10, &err), std::vector<std::string>{"x"});
    EXPECT_EQ(t.cluster().Count(kScanProc), 2u);
    // Two replies arrive, one for each tablet, yet an outdated version leads to a single listing.
    EXPECT_EQ(t.cluster().Count(listing), known == 1 ? 0u : 1u);
  }
}

// The smallest key above the given one, so a scan that continues from it neither repeats the row
// nor skips another.
std::string AfterKey(std::string_view key) { return std::string(key) + '\0'; }

// A reply of the stream consumer's own, with `keys` as rows of no family.
ScanResponse ReplyOf(const std::vector<std::string>& keys, std::string& data) {
  ScanResponse reply;
  for (const std::string& key : keys) {
    reply.add_rows()->set_keylength(static_cast<uint32_t>(key.size()));
    data += key;
  }
  return reply;
}

TEST(Scanner, TakesSuppliedRepliesAndMovesItsStartKeyOn) {
  ScanTable t({});
  const struct {
    const char* what;
    std::vector<std::string> rows;
    // Unset means that the reply does not say where to go on, and the scanner has to work it out.
    std::optional<std::string> nextkey;
    std::string nextRow;
    std::string startkey;
    size_t batches;
  } kCases[] = {
      {"rows and where to go on", {"k1", "k2"}, "k5", "", "k5", 1},
      {"rows and nowhere", {"k1", "k2"}, std::nullopt, "", std::string("k2\0", 3), 1},
      {"no rows, where to go on", {}, "k5", "", "k5", 0},
      {"nothing", {}, std::nullopt, "", "s", 0},
      {"a row to continue from wins", {"k1"}, std::nullopt, "k9", "k9", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Scanner scanner;
    ASSERT_EQ(scanner.InitInternal(*t.rig.core, *t.state, "s", "", RowConstraint(), true, 8, 65536),
              0);
    if (!c.nextRow.empty()) scanner.SetNextRowLocked(c.nextRow);
    std::string data;
    ScanResponse reply = ReplyOf(c.rows, data);
    if (c.nextkey) reply.set_nextkey(*c.nextkey);
    auto* bytes = new uint8_t[data.size() + 1];
    std::memcpy(bytes, data.data(), data.size());
    iovec iov{bytes, data.size()};
    bool room = false;
    int32_t added = -1;
    ASSERT_EQ(scanner.UpdateScanAheadBuffer(
                  reply, &iov,
                  {.needsRefillp = &room, .getNextKey = AfterKey, .sizeAddedToBufferp = &added}),
              0);
    // The row to continue from comes first, then the reply's nextkey, then the successor of the
    // last row: "k2" leads to "k2\0". With none of them the start key stays "s".
    EXPECT_EQ(scanner.scanReq().startkey(), c.startkey);
    EXPECT_TRUE(room);
    EXPECT_EQ(scanner.HasFetchedBuffers(), c.batches > 0);
    EXPECT_EQ(added > 0, c.batches > 0);
    // A null base shows that the scanner has taken the bytes. Without rows it makes no batch, and
    // the caller still has to free them.
    EXPECT_EQ(iov.iov_base == nullptr, c.batches > 0);
    if (iov.iov_base != nullptr) delete[] static_cast<uint8_t*>(iov.iov_base);
    std::vector<std::string> polled;
    // Used batches are handed over on this list and belong to the caller, who must read bnext
    // before deleting each one.
    Scanner::BufferInfo* retired = nullptr;
    ScannedRow* row = nullptr;
    while (scanner.GetRowFromBuffer(&row, nullptr, &retired) == 0 && row != nullptr) {
      polled.emplace_back(row->key());
      scanner.Advance();
      row = nullptr;
    }
    EXPECT_EQ(polled, c.rows);
    while (retired != nullptr) delete std::exchange(retired, retired->bnext);
    EXPECT_EQ(scanner.Close(), 0);
  }
}

TEST(Scanner, ThePollRetiresUsedAndEmptyBatchesAndNeverFetches) {
  ScanTable t({});
  t.Load({"a", "b"});
  Scanner scanner;
  ASSERT_EQ(scanner.InitInternal(*t.rig.core, *t.state, "", "", RowConstraint(), true, 8, 65536),
            0);
  // Rows, then an empty end of the range, which a scan that goes on after its last key keeps as an
  // empty batch; then a reply of the consumer's own.
  scanner.FetchData({.getNextKey = AfterKey});
  scanner.FetchData({.getNextKey = AfterKey});
  // The first fetch ended with "b", so its successor is next; the empty second fetch leaves it
  // there.
  EXPECT_EQ(scanner.scanReq().startkey(), std::string("b\0", 2));
  EXPECT_FALSE(scanner.scanFinished());
  std::string data;
  const ScanResponse reply = ReplyOf({"c"}, data);
  auto* bytes = new uint8_t[data.size()];
  std::memcpy(bytes, data.data(), data.size());
  iovec iov{bytes, data.size()};
  ASSERT_EQ(scanner.UpdateScanAheadBuffer(reply, &iov, {.getNextKey = AfterKey}), 0);
  // Three batches are queued now: two rows, none, and one. From here on the count covers only what
  // the polls send.
  t.cluster().ClearCalls();

  Scanner::BufferInfo* retired = nullptr;
  int32_t freed = -1;
  // The status is 0 even when nothing is left; a null row is what tells the end.
  const auto poll = [&]() -> std::string {
    ScannedRow* row = nullptr;
    EXPECT_EQ(scanner.GetRowFromBuffer(&row, &freed, &retired), 0);
    return row != nullptr ? std::string(row->key()) : "none";
  };
  EXPECT_EQ(poll(), "a");
  EXPECT_EQ(poll(), "a");  // Not consumed until Advance.
  // Starting from -1, this shows that a poll writes the count even when it retires nothing.
  EXPECT_EQ(freed, 0);
  scanner.Advance();
  EXPECT_EQ(poll(), "b");
  scanner.Advance();
  // Has to be read before the next poll, which moves on to another batch.
  const size_t firstMemory = scanner.CurrentBufferMemUsage();
  EXPECT_EQ(poll(), "c");
  // The used batch and the empty one, the empty one last taken and so first on the list.
  ASSERT_NE(retired, nullptr);
  EXPECT_TRUE(retired->rows.empty());
  ASSERT_NE(retired->bnext, nullptr);
  EXPECT_EQ(retired->bnext->numRows(), 2u);
  // One poll passed both batches, so the count is their sum.
  EXPECT_EQ(static_cast<size_t>(freed), firstMemory + retired->totalMemUsage);
  scanner.Advance();
  const size_t lastMemory = scanner.CurrentBufferMemUsage();
  EXPECT_EQ(poll(), "none");
  // The count covers the latest poll alone and does not add to the earlier one.
  EXPECT_EQ(static_cast<size_t>(freed), lastMemory);
  EXPECT_EQ(scanner.NumRowsInCurrentBuffer(), 0u);
  EXPECT_EQ(retired->numRows(), 1u);
  EXPECT_EQ(t.cluster().Count(kScanProc), 0u);
  while (retired != nullptr) delete std::exchange(retired, retired->bnext);
  EXPECT_EQ(scanner.Close(), 0);
}

TEST(Scanner, CountsTheMemoryOfItsBatchesAndKeepsTheLastRowToContinueFrom) {
  ScanTable t({});
  Scanner scanner;
  ASSERT_EQ(scanner.InitInternal(*t.rig.core, *t.state, "s", "", RowConstraint(), true, 8, 65536),
            0);
  EXPECT_EQ(scanner.MemoryUsage(), 0);
  scanner.SetNextRowLocked("first");
  // Replaces the first one; only the latest row is kept.
  scanner.SetNextRowLocked("second");
  int32_t total = 0;
  for (const char* key : {"t1", "t2"}) {
    std::string data;
    ScanResponse reply = ReplyOf({key}, data);
    // Overruled for the first reply by the row to continue from, and followed for the second.
    reply.set_nextkey("u");
    auto* bytes = new uint8_t[data.size()];
    std::memcpy(bytes, data.data(), data.size());
    iovec iov{bytes, data.size()};
    int32_t added = 0;
    ASSERT_EQ(scanner.UpdateScanAheadBuffer(reply, &iov, {.sizeAddedToBufferp = &added}), 0);
    total += added;
    // The row to continue from is moved to once; then the replies lead on.
    EXPECT_EQ(scanner.scanReq().startkey(), key == std::string("t1") ? "second" : "u");
  }
  EXPECT_EQ(scanner.MemoryUsage(), total);
  scanner.ClearNextRowLocked();
  EXPECT_EQ(scanner.Close(), 0);
  // Closing also releases the batches that were never read.
  EXPECT_EQ(scanner.MemoryUsage(), 0);
}

TEST(Scanner, RefusesASuppliedReplyWhoseRowsRunPastItsData) {
  ScanTable t({});
  Scanner scanner;
  ASSERT_EQ(scanner.InitInternal(*t.rig.core, *t.state, "s", "", RowConstraint(), true, 8, 65536),
            0);
  // Each reply comes with 8 bytes of data: 9 is too long, so is 2 + 7, and 2 + 0xffffffff + 3 is 4
  // in 32 bits, which would seem to fit.
  const struct {
    const char* what;
    uint32_t keyLength;
    std::vector<uint32_t> values;
  } kCases[] = {
      {"key past the end", 9, {}},
      {"value past the end", 2, {7}},
      {"lengths that wrap 32 bits", 2, {0xffffffffu, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScanResponse reply;
    ScanRow& described = *reply.add_rows();
    described.set_keylength(c.keyLength);
    for (uint32_t length : c.values) {
      FamilyValueIndex& value = *described.add_values();
      value.set_id(1);
      value.set_length(length);
    }
    reply.set_nextkey("t");
    auto* bytes = new uint8_t[8]();
    iovec iov{bytes, 8};
    EXPECT_EQ(scanner.UpdateScanAheadBuffer(reply, &iov, {.getNextKey = AfterKey}), EINVAL);
    // A refused reply leaves the buffer with the caller, so it is freed here.
    EXPECT_EQ(iov.iov_base, bytes);
    EXPECT_EQ(iov.iov_len, 8u);
    delete[] bytes;
    EXPECT_FALSE(scanner.HasFetchedBuffers());
    // Neither the reply's "t" nor the successor of a row may be taken over. The cases share one
    // scanner, so each also starts from an unchanged state.
    EXPECT_EQ(scanner.scanReq().startkey(), "s");
  }
  EXPECT_EQ(scanner.Close(), 0);
}

}  // namespace
}  // namespace vekt::fs
