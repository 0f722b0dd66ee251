// The C put as the operation layer and the put buffers drive it: its completion chain, its
// recorded outcome, a ready row, and how ParseRow writes it into a put request.
#include "table/request/put.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/recycled_blocks.h"
#include "dispatch/thread_pool.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put_row.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

const uint8_t* PutBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Each completion destroys its own put, as the table API runtime's does; the chain reads ahead
// for the state its callbacks write, where a put names one, and never a put already completed.
TEST(Put, OneCallBackCompletesTheChainInOrder) {
  struct Done {
    std::vector<std::pair<int, int>> calls;  // (put, status)
  };
  struct Slot {
    Done* done;
    int index;
    VektCPut* put;
    int state;  // What the callback writes.
  };
  for (const int length : {1, 2, 3, 6}) {
    SCOPED_TRACE(length);
    Done done;
    std::vector<Slot> slots(static_cast<size_t>(length));
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < length; ++i) {
      slots[i] = {&done, i, new VektCPut(PutBytes("k"), 1, TYPE_PUT_ROW_BUFFERED), 0};
      slots[i].put->setCallBackParam(&slots[i]);
      if (i % 3 != 1) slots[i].put->setCallBackState(&slots[i].state);
      slots[i].put->setCallBackMethod([](int status, void* arg) {
        auto* slot = static_cast<Slot*>(arg);
        slot->done->calls.emplace_back(slot->index, status);
        ++slot->state;
        delete slot->put;
      });
      if (i > 0) slots[i - 1].put->setNext(slots[i].put);
      expected.emplace_back(i, 5);
    }
    ApiCommonPut& head = *slots[0].put;
    head.callBack(5);
    EXPECT_EQ(done.calls, expected);
    for (const Slot& slot : slots) EXPECT_EQ(slot.state, 1);
  }
}

// A stored row whose callback may run on the pool is called back there: the chain's such rows in
// one piece of work, in their order, each able to destroy its put, and never on the flusher; the
// others on the flusher, as they come. A failure is called back on the flusher, every row.
TEST(Put, StoredRowsThatAskForThePoolAreCalledBackThereInTheirOrder) {
  ASSERT_EQ(VektThreadPool::Init(), 0);
  // What the worker fetches ahead.
  struct Owner final : ClientAsyncHandle {
    void doWork() override {}
  };
  struct Call {
    int index;
    int status;
    bool onPool;  // On a pool worker.
    std::thread::id thread;
  };
  struct Calls {
    std::mutex lock;
    std::condition_variable added;
    std::vector<Call> made;
  };
  struct Slot {
    Calls* calls;
    int index;
    VektCPut* put;
  };
  constexpr int kRows = 6;
  const auto asksForPool = [](int i) { return i % 3 != 1; };  // 0, 2, 3, 5
  for (const int status : {0, 5}) {
    SCOPED_TRACE(status);
    Calls calls;
    std::vector<Owner> owners(kRows);
    std::vector<Slot> slots(kRows);
    for (int i = 0; i < kRows; ++i) {
      slots[i] = {&calls, i, new VektCPut(PutBytes("k"), 1, TYPE_PUT_ROW_BUFFERED)};
      slots[i].put->setCallBackParam(&slots[i]);
      if (asksForPool(i)) slots[i].put->setCallBackOnPool(&owners[i]);
      slots[i].put->setCallBackMethod([](int st, void* arg) {
        auto* slot = static_cast<Slot*>(arg);
        delete slot->put;
        const std::lock_guard hold(slot->calls->lock);
        slot->calls->made.push_back(
            {slot->index, st, VektThreadPool::OnWorker(), std::this_thread::get_id()});
        slot->calls->added.notify_all();
      });
      if (i > 0) slots[i - 1].put->setNext(slots[i].put);
    }
    slots[0].put->callBack(status);
    std::unique_lock hold(calls.lock);
    calls.added.wait(hold, [&] { return calls.made.size() == kRows; });
    std::vector<int> here, pool;
    std::set<std::thread::id> poolThreads;
    for (const Call& call : calls.made) {
      EXPECT_EQ(call.status, call.onPool ? VektCPut::kStoredOnPool : status);
      if (call.onPool) {
        pool.push_back(call.index);
        poolThreads.insert(call.thread);
      } else {
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        here.push_back(call.index);
      }
    }
    if (status == 0) {
      EXPECT_EQ(here, (std::vector<int>{1, 4}));
      EXPECT_EQ(pool, (std::vector<int>{0, 2, 3, 5}));
      EXPECT_EQ(poolThreads.size(), 1u);
    } else {
      EXPECT_EQ(here, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
  }
}

// A pool callback that completes a chain itself (a flush made from it, on that worker) calls the
// chain back in place, with the status as it is.
TEST(Put, AChainCompletedOnAPoolWorkerIsCalledBackInPlace) {
  ASSERT_EQ(VektThreadPool::Init(), 0);
  struct Owner final : ClientAsyncHandle {
    void doWork() override {}
  } owner;
  struct Seen {
    std::promise<std::vector<int>> statuses;  // The outer's, then the inner's.
    VektCPut* inner;
    int innerStatus = -1;
  } seen;
  seen.inner = new VektCPut(PutBytes("i"), 1, TYPE_PUT_ROW_BUFFERED);
  seen.inner->setCallBackOnPool(&owner);
  seen.inner->setCallBackParam(&seen);
  seen.inner->setCallBackMethod(
      [](int st, void* arg) { static_cast<Seen*>(arg)->innerStatus = st; });
  auto* outer = new VektCPut(PutBytes("o"), 1, TYPE_PUT_ROW_BUFFERED);
  outer->setCallBackOnPool(&owner);
  outer->setCallBackParam(&seen);
  outer->setCallBackMethod([](int st, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    s->inner->callBack(0);
    delete s->inner;
    s->statuses.set_value({st, s->innerStatus});
  });
  std::future<std::vector<int>> result = seen.statuses.get_future();
  outer->callBack(0);
  EXPECT_EQ(result.get(), (std::vector<int>{VektCPut::kStoredOnPool, 0}));
  delete outer;
}

TEST(Put, RecordsItsOutcomeAndItsSchemaVersion) {
  VektCPut put(PutBytes("row"), 3, TYPE_PUT_ROW_ASYNC);
  ApiCommonPut& layer = put;
  EXPECT_FALSE(layer.getStatus());
  layer.setStatus(5);
  EXPECT_TRUE(layer.getStatus());
  layer.setStatus(0);
  EXPECT_FALSE(layer.getStatus());
  EXPECT_TRUE(layer.isAsyncRequest());
  EXPECT_FALSE(layer.shouldBeFreedDuringFlush());

  layer.setSchemaVn(3);
  VektCResult* result = put.getResult();
  ASSERT_NE(result, nullptr);
  layer.setSchemaVn(4);
  EXPECT_EQ(put.getResult(), result);
  EXPECT_EQ(result->getSchemaVn(), 4u);
  put.resetResult();
  delete result;  // The put never frees the result it made.

  StringRef copy;
  layer.getKey(&copy);
  EXPECT_NE(copy.data(), layer.getKey()->data());
  EXPECT_EQ(copy.view(), "row");
  copy.ReleaseMem();
}

// Whether `object` lies in the block that the next Take of `bytes` on this thread gives. A
// thread's own freed blocks come back first, the last one freed first; blocks that it took and
// another thread freed are not among them.
bool NextTakeHolds(size_t bytes, uintptr_t object) {
  void* const block = RecycledBlocks::Take(bytes);
  const auto begin = reinterpret_cast<uintptr_t>(block);
  RecycledBlocks::Give(block);
  return begin <= object && object < begin + RecycledBlocks::Fit(bytes);
}

// The flush only notes the result it owes; the completion that asks makes it, with the version
// the flush last recorded, so that its block is taken from the completing thread's own lists and
// goes back to them when the callback frees it. A put whose result is dropped unasked makes none.
TEST(Put, AResultOwedByAFlushIsMadeWhenAskedWithTheLastVersion) {
  // What a result made without a block of its own takes: itself, and a header.
  constexpr size_t kResultBytes = sizeof(VektCResult) + alignof(std::max_align_t);
  VektCPut put(PutBytes("row"), 3, TYPE_PUT_ROW_ASYNC);
  ApiCommonPut& layer = put;
  // The flusher stays until the result has been freed: a block it took would go back to it.
  std::promise<void> recorded, freed;
  std::thread flusher([&] {
    layer.setSchemaVn(3);
    layer.setSchemaVn(7);
    recorded.set_value();
    freed.get_future().wait();
  });
  recorded.get_future().wait();
  VektCResult* result = put.getResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->getSchemaVn(), 7u);
  const uint8_t* key = nullptr;
  size_t keyLen = 0;
  result->getKey(&key, &keyLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), keyLen), "row");
  put.resetResult();
  const auto place = reinterpret_cast<uintptr_t>(result);
  delete result;
  EXPECT_TRUE(NextTakeHolds(kResultBytes, place)) << "the result was made on the flusher";
  freed.set_value();
  flusher.join();

  // The block that a result would take next is still this thread's after the drop.
  void* const spare = RecycledBlocks::Take(kResultBytes);
  const auto sparePlace = reinterpret_cast<uintptr_t>(spare) + alignof(std::max_align_t);
  RecycledBlocks::Give(spare);
  layer.setSchemaVn(8);
  put.resetResult();
  EXPECT_EQ(put.getResult(), nullptr);
  EXPECT_TRUE(NextTakeHolds(kResultBytes, sparePlace)) << "a result was made and dropped";
}

TEST(Put, AReadyRowIsSentAsItStandsAndFreedByTheBuffer) {
  CompressedRow crow;
  iovec data = {};
  struct Seen {
    int status = -1;
  } seen;
  VektCPut put(
      7, &crow, &data, 1, false,
      [](void* arg, int status) { static_cast<Seen*>(arg)->status = status; }, &seen);
  put.setType(TYPE_DELETE_ROW_BUFFERED);
  ApiCommonPut& layer = put;
  EXPECT_EQ(layer.getType(), TYPE_PUT_ROW);
  ASSERT_NE(layer.getARow(), nullptr);
  EXPECT_EQ(layer.getARow()->crow, &crow);
  EXPECT_EQ(layer.getARow()->streamId, 7u);
  EXPECT_TRUE(layer.shouldBeFreedDuringFlush());
  layer.gatewayCallback(11);
  EXPECT_EQ(seen.status, 11);
}

void AppendBytes(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

// Whole-row deletes go as a marker with the row's time; every other type as its cells.
TEST(ParseRow, DeletesTheWholeRowOrWritesItsCells) {
  const struct {
    uint8_t type;
    bool isJson;
    bool isDelete;
    bool timed;
  } kCases[] = {
      {TYPE_DELETE_ROW, false, true, true},
      {TYPE_DELETE_ROW_BUFFERED, true, true, false},  // Documents keep their own times.
      {TYPE_PUT_ROW_ASYNC, false, false, false},
      {TYPE_DELETE_COLUMN_ASYNC, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    VektCPut put(PutBytes("row"), 3, static_cast<char>(c.type));
    put.setTimeStamp(77);
    VektCRowConstraint& rc = put.getRowConstraint();
    rc.addColumn("default", 7, PutBytes("q"), 1, true, 1, nullptr, 0);
    VektCKeyValue* kv = rc.findFamily("default", 7)->findQualifier(PutBytes("q"), 1);
    kv->setValue(PutBytes("v"), 1);
    kv->setTimeStamp(9);
    arrangeForEncoding(rc);

    std::string bytes;
    RowColEncoder encoder;
    encoder.Init(AppendBytes, &bytes, 0, false, false, false, nullptr);
    CompressedRow crow;
    size_t counter = 0;
    ASSERT_EQ(ParseRow(&put, &crow, nullptr, &encoder, 0, &counter, c.isJson), 0);
    EXPECT_EQ(crow.isdelete(), c.isDelete);
    EXPECT_EQ(crow.has_timestamp(), c.timed);
    if (c.timed) {
      EXPECT_EQ(crow.timestamp(), 77);
    }
    EXPECT_EQ(bytes.empty(), c.isDelete);
    EXPECT_EQ(crow.families_size(), c.isDelete ? 0 : 1);
  }
}

}  // namespace
}  // namespace vekt::fs
