// Buffered puts against the mini cluster's table service, which reads the rows, their keys and
// checksums with code of its own and refuses rows outside a tablet.
#include "table/putbuf/table_puts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/flush_wait_locks.h"
#include "table/putbuf/row_block.h"
#include "table/scan/scanner.h"
#include "tests/support/failing_thread_starts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

struct MemoryThreshold {
  explicit MemoryThreshold(uint64_t bytes) : saved(g_settings.putBufferMemoryThreshold) {
    g_settings.putBufferMemoryThreshold = bytes;
  }
  ~MemoryThreshold() { g_settings.putBufferMemoryThreshold = saved; }
  uint64_t saved;
};

struct TargetSize {
  explicit TargetSize(uint64_t bytes) : saved(g_settings.targetPutBufferSize) {
    g_settings.targetPutBufferSize = bytes;
  }
  ~TargetSize() { g_settings.targetPutBufferSize = saved; }
  uint64_t saved;
};

// A caller's batch: puts that it flushes itself and waits for.
struct Batch {
  explicit Batch(TablePuts& puts) : puts(puts) {}
  int Put(TestPut* put) { return puts.PutRow(put, put->size(), false, &waiter, &pbufs, true); }
  int Flush(bool block = true) {
    return puts.FlushSpecificPutBuffers(&pbufs, block ? &waiter : nullptr, block);
  }
  TablePuts& puts;
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> pbufs;
};

// The keys in the order of Python's bytes, from outside: one hexadecimal key a line.
std::vector<std::string> PythonOrder(const std::vector<std::string>& keys) {
  const std::string in = "/tmp/putbuf-keys." + std::to_string(getpid());
  {
    std::FILE* file = std::fopen(in.c_str(), "w");
    for (const std::string& key : keys) {
      for (const unsigned char byte : key) std::fprintf(file, "%02x", byte);
      std::fputc('\n', file);
    }
    std::fclose(file);
  }
  const std::string command =
      "python3 -c 'import sys; [print(k.hex()) for k in sorted(bytes.fromhex(l.strip()) for l in "
      "open(sys.argv[1]))]' " +
      in;
  std::FILE* out = popen(command.c_str(), "r");
  std::vector<std::string> sorted;
  char line[512];
  while (out != nullptr && std::fgets(line, sizeof(line), out) != nullptr) {
    std::string key;
    for (const char* hex = line; hex[0] != '\n' && hex[0] != '\0'; hex += 2) {
      key.push_back(static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16)));
    }
    sorted.push_back(key);
  }
  if (out != nullptr) pclose(out);
  std::remove(in.c_str());
  return sorted;
}

TEST(BufferedPuts, RowsReachTheirTabletsOnceAndInKeyOrder) {
  PutRig rig({"g", "p"});
  Batch batch(*rig.puts);
  // Bytes above 0x7f, zero bytes and keys that begin others, in all three tablets.
  const std::string bytes = {'\0', '\x01', 'a', 'g', 'h', 'q', '\x7f', '\x80', '\xff'};
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) {
    std::string key(1, bytes[(i * 7) % bytes.size()]);
    for (int rest = i / 9; rest > 0; rest /= 3) key.push_back(bytes[(rest * 5) % bytes.size()]);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  for (const std::string& key : keys) ASSERT_EQ(batch.Put(new TestPut(key, "v" + key)), 0);
  EXPECT_EQ(batch.pbufs.size(), 3u);  // One buffer per tablet.
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_TRUE(batch.pbufs.empty());

  size_t sent = 0;
  for (const std::vector<std::string>& request : rig.SentKeys()) {
    EXPECT_EQ(request, PythonOrder(request));
    sent += request.size();
  }
  EXPECT_EQ(sent, keys.size());
  EXPECT_EQ(rig.cluster().Count(PutProc), 3u);
  for (const std::string& key : keys) EXPECT_EQ(rig.Stored(key), "v" + key) << key;
  EXPECT_EQ(rig.puts->numPutBuffers(), 0);
  EXPECT_EQ(rig.puts->flushedPutBytes(), 0u);
  EXPECT_EQ(rig.puts->unflushedPutBytes(), 0u);
}

// Rows within one page of the request's block, and rows of 3,000 bytes whose runs cross pages.
TEST(BufferedPuts, AMixedReplyResendsEachRunOfRowsThatDidNotSucceed) {
  PutRig rig;
  CredentialsMsg user;
  ASSERT_EQ(rig.rig.core->AddCredentials(&user), 0);
  for (const auto& [prefix, valueSize] : {std::pair{"r", 1}, std::pair{"s", 3000}}) {
    SCOPED_TRACE(valueSize);
    rig.cluster().ClearCalls();
    const auto key = [&](int i) { return prefix + std::to_string(i); };
    const auto value = [&](int i) {
      return std::string(static_cast<size_t>(valueSize), static_cast<char>('a' + i));
    };
    Batch batch(*rig.puts);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(batch.Put(new TestPut(key(i), value(i))), 0);
    rig.cluster().On(PutProc).Once().EditReply<PutResponse>([](PutResponse& reply) {
      reply.clear_row_status();
      for (const int status : {0, 0, 0, ERANGE, ERANGE, ERANGE, 0, EAGAIN, EAGAIN, EAGAIN}) {
        reply.add_row_status(status);
      }
    });
    ASSERT_EQ(batch.Flush(), 0);
    // The stand-in checks each request's row lengths and checksums against its data.
    EXPECT_EQ(rig.SentKeys(),
              (std::vector<std::vector<std::string>>{
                  {key(0), key(1), key(2), key(3), key(4), key(5), key(6), key(7), key(8), key(9)},
                  {key(3), key(4), key(5)},
                  {key(7), key(8), key(9)}}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rig.Stored(key(i)), value(i)) << key(i);
    // Each request, the resent runs' too, goes as the buffer's user.
    for (const PutRequest& request : rig.cluster().Requests<PutRequest>(PutProc)) {
      EXPECT_EQ(request.creds().SerializeAsString(), user.SerializeAsString());
    }
  }
}

// Puts of one key in one buffer, the earlier ones refused and a later one stored: every put of the
// key from the first refused one on goes again, in order, so that the last put is stored last,
// whichever of them the reply refused. A key whose puts were all stored is not sent again.
TEST(BufferedPuts, ARefusedPutOfAKeyGoesAgainWithTheLaterPutsOfThatKey) {
  PutRig rig;
  const struct {
    const char* what;
    std::vector<int> statuses;  // For a0, k:1, k:2, k:3, z0, in that order.
    std::vector<std::vector<std::string>> resent;
  } kCases[] = {
      {"first refused", {0, EAGAIN, 0, 0, 0}, {{"k", "k", "k"}}},
      {"middle refused", {0, 0, EAGAIN, 0, 0}, {{"k", "k"}}},
      {"last refused", {0, 0, 0, EAGAIN, 0}, {{"k"}}},
      {"runs apart", {EAGAIN, 0, EAGAIN, 0, 0}, {{"a0"}, {"k", "k"}}},
      {"runs that meet", {0, EAGAIN, 0, EAGAIN, 0}, {{"k", "k", "k"}}},
      {"out of range", {0, ERANGE, ERANGE, 0, EAGAIN}, {{"k", "k", "k", "z0"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    rig.cluster().ClearCalls();
    Batch batch(*rig.puts);
    ASSERT_EQ(batch.Put(new TestPut("a0", "a")), 0);
    for (const char* value : {"k:1", "k:2", "k:3"})
      ASSERT_EQ(batch.Put(new TestPut("k", value)), 0);
    ASSERT_EQ(batch.Put(new TestPut("z0", "z")), 0);
    // The stand-in stores every row of the first request; the reply says otherwise of some.
    rig.cluster().On(PutProc).Once().EditReply<PutResponse>([&](PutResponse& reply) {
      reply.clear_row_status();
      for (const int status : c.statuses) reply.add_row_status(status);
    });
    ASSERT_EQ(batch.Flush(), 0);
    std::vector<std::vector<std::string>> sent = rig.SentKeys();
    ASSERT_FALSE(sent.empty());
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.resent);
    EXPECT_EQ(rig.Stored("k"), "k:3");
  }
}

// A row refused again and again while the later puts of its key that go with it are stored: its
// resends back off, as those of a request whose rows were all refused do, rather than going again
// at once for as long as the refusals last.
TEST(BufferedPuts, ARowRefusedBesideStoredLaterPutsOfItsKeyBacksOffBeforeItsResends) {
  PutRig rig;
  ManualClock clock;
  clock.SkipSleeps();
  Batch batch(*rig.puts);
  for (const char* value : {"k:1", "k:2"}) ASSERT_EQ(batch.Put(new TestPut("k", value)), 0);
  constexpr int kRefusals = 4;
  rig.cluster().On(PutProc).Times(kRefusals).EditReply<PutResponse>(
      [](PutResponse& reply) { reply.set_row_status(0, EAGAIN); });
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_EQ(rig.SentKeys().size(), size_t{kRefusals + 1});
  EXPECT_EQ(rig.Stored("k"), "k:2");
  std::vector<std::chrono::microseconds> backOffs = clock.SkippedSleeps();
  std::erase_if(backOffs,
                [](std::chrono::microseconds s) { return s < std::chrono::milliseconds(100); });
  EXPECT_GE(backOffs.size(), size_t{kRefusals - 1});
}

TEST(BufferedPuts, AWrongNumberOfRowStatusesFailsTheFlush) {
  PutRig rig;
  Batch batch(*rig.puts);
  ASSERT_EQ(batch.Put(new TestPut("a", "v")), 0);
  rig.cluster().On(PutProc).Once().EditReply<PutResponse>(
      [](PutResponse& reply) { reply.add_row_status(0); });
  EXPECT_EQ(batch.Flush(), -EINVAL);
  // Every flush records the failure of synchronous rows, even when their caller waits for it.
  EXPECT_EQ(rig.puts->check_and_clear_periodic_flush(), -EINVAL);
  EXPECT_EQ(rig.puts->check_and_clear_periodic_flush(), 0);
}

// Rows with callbacks hear of a failure through them; only a failure of synchronous rows, which
// have none, is left on the table for its next put or flush.
TEST(BufferedPuts, AFailureOfCallbackRowsOnlyReachesTheirCallbacks) {
  PutRig rig;
  for (const uint8_t type : {TYPE_PUT_ROW_ASYNC, TYPE_PUT_ROW_BUFFERED}) {
    SCOPED_TRACE(int{type});
    Completions done;
    ASSERT_EQ(rig.Put(new TestPut("a", "lost", type, &done)), 0);
    rig.cluster().On(PutProc).Once().Fail(EACCES);
    EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.lastStatus, EACCES);
    EXPECT_EQ(rig.puts->check_and_clear_periodic_flush(), 0);
    EXPECT_EQ(rig.Stored("a"), "(none)");
  }
}

TEST(BufferedPuts, ABackgroundFailureReachesTheNextPutOnceAndOutlivesOtherFlushes) {
  PutRig rig({"m"});
  Completions done;
  ASSERT_EQ(rig.Put(new TestPut("z", "async", TYPE_PUT_ROW_ASYNC, &done)), 0);
  Batch batch(*rig.puts);
  ASSERT_EQ(batch.Put(new TestPut("a", "lost")), 0);
  rig.cluster().On(PutProc).Once().Fail(EACCES);
  ASSERT_EQ(batch.Flush(/*block=*/false), 0);
  EXPECT_EQ(rig.puts->FlushRange("a"), 0);

  // A scan's flush sees the failure and leaves it on record. The other buffer it takes sends
  // nothing, and its row learns why.
  EXPECT_EQ(FlushTablePutBuffers(*rig.state, /*takeRecord=*/false), EACCES);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.lastStatus, EACCES);
  EXPECT_EQ(rig.cluster().Count(PutProc), 1u);
  EXPECT_EQ(FlushTablePutBuffers(*rig.state, /*takeRecord=*/false), EACCES);

  TestPut refused("b", "refused");  // Stays the caller's.
  EXPECT_EQ(rig.Put(&refused), EIO);
  EXPECT_EQ(rig.Put(new TestPut("b", "kept")), 0);
  EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(rig.Stored("a"), "(none)");
  EXPECT_EQ(rig.Stored("b"), "kept");
}

// A scan that asks for a flush first reads the rows still buffered, without being given a flush
// of its own; one that does not ask leaves them buffered.
TEST(BufferedPuts, AScanThatFlushesFirstReadsWhatIsStillBuffered) {
  PutRig rig;
  ASSERT_EQ(rig.Put(new TestPut("a", "buffered")), 0);
  const auto scanKeys = [&](bool shouldFlush) {
    Scanner scanner;
    std::vector<std::string> keys;
    EXPECT_EQ(scanner.Init(*rig.rig.core, *rig.state, "", "", RowConstraint(),
                           {.shouldFlush = shouldFlush}),
              0);
    ScannedRow rows[4];
    int got = 0;
    EXPECT_EQ(scanner.Next(4, rows, &got), 0);
    for (int i = 0; i < got; ++i) keys.emplace_back(rows[i].key());
    EXPECT_EQ(scanner.Close(), 0);
    return keys;
  };
  EXPECT_TRUE(scanKeys(false).empty());
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  EXPECT_EQ(scanKeys(true), std::vector<std::string>{"a"});
  EXPECT_EQ(rig.Stored("a"), "buffered");
}

// Every get of a table asks first whether its puts need a flush. While nothing is buffered the
// answer is yes however busy the put lock is (other tables share it, and other gets looked under
// it), so that such a get is not sent the blocking way; while a row is, no look says otherwise.
TEST(BufferedPuts, NothingToFlushDoesNotHangOnAPutLockThatAnotherThreadHolds) {
  PutRig rig;
  TablePuts& puts = *rig.puts;
  const auto whileHeldElsewhere = [&] {
    std::promise<void> held;
    std::promise<void> letGo;
    std::thread holder([&] {
      const std::lock_guard lock(puts.flushLock());
      held.set_value();
      letGo.get_future().wait();
    });
    held.get_future().wait();
    const bool nothing = puts.NothingToFlush();
    letGo.set_value();
    holder.join();
    return nothing;
  };
  EXPECT_TRUE(whileHeldElsewhere()) << "never put to";
  ASSERT_EQ(rig.Put(new TestPut("a", "buffered")), 0);
  EXPECT_FALSE(whileHeldElsewhere()) << "a row buffered";
  EXPECT_FALSE(puts.NothingToFlush()) << "a row buffered, the lock free";
  ASSERT_EQ(puts.FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_TRUE(whileHeldElsewhere()) << "flushed";
  EXPECT_EQ(rig.Stored("a"), "buffered");
}

TEST(BufferedPuts, AFailedSendFailsTheFlushWithItsError) {
  // ESTALE from a tablet that a new lookup finds again: it has not moved.
  PutRig rig;
  for (const int err : {ESTALE, EOPNOTSUPP, EACCES}) {
    SCOPED_TRACE(err);
    Batch batch(*rig.puts);
    ASSERT_EQ(batch.Put(new TestPut("a", "v")), 0);
    rig.cluster().On(PutProc).Fail(err);
    EXPECT_EQ(batch.Flush(), err);
    EXPECT_EQ(rig.puts->check_and_clear_periodic_flush(), err);
    rig.cluster().ClearRules();
  }
  EXPECT_EQ(rig.Stored("a"), "(none)");
}

TEST(BufferedPuts, AStaleTabletThatALookupFindsAgainMakesTheClientForgetTheTablePath) {
  PutRig rig;
  const Fid tableFid(rig.table);
  for (const int err : {ESTALE, EACCES}) {
    SCOPED_TRACE(err);
    rig.caches->CreateFidCacheEntry("/t", tableFid, 0);
    Batch batch(*rig.puts);
    ASSERT_EQ(batch.Put(new TestPut("a", "v")), 0);
    rig.cluster().On(PutProc).Fail(err);
    EXPECT_EQ(batch.Flush(), err);
    rig.cluster().ClearRules();
    Fid cached;
    // Only a stale answer says the table may have been replaced under its path.
    EXPECT_EQ(rig.caches->GetFidFromCache("/t", &cached, 0), err != ESTALE);
    (void)rig.puts->check_and_clear_periodic_flush();
  }
}

TEST(BufferedPuts, AReplyThatCallsTheSchemaOldRefreshesIt) {
  PutRig rig;
  rig.cluster().EditTable(rig.table, [](minicluster::TableRecord& table) {
    table.set_schemaversion(table.schemaversion() + 5);
  });
  rig.state->set_schemaVersions(1, 1);
  Batch batch(*rig.puts);
  ASSERT_EQ(batch.Put(new TestPut("a", "v")), 0);
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_EQ(rig.state->schemaVersion(), rig.cluster().Table(rig.table).schemaversion());
  EXPECT_EQ(rig.Stored("a"), "v");
}

TEST(BufferedPuts, AWholeTableFlushWaitsOnlyForWhatWasBufferedOrInFlightBeforeIt) {
  PutRig rig({"m"});
  MiniCluster::Gate replies = rig.cluster().On(PutProc).HoldReply();
  ASSERT_EQ(rig.Put(new TestPut("a", "1")), 0);
  std::thread flush([&] { EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0); });
  replies.WaitFor(1);
  // Another writer's buffer goes out after the flush began, and stays in flight.
  Batch later(*rig.puts);
  ASSERT_EQ(later.Put(new TestPut("x", "2")), 0);
  ASSERT_EQ(later.Flush(/*block=*/false), 0);
  replies.WaitFor(2);
  replies.Release(0);
  flush.join();
  EXPECT_EQ(rig.Stored("a"), "1");
  replies.Open();
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
  EXPECT_EQ(rig.Stored("x"), "2");
}

// A table's put lock is the flush-wait lock of its fid, which every table whose fid falls on the
// same one of the 97 shares: a batch put under it keeps their flushes out as well.
TEST(BufferedPuts, TablesWhoseFidsFallOnOneFlushWaitLockShareIt) {
  const struct {
    Fid fid;
    uint32_t index;
  } kCases[] = {
      {{1, 2, 3}, 21},          // 16 + 2 + 3
      {{1, 2 + 97, 3}, 21},     //
      {{0x10000000, 5, 0}, 5},  // The shift wraps to 0.
      {{0, 0xFFFFFFFF, 2}, 1},  // So does the sum.
  };
  for (const auto& c : kCases) EXPECT_EQ(HashToFWL(c.fid), c.index) << VEKT_FID(c.fid);

  PutRig rig;
  const Fid own = Fid(rig.table);
  const Fid same(own.cid, own.cinum + kNumFlushWaitLocks, own.uniq);
  const Fid other(own.cid, own.cinum + 1, own.uniq);
  EXPECT_EQ(&rig.puts->flushLock(), &GetFWLock(own));
  std::vector<std::unique_ptr<TableState>> states;
  const auto lockOf = [&](const Fid& fid) {
    InodeRef inode = rig.itab.CreateOrUpdate(fid, TableRig::TableAttrs(), {.isTable = true});
    auto& state =
        *states.emplace_back(std::make_unique<TableState>(*inode, rig.rig.core.get(), nullptr));
    return &TablePuts::Of(state, *rig.clientPuts).flushLock();
  };
  EXPECT_EQ(lockOf(same), &rig.puts->flushLock());
  EXPECT_NE(lockOf(other), &rig.puts->flushLock());
}

TEST(BufferedPuts, AsynchronousRowsCompleteOnceAndLeaveNoRecord) {
  PutRig rig({"m"});
  Completions stored, refused;
  ASSERT_EQ(rig.Put(new TestPut("a", "1", TYPE_PUT_ROW_ASYNC, &stored)), 0);
  ASSERT_EQ(rig.Put(new TestPut("b", "2", TYPE_PUT_ROW_BUFFERED, &stored)), 0);
  ASSERT_EQ(rig.Put(new TestPut("x", "3", TYPE_DELETE_ROW_ASYNC, &refused)), 0);
  rig.cluster()
      .On(PutProc)
      .If<PutRequest>([&](const PutRequest& request) {
        return Fid(request.tablet()) == Fid(rig.tablets[1].fid());
      })
      .Fail(EINVAL);
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
  EXPECT_EQ(stored.calls, 2);
  EXPECT_EQ(stored.lastStatus, 0);
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.lastStatus, EINVAL);
  EXPECT_EQ(rig.Stored("b"), "2");
}

// A row whose completion runs `then` on the thread that completes it, as a caller's callback that
// puts again does.
class ChainedPut : public TestPut {
 public:
  ChainedPut(std::string key, std::string value, std::function<void()> then)
      : TestPut(std::move(key), std::move(value), TYPE_PUT_ROW_ASYNC), then_(std::move(then)) {}
  void callBack(int status) override {
    TestPut::callBack(status);
    then_();
  }

 private:
  const std::function<void()> then_;
};

// A completion on a flusher that puts a row while more than the memory threshold is in flight,
// its own buffer among it, does not wait for room: the room would come only once its own buffer,
// which waits for the completion to return, is clean.
TEST(BufferedPuts, ARowPutFromACompletionDoesNotWaitForItsOwnBufferToBeClean) {
  PutRig rig;
  const MemoryThreshold threshold(10);
  std::promise<int> chained;
  std::future<int> put = chained.get_future();
  ASSERT_EQ(rig.Put(new ChainedPut("a", std::string(100, 'a'),
                                   [&] { chained.set_value(rig.Put(new TestPut("b", "2"))); })),
            0);
  rig.puts->SendPutBuffers();
  ASSERT_EQ(put.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the completion's put waits for its own buffer";
  EXPECT_EQ(put.get(), 0);
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
  EXPECT_EQ(rig.Stored("a"), std::string(100, 'a'));
  EXPECT_EQ(rig.Stored("b"), "2");
}

// A row that asks the index service for a version id, and keeps the one it is given.
class VersionedPut : public TestPut {
 public:
  VersionedPut(std::string key, Completions* done, std::string* versionId)
      : TestPut(std::move(key), "v", TYPE_PUT_ROW_ASYNC, done), versionId_(versionId) {}
  bool IsZSIGenerateVersionId() override { return true; }
  void ProcessZSIPutResponse(const ZSIPutResponse& reply, uint64_t /*schemaVn*/) override {
    *versionId_ = reply.versionid();
  }

 private:
  std::string* const versionId_;
};

TEST(BufferedPuts, AReplyWithFewerVersionIdsThanRowsGivesTheRestNone) {
  PutRig rig;
  Completions done;
  std::string ids[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rig.Put(new VersionedPut(std::string(1, char('a' + i)), &done, &ids[i])), 0);
  }
  rig.cluster().On(PutProc).Once().EditReply<PutResponse>([](PutResponse& reply) {
    reply.clear_zsiresponses();
    reply.add_zsiresponses()->set_versionid("v0");
  });
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
  EXPECT_EQ(done.calls, 3);
  EXPECT_EQ(done.lastStatus, 0);
  EXPECT_EQ(ids[0], "v0");
  EXPECT_EQ(ids[1], "");
  EXPECT_EQ(ids[2], "");
}

TEST(BufferedPuts, RowsThatTheirOwnersKeepAreForgottenByEveryFlush) {
  PutRig rig;
  std::vector<std::unique_ptr<TestPut>> owned;
  Batch batch(*rig.puts);
  for (const char* key : {"a", "b"}) {
    owned.emplace_back(TestPut::Owned(key, "mine"));
    ASSERT_EQ(batch.Put(owned.back().get()), 0);
  }
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_EQ(rig.Stored("b"), "mine");
  owned.clear();  // Freed once, by their owner.
}

TEST(BufferedPuts, AFullBufferGoesAndTheRowStartsAnotherOfTheSameRange) {
  PutRig rig;
  Batch batch(*rig.puts);
  const std::string value(60'000, 'v');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(batch.Put(new TestPut("k" + std::to_string(i), value)), 0);
  // Two rows fill 128 KiB; the third started a new buffer and sent the first.
  EXPECT_EQ(batch.pbufs.size(), 2u);
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_EQ(rig.SentKeys().size(), 2u);
  EXPECT_EQ(rig.Stored("k2"), value);
}

// A row taken on a thread that must not wait: counts the taking hook's calls.
struct NoWait {
  explicit NoWait(TablePuts& puts) : puts(puts) {}
  bool Put(TestPut* put) {
    return puts.PutRowWithoutWaiting(put, put->size(), &NoWait::Taking, this);
  }
  static void Taking(void* self) { ++static_cast<NoWait*>(self)->taken; }
  TablePuts& puts;
  int taken = 0;
};

// A row buffered while the periodic flusher cannot start would wait for a flush that may never
// come: each put fails with the start's error, keeping nothing, until one can start it.
TEST(BufferedPuts, APutFailsWhileThePeriodicFlusherCannotStart) {
  std::optional<PutRig> rig;
  {
    const test::FailThreadStartsNamed refused("PutBufFlusher");
    rig.emplace();
    NoWait here(*rig->puts);
    const std::unique_ptr<TestPut> put(TestPut::Owned("k", "v"));
    EXPECT_FALSE(here.Put(put.get()));
    EXPECT_EQ(rig->Put(put.get()), EAGAIN);
    EXPECT_EQ(rig->puts->numPutBuffers(), 0);
    EXPECT_TRUE(test::ThreadNames("PutBufFlusher").empty());
  }
  ASSERT_EQ(rig->Put(new TestPut("k", "v")), 0);
  EXPECT_EQ(test::ThreadNames("PutBufFlusher").size(), 1u);
  ASSERT_EQ(rig->puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(rig->Stored("k"), "v");
}

// The first row makes its buffer, and a row that finds it full queues its flush and starts the
// next one, all on the putting thread, as a worker's PutRow would have.
TEST(PutRowWithoutWaiting, AFullBufferGoesAndTheRowStartsTheNextBufferHere) {
  PutRig rig;
  NoWait here(*rig.puts);
  const std::string value(60'000, 'v');
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(here.Put(new TestPut("k" + std::to_string(i), value)));
  EXPECT_EQ(here.taken, 3);
  rig.cluster().WaitForCalls(PutProc, 1);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"k0", "k1"}}));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 1);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Stored("k" + std::to_string(i)), value);
}

// Where PutRow would wait or fail, the row is refused untouched and stays the caller's.
TEST(PutRowWithoutWaiting, LeavesToPutRowWhatWouldWaitOrFail) {
  PutRig rig;
  NoWait here(*rig.puts);
  {
    SCOPED_TRACE("a failed background flush to report");
    rig.puts->set_periodic_flush_failed(EACCES);
    TestPut refused("k", "v");
    EXPECT_FALSE(here.Put(&refused));
    // The record is PutRow's to report.
    EXPECT_EQ(rig.Put(&refused), EIO);
  }
  {
    SCOPED_TRACE("a tablet that cannot be looked up");
    rig.state->ClearTabletCache();
    rig.cluster().On(MiniCluster::Proc(ProgramId::DBServer, TabletLookupProc)).Fail(EACCES);
    TestPut refused("k", "v");
    EXPECT_FALSE(here.Put(&refused));
    EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
    EXPECT_EQ(rig.Put(&refused), EACCES);
  }
  rig.cluster().ClearRules();
  EXPECT_EQ(here.taken, 0);
  {
    SCOPED_TRACE("too much in flight once the full buffer is queued");
    const std::string large(140'000, 'v');
    const MemoryThreshold threshold(100'000);
    MiniCluster::Gate replies = rig.cluster().On(PutProc).HoldReply();
    EXPECT_TRUE(here.Put(new TestPut("k0", large)));
    TestPut refused("k1", large);
    EXPECT_FALSE(here.Put(&refused));
    // The full buffer went, as PutRow's search would have sent it, and nothing took the row.
    replies.WaitFor(1);
    EXPECT_EQ(here.taken, 1);
    EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
    // And again while it is in flight, with no buffer to find.
    EXPECT_FALSE(here.Put(&refused));
    replies.Open();
    ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    EXPECT_TRUE(here.Put(new TestPut("k1", large)));
    ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    EXPECT_EQ(rig.Stored("k1"), large);
  }
}

// Rows that fill one buffer after another as three users in turn: each buffer that a full one's
// row makes carries the credentials of the thread whose rows it holds.
TEST(PutRowWithoutWaiting, ABufferMadeAsTheFullOneGoesCarriesItsThreadsUser) {
  PutRig rig;
  const CapturedUser kUsers[] = {
      UserInfo{.uid = 501, .egid = 51, .gids = {51, 52, 53}, .impersonationMsg = "msg"},
      CapturedUser(),
      UserInfo{.uid = 502, .egid = 54, .gids = {54}},
  };
  const std::string value(60'000, 'v');
  for (const CapturedUser& user : kUsers) {
    SCOPED_TRACE(user ? user->uid : 0);
    const ScopedUser as(user);
    rig.cluster().ClearCalls();
    NoWait here(*rig.puts);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(here.Put(new TestPut("k" + std::to_string(i), value)));
    ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    CredentialsMsg creds;
    ASSERT_EQ(rig.rig.core->AddCredentials(&creds), 0);
    const std::vector<PutRequest> requests = rig.cluster().Requests<PutRequest>(PutProc);
    ASSERT_EQ(requests.size(), 3u);
    for (const PutRequest& request : requests) {
      EXPECT_EQ(request.creds().SerializeAsString(), creds.SerializeAsString());
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.Stored("k" + std::to_string(i)), value);
  }
}

// A row that finds its buffer full and is then refused the next one, for a tablet that it may not
// look up here, leaves the full buffer queued all the same: nothing else would send its rows.
TEST(PutRowWithoutWaiting, AFullBufferGoesEvenWhenTheNextBufferIsRefused) {
  PutRig rig;
  NoWait here(*rig.puts);
  const std::string value(60'000, 'v');
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(here.Put(new TestPut("k" + std::to_string(i), value)));
  rig.state->ClearTabletCache();
  TestPut refused("k2", value);
  EXPECT_FALSE(rig.puts->PutRowWithoutWaiting(&refused, refused.size(), &NoWait::Taking, &here,
                                              /*mayLookUp=*/false));
  EXPECT_EQ(here.taken, 2);
  rig.cluster().WaitForCalls(PutProc, 1);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"k0", "k1"}}));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
}

// A row that finds its buffer full and must look its next buffer's tablet up: the full buffer is
// sent while the lookup waits for its answer, not once it has come.
TEST(PutRowWithoutWaiting, AFullBufferIsSentWhileTheNextBuffersTabletIsLookedUp) {
  PutRig rig;
  NoWait here(*rig.puts);
  const std::string value(60'000, 'v');
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(here.Put(new TestPut("k" + std::to_string(i), value)));
  rig.state->ClearTabletCache();
  MiniCluster::Gate lookups =
      rig.cluster().On(MiniCluster::Proc(ProgramId::DBServer, TabletLookupProc)).Hold();
  std::thread putter([&] { EXPECT_TRUE(here.Put(new TestPut("k2", value))); });
  lookups.WaitFor(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rig.cluster().Count(PutProc) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const size_t sentDuringLookup = rig.cluster().Count(PutProc);
  lookups.Open();
  putter.join();
  EXPECT_EQ(sentDuringLookup, 1u);
  EXPECT_EQ(here.taken, 3);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Stored("k" + std::to_string(i)), value);
}

// With the write queue over its bound, neither a row that finds its buffer full nor one of a range
// without a buffer is taken here: the full buffer stays open, its flush and the wait for the queue
// left to PutRow, so that the sending thread never adds to a queue that is full.
TEST(PutRowWithoutWaiting, LeavesToPutRowWhatWouldWaitForTheWriteQueue) {
  PutRig rig({"m"});
  NoWait here(*rig.puts);
  const std::string large(100'000, 'v');
  EXPECT_TRUE(here.Put(new TestPut("a0", large)));
  // Jobs that hold whichever flusher takes them, queued past the bound by more than the most
  // flushers a queue has: flushers that wake only later still leave it full.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<AsyncReqBuffer*> jobs;
  const auto schedule = [&] {
    jobs.push_back(g_WriteQueue().ScheduleAsyncRequest(
        [](JNIEnv_*, void* arg, int) { static_cast<std::shared_future<void>*>(arg)->wait(); },
        &released));
  };
  while (!g_WriteQueue().IsFull()) schedule();
  for (int i = 0; i < 128; ++i) schedule();
  TestPut full("a1", large), none("z0", "v");
  EXPECT_FALSE(here.Put(&full));
  EXPECT_FALSE(here.Put(&none));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 1);
  EXPECT_EQ(here.taken, 1);
  release.set_value();
  for (AsyncReqBuffer* job : jobs) {
    job->WaitOnCompletion();
    job->Free(nullptr);
  }
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(rig.Stored("a0"), large);
}

// A stream's feeds take their turns through their buffers, which only PutRow makes.
TEST(PutRowWithoutWaiting, LeavesAStreamsRowsToPutRow) {
  PutRig rig({}, /*stream=*/true);
  TableAttr attrs;
  attrs.set_isrunneltable(true);
  rig.state->setTableAttr(attrs);
  NoWait here(*rig.puts);
  TestPut refused("t1:0001", "v");
  EXPECT_FALSE(here.Put(&refused));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
}

// Writers on several threads, each making and queueing buffers of the one range: none is refused,
// and every row is sent once and stored.
TEST(PutRowWithoutWaiting, RowsOfThreadsThatMakeBuffersSideBySideAreEachStored) {
  PutRig rig;
  constexpr int kThreads = 4, kRows = 400;
  const std::string value(1'000, 'v');
  std::vector<std::thread> writers;
  std::atomic<int> refusals = 0;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      NoWait here(*rig.puts);
      for (int i = 0; i < kRows; ++i) {
        auto* put = new TestPut("t" + std::to_string(t) + "-" + std::to_string(i), value);
        if (!here.Put(put)) {
          ++refusals;
          EXPECT_EQ(rig.Put(put), 0);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(refusals, 0);
  size_t sent = 0;
  for (const std::vector<std::string>& request : rig.SentKeys()) sent += request.size();
  EXPECT_EQ(sent, size_t{kThreads * kRows});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(rig.Stored("t" + std::to_string(t) + "-" + std::to_string(kRows - 1)), value);
  }
}

// Writers that overwrite their own few keys of the one range, each row taken here or, when that
// is refused under a small memory limit, by PutRow, while another thread flushes the table: every
// row of every key is sent once, and each key holds its writer's last value, whole.
TEST(PutRowWithoutWaiting, OverwritesOfWritersMixedWithPutRowAndFlushesAreEachSentOnce) {
  PutRig rig;
  const MemoryThreshold threshold(400'000);
  constexpr int kThreads = 6, kKeys = 4, kRounds = 150;
  std::vector<std::thread> writers;
  std::atomic<int> refusals = 0, writing = kThreads;
  std::thread flusher([&] {
    while (writing > 0) {
      EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto valueOf = [](int t, int k, int round) {
    // Now and then one large enough to fill a buffer with a few others.
    const size_t size = round % 7 == 3 ? 50'000 : 100 + static_cast<size_t>((t + k) * 37 % 200);
    std::string value = std::to_string(round) + ":";
    value.resize(size, 'v');
    return value;
  };
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      NoWait here(*rig.puts);
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          auto* put =
              new TestPut("k" + std::to_string(k) + "-" + std::to_string(t), valueOf(t, k, round));
          if (!here.Put(put)) {
            ++refusals;
            EXPECT_EQ(rig.Put(put), 0);
          }
        }
      }
      --writing;
    });
  }
  for (std::thread& writer : writers) writer.join();
  flusher.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_GT(refusals, 0) << "the limit never sent a row to PutRow";
  std::map<std::string, int> sent;
  for (const std::vector<std::string>& request : rig.SentKeys()) {
    for (const std::string& key : request) ++sent[key];
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k) + "-" + std::to_string(t);
      EXPECT_EQ(sent[key], kRounds) << key;
      EXPECT_EQ(rig.Stored(key), valueOf(t, k, kRounds - 1)) << key;
    }
  }
  EXPECT_EQ(sent.size(), size_t{kThreads * kKeys});
}

// Writers put rows over three ranges, each row taken here or, when refused, by PutRow, while
// another thread flushes the whole table now and then and splits a tablet between two flushes:
// each flush stores every row whose put returned before it began, and every row is stored.
TEST(PutRowWithoutWaiting, AFlushOnAnotherThreadStoresEveryRowPutBeforeItWhileATabletSplits) {
  PutRig rig({"g", "p"});
  constexpr int kThreads = 4, kRows = 600, kFlushes = 6;
  const auto keyOf = [](int t, int i) {
    return std::string(1, static_cast<char>('a' + i % 26)) + "-" + std::to_string(t) + "-" +
           std::to_string(i);
  };
  const auto valueOf = [](int t, int i) {
    std::string value = std::to_string(t) + ":" + std::to_string(i) + ":";
    value.resize(200 + static_cast<size_t>(i % 5) * 50, 'v');
    return value;
  };
  std::array<std::atomic<int>, kThreads> returned{};
  std::atomic<int> refusals = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      NoWait here(*rig.puts);
      for (int i = 0; i < kRows; ++i) {
        auto* put = new TestPut(keyOf(t, i), valueOf(t, i));
        if (!here.Put(put)) {
          ++refusals;
          EXPECT_EQ(rig.Put(put), 0);
        }
        returned[t].store(i + 1);
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int f = 0; f < kFlushes; ++f) {
    std::array<int, kThreads> before{};
    for (int t = 0; t < kThreads; ++t) before[t] = returned[t].load();
    ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < before[t]; ++i) {
        ASSERT_NE(rig.Stored(keyOf(t, i)), "(none)") << "flush " << f << " missed " << keyOf(t, i);
      }
    }
    if (f == kFlushes / 2) {
      rig.cluster().Split(rig.tablets[1].fid(), "k");
      rig.state->ClearTabletCache();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_LT(refusals, kThreads * kRows);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(rig.Stored(keyOf(t, i)), valueOf(t, i)) << t << i;
  }
}

// Writers of two users over three ranges, each row taken here or, when refused, by PutRow, under a
// memory limit that sends the largest open buffer now and then, while another thread takes
// buffers every way a flush does: the whole table, one range, and the periodic flusher's pass over
// every open buffer. Each flush of the table stores every row whose put returned before it began;
// at the end every row was sent once, and the table counts no byte and no buffer.
TEST(PutRowWithoutWaiting, RowsOfTwoUsersRacingEveryKindOfFlushAreSentOnceAndLeaveNothingCounted) {
  PutRig rig({"g", "p"});
  const MemoryThreshold threshold(150'000);
  constexpr int kThreads = 6, kRows = 500;
  const auto keyOf = [](int t, int i) {
    return std::string(1, static_cast<char>('a' + (i * 7 + t) % 26)) + "-" + std::to_string(t) +
           "-" + std::to_string(i);
  };
  const auto valueOf = [](int t, int i) {
    std::string value = std::to_string(t) + ":" + std::to_string(i) + ":";
    value.resize(i % 97 == 5 ? 40'000 : 150 + static_cast<size_t>((i + t) % 7) * 60, 'v');
    return value;
  };
  std::array<std::atomic<int>, kThreads> returned{};
  std::atomic<int> writing = kThreads, taken = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const ScopedUser as(t % 2 == 0 ? CapturedUser(UserInfo{.uid = 601, .egid = 61, .gids = {61}})
                                     : CapturedUser());
      NoWait here(*rig.puts);
      for (int i = 0; i < kRows; ++i) {
        auto* put = new TestPut(keyOf(t, i), valueOf(t, i));
        if (!here.Put(put)) {
          EXPECT_EQ(rig.Put(put), 0);
        }
        returned[t].store(i + 1);
      }
      taken += here.taken;
      --writing;
    });
  }
  int missed = 0;
  for (int round = 0; writing > 0; ++round) {
    switch (round % 3) {
      case 0: {
        std::array<int, kThreads> before{};
        for (int t = 0; t < kThreads; ++t) before[t] = returned[t].load();
        ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
        for (int t = 0; t < kThreads; ++t) {
          for (int i = 0; i < before[t]; ++i) missed += rig.Stored(keyOf(t, i)) == "(none)";
        }
        break;
      }
      case 1:
        ASSERT_EQ(rig.puts->FlushRange(std::string(1, static_cast<char>('a' + round % 26))), 0);
        break;
      default:
        (void)rig.clientPuts->FlushOldBuffers(MonotonicMicros() / 1'000'000, 0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(missed, 0) << "a flush left behind rows put before it began";
  EXPECT_GT(taken, 0) << "no row was taken on its writer's thread";
  std::map<std::string, int> sent;
  for (const std::vector<std::string>& request : rig.SentKeys()) {
    for (const std::string& key : request) ++sent[key];
  }
  EXPECT_EQ(sent.size(), size_t{kThreads * kRows});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(sent[keyOf(t, i)], 1) << keyOf(t, i);
      EXPECT_EQ(rig.Stored(keyOf(t, i)), valueOf(t, i)) << keyOf(t, i);
    }
  }
  EXPECT_EQ(rig.puts->unflushedPutBytes(), 0u);
  EXPECT_EQ(rig.puts->flushedPutBytes(), 0u);
  EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
  EXPECT_EQ(rig.puts->numPutBuffers(), 0);
  EXPECT_EQ(rig.puts->numMemFullWaiters(), 0);
}

// The bytes of rows that go into an open buffer without the put lock count toward the memory
// limit as those of PutRow do: a buffer made once they pass it sends the largest open one, and
// its writer waits for that to be stored.
TEST(MemoryLimits, RowsTakenWithoutThePutLockCountTowardTheLimit) {
  PutRig rig({"b"});
  const MemoryThreshold threshold(30'000);
  NoWait here(*rig.puts);
  uint64_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    auto* put = new TestPut("a" + std::to_string(i), std::string(900, 'v'));
    bytes += put->size();
    ASSERT_TRUE(here.Put(put));
  }
  EXPECT_EQ(rig.puts->unflushedPutBytes(), bytes);
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  // The row that needs a new buffer sends the full one, and would then wait for it to be stored.
  auto* put = new TestPut("c", "c");
  EXPECT_FALSE(here.Put(put));
  ASSERT_EQ(rig.Put(put), 0);
  ASSERT_EQ(rig.SentKeys().size(), 1u);
  EXPECT_EQ(rig.SentKeys()[0].size(), 40u);
  EXPECT_EQ(rig.puts->unflushedPutBytes(), put->size());
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
}

TEST(MemoryLimits, TheLargestOpenBufferGoesWhenTheTableHoldsTooMuch) {
  PutRig rig({"b", "c", "d"});
  const MemoryThreshold threshold(300'000);
  Batch batch(*rig.puts);
  // 200,000, 90,000 and 50,000 bytes in three buffers. The first two with their rows' overhead
  // stay under the threshold, so that the third buffer's making sends nothing.
  ASSERT_EQ(batch.Put(new TestPut("a", std::string(200'000, 'a'))), 0);
  ASSERT_EQ(batch.Put(new TestPut("b", std::string(90'000, 'b'))), 0);
  ASSERT_EQ(batch.Put(new TestPut("c", std::string(50'000, 'c'))), 0);
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  // A row that needs a new buffer finds the table over the threshold.
  ASSERT_EQ(batch.Put(new TestPut("d", "d")), 0);
  rig.cluster().WaitForCalls(PutProc, 1);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 3);
  ASSERT_EQ(batch.Flush(), 0);
}

// Rows taken without waiting move their buffer up the size buckets as they fill it, so that the
// memory limit sends the buffer that holds the most, not the one whose first rows filed it higher.
TEST(MemoryLimits, RowsTakenWithoutWaitingMoveTheirBufferToTheLargestBucket) {
  PutRig rig({"b", "c"});
  const MemoryThreshold threshold(90'000);
  NoWait here(*rig.puts);
  ASSERT_TRUE(here.Put(new TestPut("a", std::string(20'000, 'a'))));
  const uint64_t first = rig.puts->unflushedPutBytes();
  // Nine rows into the second range's buffer, past eight bucket bounds after its first.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(here.Put(new TestPut("b" + std::to_string(i), std::string(8'000, 'b'))));
  }
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  // A row that needs a buffer of its own finds the table over the limit, and sends a buffer
  // before it returns: only the first range's and its own stay unsent.
  auto* put = new TestPut("c", "c");
  const uint64_t own = put->size();
  if (!here.Put(put)) {
    ASSERT_EQ(rig.Put(put), 0);
  }
  ASSERT_EQ(rig.puts->unflushedPutBytes(), first + own)
      << "the limit sent the first range's buffer, or none";
  rig.cluster().WaitForCalls(PutProc, 1);
  ASSERT_EQ(rig.SentKeys().size(), 1u);
  EXPECT_EQ(rig.SentKeys()[0].size(), 9u);
  EXPECT_EQ(rig.SentKeys()[0][0], "b0");
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
}

// Rows into an open buffer cross into its next size bucket without the put lock, counted toward
// the limit as they go; the row that would take the buffer further goes the put lock's way and
// files it where its bytes are, so that the limit still sends the buffer that holds the most.
TEST(MemoryLimits, RowsIntoTheNextBucketGoInWithoutThePutLockAndTheBufferIsFiledThereAfter) {
  PutRig rig({"b", "c"});
  const MemoryThreshold threshold(25'000);
  NoWait here(*rig.puts);
  const std::string value(5'000, 'v');
  ASSERT_TRUE(here.Put(new TestPut("a", std::string(9'000, 'a'))));  // The second bucket.
  const uint64_t first = rig.puts->unflushedPutBytes();
  auto* put = new TestPut("b0", value);
  uint64_t bytes = put->size();
  ASSERT_TRUE(here.Put(put));
  {
    // Two rows take the second range's buffer past its first bucket's end while another thread
    // holds the put lock.
    std::unique_lock held(rig.puts->flushLock());
    auto rows = std::async(std::launch::async, [&] {
      bool in = true;
      for (const char* key : {"b1", "b2"}) {
        auto* row = new TestPut(key, value);
        bytes += row->size();
        in = here.Put(row) && in;
      }
      return in;
    });
    const bool waited = rows.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    held.unlock();
    ASSERT_FALSE(waited) << "a row into the next bucket waited for the put lock";
    ASSERT_TRUE(rows.get());
  }
  ASSERT_GT(bytes, uint64_t{8192});
  ASSERT_LT(bytes, uint64_t{16384});
  EXPECT_EQ(rig.puts->unflushedPutBytes(), first + bytes);
  // Past the next bucket's end: the put lock's way, which files the buffer in its third bucket.
  put = new TestPut("b3", value);
  bytes += put->size();
  ASSERT_TRUE(here.Put(put));
  ASSERT_GE(bytes, uint64_t{16384});
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  // A row that needs a buffer of its own finds the table over the limit.
  put = new TestPut("c", "c");
  const uint64_t own = put->size();
  if (!here.Put(put)) {
    ASSERT_EQ(rig.Put(put), 0);
  }
  EXPECT_EQ(rig.puts->unflushedPutBytes(), first + own) << "the limit sent the first buffer";
  rig.cluster().WaitForCalls(PutProc, 1);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"b0", "b1", "b2", "b3"}}));
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
}

// With buffers larger than the last bucket's bound, rows without the put lock take a buffer of the
// bucket below the last one no further than one band into the last: past that, the put lock's way
// files it there, and the limit sends it over an older buffer of that bucket that holds less.
TEST(MemoryLimits, RowsWithoutThePutLockTakeABufferAtMostOneBandIntoTheLastBucket) {
  PutRig rig({"b", "c"});
  const TargetSize target(1 << 20);
  const MemoryThreshold threshold(300'000);
  NoWait here(*rig.puts);
  ASSERT_TRUE(here.Put(new TestPut("a", std::string(145'000, 'a'))));  // The last bucket.
  const uint64_t first = rig.puts->unflushedPutBytes();
  ASSERT_TRUE(here.Put(new TestPut("b0", std::string(125'000, 'b'))));  // The one below it.
  for (const char* key : {"b1", "b2", "b3"}) {
    ASSERT_TRUE(here.Put(new TestPut(key, std::string(40'000, 'b'))));
  }
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  auto* put = new TestPut("c", "c");
  const uint64_t own = put->size();
  if (!here.Put(put)) {
    ASSERT_EQ(rig.Put(put), 0);
  }
  EXPECT_EQ(rig.puts->unflushedPutBytes(), first + own) << "the limit sent the smaller buffer";
  rig.cluster().WaitForCalls(PutProc, 1);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"b0", "b1", "b2", "b3"}}));
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
}

TEST(MemoryLimits, WritersWaitWhileTooMuchIsInFlightAndGoOnAsItIsStored) {
  PutRig rig;
  const MemoryThreshold threshold(300'000);
  MiniCluster::Gate replies = rig.cluster().On(PutProc).HoldReply();
  const std::string value(140'000, 'v');
  std::atomic<int> done = 0;
  // Each row is a large one, so each takes a buffer of its own and sends the one before.
  std::thread writer([&] {
    Batch batch(*rig.puts);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(batch.Put(new TestPut("k" + std::to_string(i), value)), 0);
      ++done;
    }
    EXPECT_EQ(batch.Flush(), 0);
  });
  const auto awaitWaiter = [&] {
    while (rig.puts->numMemFullWaiters() == 0) std::this_thread::yield();
  };
  // Three buffers in flight are 420,000 bytes: the fourth row waits for one to be stored.
  replies.WaitFor(3);
  awaitWaiter();
  EXPECT_EQ(done, 3);
  EXPECT_GT(rig.puts->flushedPutBytes(), 300'000u);
  replies.Release(0);
  replies.WaitFor(4);
  awaitWaiter();
  EXPECT_EQ(done, 4);
  replies.Open();
  writer.join();
  EXPECT_EQ(done, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.Stored("k" + std::to_string(i)), value);
}

TEST(BufferedPuts, ATabletSplitMovesLaterRowsToNewRangesAndResendsEarlierOnes) {
  PutRig rig;
  Batch batch(*rig.puts);
  for (const char* key : {"a", "n", "z"}) ASSERT_EQ(batch.Put(new TestPut(key, "before")), 0);
  // The buffer was made for the whole table; its rows go where the tablets are now.
  rig.cluster().Split(rig.tablets[0].fid(), "m");
  ASSERT_EQ(batch.Flush(), 0);
  for (const char* key : {"a", "n", "z"}) EXPECT_EQ(rig.Stored(key), "before");

  // New rows find the old range, which no longer matches a tablet: it gives way.
  rig.state->ClearTabletCache();
  for (const char* key : {"z", "a"}) ASSERT_EQ(batch.Put(new TestPut(key, "after")), 0);
  EXPECT_EQ(batch.pbufs.size(), 2u);
  ASSERT_EQ(batch.Flush(), 0);
  std::vector<std::vector<std::string>> sent = rig.SentKeys();
  ASSERT_GE(sent.size(), 2u);
  std::vector<std::vector<std::string>> last(sent.end() - 2, sent.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::vector<std::string>>{{"a"}, {"z"}}));
  for (const char* key : {"a", "z"}) EXPECT_EQ(rig.Stored(key), "after");
}

TEST(BufferedPuts, ARowWhoseTabletWasMergedAwayReachesTheTabletThatTookItsKeys) {
  // The buffer keeps the tablet it was made for, [b,c). The tablet then takes in [c,), and a
  // lookup caches it widened; then [,b) takes it in and it is gone. The stale answer must drop
  // the widened copy too, or the lookup finds the gone tablet again and the row is lost.
  PutRig rig({"b", "c"});
  Batch batch(*rig.puts);
  ASSERT_EQ(batch.Put(new TestPut("b1", "v")), 0);
  rig.cluster().Merge(rig.tablets[1].fid());
  TabletEntry widened;
  ASSERT_EQ(rig.state->GetTabletEntry("c1", &widened), 0);
  ASSERT_EQ(widened.fid(), Fid(rig.tablets[1].fid()));
  rig.cluster().Merge(rig.tablets[0].fid());
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_EQ(rig.Stored("b1"), "v");
  EXPECT_EQ(rig.puts->check_and_clear_periodic_flush(), 0);
}

TEST(BufferedPuts, ANewerRowOfAKeyIsStoredAfterAnOlderOneThatAnotherRangeStillSends) {
  // The older buffer's range is [b,c); the tablet then takes in [c,), and a row of c1 makes a
  // buffer of the widened range, which sends the older one first. Its send is held while the same
  // key gets a newer value in the new buffer, which is flushed: it must wait for the older.
  PutRig rig({"b", "c"});
  Batch older(*rig.puts);
  ASSERT_EQ(older.Put(new TestPut("b1", "old")), 0);
  rig.cluster().Merge(rig.tablets[1].fid());
  rig.state->ClearTabletCache();
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  Batch newer(*rig.puts);
  ASSERT_EQ(newer.Put(new TestPut("c1", "x")), 0);
  held.WaitFor(1);
  ASSERT_EQ(newer.Put(new TestPut("b1", "new")), 0);
  ASSERT_EQ(newer.pbufs.size(), 1u);
  std::atomic<bool> flushed = false;
  std::thread flusher([&] {
    EXPECT_EQ(newer.Flush(), 0);
    flushed = true;
  });
  while (rig.puts->numOrderWaiters() == 0 && !flushed) std::this_thread::yield();
  held.Open();
  flusher.join();
  EXPECT_EQ(older.Flush(), 0);
  EXPECT_EQ(rig.Stored("b1"), "new");
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"b1"}, {"b1", "c1"}}));
}

// Writers that put rounds of values to their own few keys of one range, on the plain path with
// nothing but full buffers to send them: many buffers of the range are in flight at once on the
// flushers, and every key must hold its last round.
TEST(BufferedPuts, EachKeyHoldsItsLastRoundWhileBuffersOfOneRangeGoSideBySide) {
  PutRig rig;
  constexpr int kThreads = 4, kKeys = 3, kRounds = 150;
  const auto valueOf = [](int round) {
    std::string value = std::to_string(round) + ":";
    value.resize(1'500 + static_cast<size_t>(round * 61 % 1'000), 'v');
    return value;
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          const std::string key = "k" + std::to_string(k) + "-" + std::to_string(t);
          EXPECT_EQ(rig.Put(new TestPut(key, valueOf(round))), 0);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_GT(rig.SentKeys().size(), 20u) << "too few buffers to overlap";
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k) + "-" + std::to_string(t);
      EXPECT_EQ(std::atoi(rig.Stored(key).c_str()), kRounds - 1) << key;
    }
  }
}

// Writers that all put rounds of values to the same few keys of one range, half of them on the
// path that must not wait (falling back to PutRow as a worker would): they share every buffer, and
// each buffer holds several rows of a key from one writer. Whatever order the writers' rows take
// among themselves, each writer's rows of a key must reach the node once each and in the order
// that writer put them; so a key holds the last round of the writer whose row of it came last.
TEST(BufferedPuts, WritersSharingKeysHaveEachOfTheirRowsOfAKeyStoredOnceAndInTheirOrder) {
  PutRig rig;
  constexpr int kThreads = 4, kKeys = 6, kRounds = 60;
  const auto valueOf = [](int t, int round) {
    std::string value = "#w" + std::to_string(t) + "." + std::to_string(round) + "#";
    value.resize(1'500 + static_cast<size_t>((t * 37 + round * 61) % 1'000), 'v');
    return value;
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      NoWait here(*rig.puts);
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          auto* put = new TestPut("k" + std::to_string(k), valueOf(t, round));
          if (t % 2 == 1 && here.Put(put)) continue;
          EXPECT_EQ(rig.Put(put), 0);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  const std::vector<MiniCluster::ObservedCall> calls = rig.cluster().Calls(PutProc);
  EXPECT_GT(calls.size(), 20u) << "too few buffers";
  // Each writer's last round of each key seen so far, in the order the node took the rows.
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, int> lastWriter;
  for (const MiniCluster::ObservedCall& call : calls) {
    const PutRequest request = call.As<PutRequest>();
    size_t offset = 0;
    for (const CompressedRow& row : request.compressedrows()) {
      const std::string payload = call.data.substr(offset, row.payloadlength());
      offset += row.payloadlength();
      const std::string key = payload.substr(0, row.compressedkeylength());
      int t = -1, round = -1;
      const size_t at = payload.find("#w", key.size());
      ASSERT_NE(at, std::string::npos) << key;
      ASSERT_EQ(std::sscanf(payload.c_str() + at, "#w%d.%d#", &t, &round), 2) << key;
      ASSERT_TRUE(t >= 0 && t < kThreads) << key;
      std::vector<int>& rounds = seen.try_emplace(key, kThreads, -1).first->second;
      EXPECT_EQ(round, rounds[static_cast<size_t>(t)] + 1) << key << " of writer " << t;
      rounds[static_cast<size_t>(t)] = round;
      lastWriter[key] = t;
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kKeys));
  for (const auto& [key, rounds] : seen) {
    EXPECT_EQ(rounds, std::vector<int>(kThreads, kRounds - 1)) << key;
    EXPECT_EQ(rig.Stored(key), valueOf(lastWriter[key], kRounds - 1)) << key;
  }
}

// Writers on threads of their own put small rows of a few shared keys into buffers so small that
// each fills within a few dozen rows, while another thread takes the open buffers as well: the
// rows go in without the buffer's lock, racing every take. Each row is sent once and completed
// once, and one writer's rows of a key reach the node in the order it put them.
TEST(PutRowWithoutWaiting, RowsRacingTakesOfTheirBufferArriveOnceAndInEachWritersOrder) {
  PutRig rig;
  const TargetSize target(2'048);
  constexpr int kThreads = 4, kKeys = 3, kRows = 3'000;
  Completions done;
  std::atomic<int> writing = kThreads, taken = 0, refused = 0;
  std::thread taker([&] {
    while (writing > 0) EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  });
  // A writer that now and then loses its processor as its row is being taken, which a take that
  // does not wait for it would miss.
  struct Dawdling : NoWait {
    using NoWait::NoWait;
    bool Put(TestPut* put) { return puts.PutRowWithoutWaiting(put, put->size(), &Dawdle, this); }
    static void Dawdle(void* self) {
      if (++static_cast<Dawdling*>(self)->taken % 8 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Dawdling here(*rig.puts);
      for (int i = 0; i < kRows; ++i) {
        auto* put = new TestPut("k" + std::to_string(i % kKeys),
                                "#w" + std::to_string(t) + "." + std::to_string(i) + "#",
                                TYPE_PUT_ROW_BUFFERED, &done);
        if (!here.Put(put)) {
          ++refused;
          EXPECT_EQ(rig.Put(put), 0);
        }
      }
      taken += here.taken;
      --writing;
    });
  }
  for (std::thread& writer : writers) writer.join();
  taker.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(done.calls, kThreads * kRows);
  EXPECT_EQ(taken + refused, kThreads * kRows);
  EXPECT_LT(refused, kThreads * kRows / 10) << "the rows went the lock's way";
  // Each writer's last row of each key seen so far, in the order the node took them.
  std::map<std::string, std::vector<int>> last;
  int sent = 0;
  for (const MiniCluster::ObservedCall& call : rig.cluster().Calls(PutProc)) {
    const PutRequest request = call.As<PutRequest>();
    size_t offset = 0;
    for (const CompressedRow& row : request.compressedrows()) {
      const std::string payload = call.data.substr(offset, row.payloadlength());
      offset += row.payloadlength();
      const std::string key = payload.substr(0, row.compressedkeylength());
      int t = -1, i = -1;
      const size_t at = payload.find("#w", key.size());
      ASSERT_NE(at, std::string::npos) << key;
      ASSERT_EQ(std::sscanf(payload.c_str() + at, "#w%d.%d#", &t, &i), 2) << key;
      ASSERT_TRUE(t >= 0 && t < kThreads) << key;
      const int k = std::stoi(key.substr(1));
      std::vector<int>& rows = last.try_emplace(key, kThreads, k - kKeys).first->second;
      EXPECT_EQ(i, rows[static_cast<size_t>(t)] + kKeys) << key << " of writer " << t;
      rows[static_cast<size_t>(t)] = i;
      ++sent;
    }
  }
  EXPECT_EQ(sent, kThreads * kRows);
  EXPECT_GT(rig.cluster().Calls(PutProc).size(), 100u) << "too few takes";
}

// Past the rows that an open buffer takes without its lock between two holders of it, a row goes
// the lock's way, behind those: one writer's rows of a key, many more than that, reach the node in
// one request and in the order it put them.
TEST(PutRowWithoutWaiting, RowsPastTheLocklessOnesOfABufferKeepTheirWritersOrder) {
  PutRig rig;
  constexpr int kRows = 300;
  NoWait here(*rig.puts);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(here.Put(new TestPut("k", "#" + std::to_string(i) + "#"))) << i;
  }
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  const std::vector<MiniCluster::ObservedCall> calls = rig.cluster().Calls(PutProc);
  ASSERT_EQ(calls.size(), 1u);
  const PutRequest request = calls[0].As<PutRequest>();
  std::vector<int> order;
  size_t offset = 0;
  for (const CompressedRow& row : request.compressedrows()) {
    const std::string payload = calls[0].data.substr(offset, row.payloadlength());
    offset += row.payloadlength();
    const size_t at = payload.find('#', row.compressedkeylength());
    ASSERT_NE(at, std::string::npos);
    order.push_back(std::atoi(payload.c_str() + at + 1));
  }
  std::vector<int> put(kRows);
  for (int i = 0; i < kRows; ++i) put[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, put);
}

// A row that stalls on its way into an open buffer, as a writer that loses its processor there
// does, holds up a flush of the buffer until it is in; the flushing thread sleeps meanwhile rather
// than spend its processor watching for it. Both rows are sent.
constexpr std::chrono::milliseconds kStall(300);
TEST(PutRowWithoutWaiting, AFlushThatWaitsForAStalledRowSleepsMeanwhile) {
  PutRig rig;
  NoWait first(*rig.puts);
  ASSERT_TRUE(first.Put(new TestPut("k0", "v0")));
  struct Stalling {
    std::promise<void> in;
    static void Taking(void* self) {
      static_cast<Stalling*>(self)->in.set_value();
      std::this_thread::sleep_for(kStall);
    }
  } stalling;
  std::future<void> in = stalling.in.get_future();
  std::thread writer([&] {
    auto* put = new TestPut("k1", "v1");
    EXPECT_TRUE(rig.puts->PutRowWithoutWaiting(put, put->size(), &Stalling::Taking, &stalling));
  });
  in.wait();
  const auto cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto before = cpu();
  EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  const auto spent = cpu() - before;
  writer.join();
  EXPECT_LT(spent, kStall / 10) << "processor time of the flush";
  EXPECT_EQ(rig.Stored("k0"), "v0");
  EXPECT_EQ(rig.Stored("k1"), "v1");
}

// Buffers of one range and user: one that holds a key of an earlier buffer still being sent waits
// for its answer; one that shares no key with it goes at once.
TEST(BufferedPuts, ABufferWaitsForAnEarlierOneOfItsRangeOnlyWhenTheyShareAKey) {
  PutRig rig;
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  Batch first(*rig.puts);
  for (const char* key : {"a", "m", "x"}) ASSERT_EQ(first.Put(new TestPut(key, "1")), 0);
  ASSERT_EQ(first.Flush(/*block=*/false), 0);
  held.WaitFor(1);

  Batch sharing(*rig.puts);
  for (const char* key : {"b", "m"}) ASSERT_EQ(sharing.Put(new TestPut(key, "2")), 0);
  ASSERT_EQ(sharing.Flush(/*block=*/false), 0);
  while (rig.puts->numOrderWaiters() == 0 && rig.SentKeys().size() < 2) {
    std::this_thread::yield();
  }
  ASSERT_EQ(rig.puts->numOrderWaiters(), 1) << "sent while the earlier flush of m is unanswered";
  // Keys between and around the first's, none of them its own.
  Batch apart(*rig.puts);
  for (const char* key : {"0", "c", "n", "z"}) ASSERT_EQ(apart.Put(new TestPut(key, "3")), 0);
  EXPECT_EQ(apart.Flush(), 0);
  EXPECT_EQ(rig.SentKeys().size(), 2u);

  held.Open();
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(rig.Stored("m"), "2");
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{
                                {"a", "m", "x"}, {"0", "c", "n", "z"}, {"b", "m"}}));
}

TEST(FlushRange, WaitsForTheBuffersOfItsRangeOnly) {
  PutRig rig({"m"});
  ASSERT_EQ(rig.Put(new TestPut("a", "1")), 0);
  ASSERT_EQ(rig.Put(new TestPut("x", "2")), 0);
  EXPECT_EQ(rig.puts->FlushRange("b"), 0);
  EXPECT_EQ(rig.Stored("a"), "1");
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(rig.puts->numOpenBuffers(), 1);
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
}

TEST(PeriodicFlusher, TakesBuffersOnceTheyAreThreeSecondsOld) {
  PutRig rig({"m"});
  ASSERT_EQ(rig.Put(new TestPut("a", "1")), 0);
  const uint64_t now = MonotonicMicros() / 1'000'000;
  EXPECT_EQ(rig.clientPuts->FlushOldBuffers(now + 2, 3), 0);
  EXPECT_EQ(rig.clientPuts->numOpenBuffers(), 1);
  ASSERT_EQ(rig.Put(new TestPut("x", "2")), 0);
  EXPECT_EQ(rig.clientPuts->FlushOldBuffers(now + 4, 3), 2);
  EXPECT_EQ(rig.clientPuts->numOpenBuffers(), 0);
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
  EXPECT_EQ(rig.Stored("x"), "2");
}

TEST(PeriodicFlusher, AClosingClientSendsWhatIsStillBufferedWithoutWaitingForItToAge) {
  PutRig rig({"m"});
  ASSERT_EQ(rig.Put(new TestPut("a", "1")), 0);
  ASSERT_EQ(rig.Put(new TestPut("x", "2")), 0);
  rig.rig.core->threads().StopAll();  // The flusher sleeps for an hour here.
  rig.clientPuts.reset();
  EXPECT_EQ(rig.Stored("a"), "1");
  EXPECT_EQ(rig.Stored("x"), "2");
}

TEST(BufferedPuts, RowMutationsGoIntoOneBufferWholeOrNotAtAll) {
  PutRig rig;
  Batch batch(*rig.puts);
  std::deque<ApiCommonPut*> mutations;
  std::deque<int> sizes;
  for (const char* value : {"1", "2", "3"}) {
    auto* put = new TestPut("row", value);
    mutations.push_back(put);
    sizes.push_back(static_cast<int>(put->size()));
  }
  const int total = sizes[0] + sizes[1] + sizes[2];
  ASSERT_EQ(rig.puts->PutRowMut("row", mutations, sizes, &batch.waiter, &batch.pbufs, total), 0);
  EXPECT_EQ(batch.pbufs.size(), 1u);
  ASSERT_EQ(batch.Flush(), 0);
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"row", "row", "row"}}));
  EXPECT_EQ(rig.Stored("row"), "3");
}

TEST(BufferedPuts, RefusesARowPastTheLargestSizeWithoutBufferingIt) {
  PutRig rig;
  TestPut row("a", "v");
  EXPECT_EQ(rig.puts->PutRow(&row, 2'147'483'647, false, nullptr, nullptr, true), E2BIG);
  EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
}

// A lone row sent on the caller's thread in a buffer of its own: it is stored or refused, its
// callback has run by the time the call returns, and nothing of it stays open or in flight.
TEST(SendRowHere, ALoneRowIsSentAndCompletedBeforeTheCallReturns) {
  PutRig rig({"m"});
  const struct {
    const char* key;
    int refusal;  // Of the put request by the stand-in; 0 for none.
  } kCases[] = {{"a", 0}, {"z", ENOSPC}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    rig.cluster().ClearCalls();
    if (c.refusal != 0) rig.cluster().On(PutProc).Fail(c.refusal);
    Completions done;
    auto* row = new TestPut(c.key, "v", TYPE_PUT_ROW_ASYNC, &done);
    bool sent = false;
    EXPECT_EQ(rig.puts->SendRowHere(row, row->size(), &sent), 0);
    EXPECT_TRUE(sent);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(std::abs(done.lastStatus), c.refusal);
    EXPECT_EQ(rig.cluster().Count(PutProc), 1u);
    EXPECT_EQ(rig.puts->numPutBuffers(), 0);
    EXPECT_EQ(rig.puts->numOpenBuffers(), 0);
    EXPECT_EQ(rig.puts->flushedPutBytes(), 0u);
    EXPECT_EQ(rig.Stored(c.key), c.refusal == 0 ? "v" : "(none)");
    const std::vector<PutRequest> requests = rig.cluster().Requests<PutRequest>(PutProc);
    ASSERT_EQ(requests.size(), 1u);
    CredentialsMsg user;
    ASSERT_EQ(rig.rig.core->AddCredentials(&user), 0);
    EXPECT_EQ(requests[0].creds().SerializeAsString(), user.SerializeAsString());
    // They went with the request and did not stay in the one that this thread keeps.
    EXPECT_FALSE(ScratchPutRequest().get().has_creds());
    rig.cluster().ClearRules();
  }
  // Not a failure on record: the caller heard of it.
  EXPECT_EQ(rig.puts->periodicFlushError(), 0);
}

// Lone rows sent one after another on one thread, whose buffers it makes anew from the storage of
// the last: each request carries only its own user's credentials and goes to its own row's
// tablet, also after a refusal, and each outcome reaches only its own row.
TEST(SendRowHere, EachLoneRowOfAThreadCarriesOnlyItsOwnUserAndTablet) {
  PutRig rig({"m"});
  const struct {
    const char* key;
    CapturedUser user;  // None: the client's own.
    int refusal;
  } kCases[] = {
      {"a", UserInfo{.uid = 501, .egid = 51, .gids = {51, 52, 53}, .impersonationMsg = "msg"}, 0},
      {"z", UserInfo{.uid = 502, .egid = 54, .gids = {54}}, ENOSPC},
      {"b", CapturedUser(), 0},
      {"y", UserInfo{.uid = 503, .egid = 55, .gids = {55, 56}}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const ScopedUser as(c.user);
    rig.cluster().ClearCalls();
    if (c.refusal != 0) rig.cluster().On(PutProc).Fail(c.refusal);
    Completions done;
    auto* row = new TestPut(c.key, std::string("v-") + c.key, TYPE_PUT_ROW_ASYNC, &done);
    bool sent = false;
    EXPECT_EQ(rig.puts->SendRowHere(row, row->size(), &sent), 0);
    EXPECT_TRUE(sent);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(std::abs(done.lastStatus), c.refusal);
    EXPECT_EQ(rig.Stored(c.key), c.refusal == 0 ? std::string("v-") + c.key : "(none)");
    const std::vector<PutRequest> requests = rig.cluster().Requests<PutRequest>(PutProc);
    ASSERT_EQ(requests.size(), 1u);
    CredentialsMsg user;
    ASSERT_EQ(rig.rig.core->AddCredentials(&user), 0);
    if (c.user) {
      EXPECT_EQ(user.uid(), c.user->uid);
    }
    EXPECT_EQ(requests[0].creds().SerializeAsString(), user.SerializeAsString());
    rig.cluster().ClearRules();
  }
  EXPECT_EQ(rig.puts->numPutBuffers(), 0);
  EXPECT_EQ(rig.puts->flushedPutBytes(), 0u);
}

// A row whose user has an open buffer of its range must go behind the rows there: it is left to
// the buffers, untouched.
TEST(SendRowHere, LeavesARowToTheBuffersWhenAnOpenBufferOfItsRangeHoldsRowsOfTheUser) {
  PutRig rig;
  ASSERT_EQ(rig.Put(new TestPut("b1", "old")), 0);
  TestPut row("b2", "new");
  bool sent = true;
  EXPECT_EQ(rig.puts->SendRowHere(&row, row.size(), &sent), 0);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  EXPECT_EQ(rig.puts->numOpenBuffers(), 1);
  EXPECT_EQ(rig.puts->FlushPutBuffers(true), 0);
}

// PutRow's refusals, the row left to its caller: one past the largest size, and the first row after
// a background failure, which clears the record.
TEST(SendRowHere, RefusesWhatPutRowRefuses) {
  PutRig rig;
  const struct {
    const char* name;
    uint64_t size;  // 0: the row's own.
    int recorded;   // A background failure on record.
    int err;
  } kCases[] = {{"too large", 2'147'483'647, 0, E2BIG}, {"after a failure", 0, EACCES, EIO}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.recorded != 0) rig.puts->set_periodic_flush_failed(c.recorded);
    Completions done;
    TestPut row("a", "v", TYPE_PUT_ROW_ASYNC, &done);
    bool sent = false;
    EXPECT_EQ(rig.puts->SendRowHere(&row, c.size != 0 ? c.size : row.size(), &sent), c.err);
    EXPECT_TRUE(sent);
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
    EXPECT_EQ(rig.puts->numPutBuffers(), 0);
    EXPECT_EQ(rig.puts->periodicFlushError(), 0);
  }
}

// A table found gone from its path refuses, untouched, every row placed under a fence, whichever
// way it is placed: no buffer of the table would count it for the stale answers under way. A row
// without a fence is still taken, and once an open of the path begun after the path was forgotten
// names the same table, fenced rows are taken again; an open begun before, which may have found
// the table through the old lookup, leaves it gone.
TEST(TableReplaced, RefusesAFencedRowOnEveryPathUntilThePathNamesTheTableAgain) {
  PutRig rig;
  NoWait here(*rig.puts);
  const struct {
    const char* name;
    std::function<bool(TestPut*)> place;  // Whether the row was taken.
  } kPaths[] = {
      // First: a row refused below may leave its new buffer open, which a lone row would join.
      {"SendRowHere",
       [&](TestPut* row) {
         bool sent = false;
         const int err = rig.puts->SendRowHere(row, row->size(), &sent);
         EXPECT_TRUE(sent);
         return err == 0;
       }},
      {"PutRow", [&](TestPut* row) { return rig.Put(row) == 0; }},
      {"PutRowWithoutWaiting", [&](TestPut* row) { return here.Put(row); }},
  };
  const uint64_t beforeFound = TablePuts::StampOpen();
  rig.puts->TableReplaced();
  const uint64_t beforeForgotten = TablePuts::StampOpen();
  rig.puts->PathForgotten();
  // Begun before the path was forgotten, and ended after.
  rig.puts->OpenedAgain(beforeFound);
  rig.puts->OpenedAgain(beforeForgotten);
  // Begun after, ended while the table is found gone again and its path not yet forgotten.
  const uint64_t afterForgotten = TablePuts::StampOpen();
  rig.puts->TableReplaced();
  rig.puts->OpenedAgain(afterForgotten);
  rig.puts->PathForgotten();
  rig.puts->OpenedAgain(afterForgotten);
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    uint64_t ended = 0;
    ASSERT_TRUE(rig.clientPuts->NoStaleAnswerUnderWay(&ended));
    Completions done;
    TestPut refused("k", "v0", TYPE_PUT_ROW_ASYNC, &done);
    {
      const StaleAnswerFence fence(*rig.clientPuts, ended);
      EXPECT_FALSE(path.place(&refused));
      EXPECT_TRUE(fence.refused());
      EXPECT_TRUE(fence.tableGone());
    }
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(rig.puts->numPutBuffers(), 0);
  }
  EXPECT_EQ(rig.cluster().Count(PutProc), 0u);
  EXPECT_EQ(rig.Put(new TestPut("k", "v1")), 0);  // Without a fence.
  ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
  EXPECT_EQ(rig.Stored("k"), "v1");

  rig.puts->OpenedAgain(TablePuts::StampOpen());
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    uint64_t ended = 0;
    ASSERT_TRUE(rig.clientPuts->NoStaleAnswerUnderWay(&ended));
    const std::string value = std::string("v2-") + path.name;
    {
      const StaleAnswerFence fence(*rig.clientPuts, ended);
      EXPECT_TRUE(path.place(new TestPut("k", value)));
      EXPECT_FALSE(fence.refused());
    }
    ASSERT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/true), 0);
    EXPECT_EQ(rig.Stored("k"), value);
  }
}

// The tablets changed while an older buffer of b1 is still being sent: the lone row of the same
// key, of the widened range, is sent only once the older one is stored.
TEST(SendRowHere, WaitsForAnEarlierFlushOfAnOverlappingRange) {
  PutRig rig({"b", "c"});
  Batch older(*rig.puts);
  ASSERT_EQ(older.Put(new TestPut("b1", "old")), 0);
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  ASSERT_EQ(older.Flush(/*block=*/false), 0);
  held.WaitFor(1);
  rig.cluster().Merge(rig.tablets[1].fid());
  rig.state->ClearTabletCache();
  Completions done;
  std::thread sender([&] {
    auto* row = new TestPut("b1", "new", TYPE_PUT_ROW_ASYNC, &done);
    bool sent = false;
    EXPECT_EQ(rig.puts->SendRowHere(row, row->size(), &sent), 0);
    EXPECT_TRUE(sent);
  });
  while (rig.puts->numOrderWaiters() == 0 && done.calls == 0) std::this_thread::yield();
  EXPECT_EQ(done.calls, 0);
  held.Open();
  sender.join();
  EXPECT_EQ(done.lastStatus, 0);
  EXPECT_EQ(rig.Stored("b1"), "new");
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"b1"}, {"b1"}}));
  // The older buffer's flusher may still be marking it clean, and tells `older`'s waiter, which
  // goes with the test.
  EXPECT_EQ(rig.puts->FlushPutBuffers(/*takeRecord=*/false), 0);
}

// And the other way: a lone row still being sent holds back a later flush of an overlapping range
// of other bounds, whose newer row of the key is stored after it.
TEST(SendRowHere, HoldsBackALaterFlushOfAnOverlappingRange) {
  PutRig rig({"b", "c"});
  MiniCluster::Gate held = rig.cluster().On(PutProc).Once().Hold();
  Completions done;
  std::thread sender([&] {
    auto* row = new TestPut("b1", "old", TYPE_PUT_ROW_ASYNC, &done);
    bool sent = false;
    EXPECT_EQ(rig.puts->SendRowHere(row, row->size(), &sent), 0);
  });
  held.WaitFor(1);
  EXPECT_EQ(rig.puts->numPutBuffers(), 1);
  rig.cluster().Merge(rig.tablets[1].fid());
  rig.state->ClearTabletCache();
  Batch newer(*rig.puts);
  ASSERT_EQ(newer.Put(new TestPut("b1", "new")), 0);
  std::atomic<bool> flushed = false;
  std::thread flusher([&] {
    EXPECT_EQ(newer.Flush(), 0);
    flushed = true;
  });
  while (rig.puts->numOrderWaiters() == 0 && !flushed) std::this_thread::yield();
  held.Open();
  sender.join();
  flusher.join();
  EXPECT_EQ(done.lastStatus, 0);
  EXPECT_EQ(rig.Stored("b1"), "new");
  EXPECT_EQ(rig.SentKeys(), (std::vector<std::vector<std::string>>{{"b1"}, {"b1"}}));
}

// A lone row meets the writers' limit on bytes in flight, as a row that makes a buffer does.
TEST(SendRowHere, WaitsWhileTooMuchIsInFlight) {
  PutRig rig;
  const MemoryThreshold threshold(100'000);
  MiniCluster::Gate replies = rig.cluster().On(PutProc).HoldReply();
  const std::string value(140'000, 'v');
  std::atomic<int> done = 0;
  const auto send = [&](const char* key) {
    return std::thread([&, key] {
      auto* row = new TestPut(key, value);
      bool sent = false;
      EXPECT_EQ(rig.puts->SendRowHere(row, row->size(), &sent), 0);
      ++done;
    });
  };
  std::thread first = send("k0");
  replies.WaitFor(1);
  std::thread second = send("k1");
  while (rig.puts->numMemFullWaiters() == 0 && rig.cluster().Count(PutProc) < 2) {
    std::this_thread::yield();
  }
  EXPECT_EQ(rig.cluster().Count(PutProc), 1u);
  replies.Open();
  first.join();
  second.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(rig.Stored("k0"), value);
  EXPECT_EQ(rig.Stored("k1"), value);
}

}  // namespace
}  // namespace vekt::fs
