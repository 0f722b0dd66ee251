// The C put as the operation layer and the put buffers drive it: its completion chain, its
// recorded outcome, a ready row, and how ParseRow writes it into a put request.
#include "table/request/put.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/recycled_blocks.h"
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
