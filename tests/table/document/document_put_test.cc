// The outcomes of document puts and deletes: one per position, delivered in batches of more than
// 20, whether a record failed before it went, was refused by the put buffers, or completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/table_admin_ops.h"
#include "tests/support/manual_clock.h"
#include "tests/table/document/document_rig.h"

namespace vekt::fs {
namespace {

// Sends numbered runs of small documents through the client's put buffers, then compares the
// outcomes recorded by the callback with the rows the mini cluster holds. A Batch owns the arena,
// keys, records and outcomes of one put, and record i is also position i. The usual order is Put,
// apiCommonFlushPuts, WaitFor, then ByPosition, which reads the outcomes without their lock and so
// must come after delivery. The callback keeps a pointer into the Batch, so a Batch has to outlive
// its last outcome. Failures are staged with null documents, rules on the cluster or null
// arguments.
struct Batch {
  Batch(int n, const std::string& prefix = "r") {
    // Each record below is handed a pointer into its key's string. Without the reserve, growing
    // the vector would move short strings, and their bytes with them.
    keys.reserve(n);
    for (int i = 0; i < n; ++i) {
      char key[16];
      // Zero padding makes key order follow position, so r007 sorts before r010 and a split key
      // cuts the batch at a known index.
      snprintf(key, sizeof key, "%s%03d", prefix.c_str(), i);
      keys.emplace_back(key);
      auto* record = NewInArena<JsonRecord>(&arena, keys.back().data(), keys.back().size(), &arena,
                                            true, false, false);
      Json doc{.kind = Json::kMap};
      // In the rig's layout "x" falls to the default family and "c" to family 4, so a record spans
      // two families and must still give one outcome.
      doc.members.emplace_back("x", Json{.kind = Json::kInt, .number = i});
      doc.members.emplace_back("c", Json{.kind = Json::kString, .text = "c" + std::to_string(i)});
      record->setDocument(MakeDocument(&arena, doc));
      records.push_back(record);
    }
  }
  ~Batch() { apiCommonFreeArenas(arena.getNext()); }

  int Put(DocumentRig& rig) {
    return jsonPut(rig.table(), rig.buffers, &arena, records.data(),
                   static_cast<uint32_t>(records.size()), &Outcomes::Deliver, &outcomes, false, {});
  }
  // Position i's outcome, each position seen once.
  std::vector<int> ByPosition() {
    // -1 marks a position not heard of yet. One that never arrives keeps it and fails the caller's
    // comparison, and at() throws for a position out of range.
    std::vector<int> by(records.size(), -1);
    for (const auto& [position, err] : outcomes.got) {
      EXPECT_EQ(by.at(position), -1) << "position " << position << " twice";
      by[position] = err;
    }
    return by;
  }

  Arena arena;
  std::vector<std::string> keys;
  std::vector<JsonRecord*> records;
  Outcomes outcomes;
};

TEST(DocumentPut, OutcomesGoOutWhenMoreThanTwentyWaitAndAtTheLast) {
  DocumentRig rig;
  Batch batch(45);
  ASSERT_EQ(batch.Put(rig), 0);
  EXPECT_TRUE(batch.outcomes.got.empty());  // Buffered: nothing has completed yet.
  ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
  batch.outcomes.WaitFor(45);
  // The 21st waiting outcome sends a batch, so 45 splits into 21, 21 and the 3 that go with the
  // last.
  EXPECT_EQ(batch.outcomes.batches, (std::vector<int>{21, 21, 3}));
  EXPECT_EQ(batch.ByPosition(), std::vector<int>(45, 0));
  EXPECT_TRUE(rig.ops.cluster.Row(rig.ops.tableFid(), "r044").has_value());
}

// Records that do not encode are reported with the rest, or at once when nothing went.
TEST(DocumentPut, RecordsThatDoNotEncodeAreDeliveredAll) {
  DocumentRig rig;
  {
    Batch batch(3);
    batch.records[1]->setDocument(nullptr);
    ASSERT_EQ(batch.Put(rig), 0);
    ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
    batch.outcomes.WaitFor(3);
    // Record 1 fails during the put, yet its outcome waits for the two that were sent and keeps
    // its index in the caller's array.
    EXPECT_EQ(batch.outcomes.batches, std::vector<int>{3});
    EXPECT_EQ(batch.ByPosition(), (std::vector<int>{0, EINVAL, 0}));
  }
  {
    Batch batch(25);
    for (JsonRecord* record : batch.records) record->setDocument(nullptr);
    ASSERT_EQ(batch.Put(rig), 0);
    // Before the call returned, on this thread.
    EXPECT_EQ(batch.outcomes.batches, std::vector<int>{25});
    // Failures to encode do not change the return value of the put. All 25 also come in one batch:
    // the threshold of 20 does not split them.
    EXPECT_EQ(batch.ByPosition(), std::vector<int>(25, EINVAL));
  }
}

// A table that is not a document table has no family paths: nothing encodes.
TEST(DocumentPut, NothingEncodesForATableOfCells) {
  OpsRig plain;
  ClientPutBuffers& buffers = plain.client->putBuffers();
  Batch batch(2);
  EXPECT_EQ(jsonPut(plain.table, buffers, &batch.arena, batch.records.data(), 2, &Outcomes::Deliver,
                    &batch.outcomes, false, {}),
            0);
  // No flush or wait is needed, since nothing was sent and both outcomes came before the call
  // returned.
  EXPECT_EQ(batch.ByPosition(), std::vector<int>(2, ENOENT));
}

// The buffers refuse record 7 and everything after it: those positions carry the refusal, the
// seven before complete, and every position is delivered once.
TEST(DocumentPut, ARefusalPartWayReportsEveryPosition) {
  ManualClock clock;
  clock.SkipSleeps();
  DocumentRig rig(DocumentRig::Layout({"r007"}));
  {
    // The first tablet is known; the second cannot be found.
    Batch first(1, "q");
    // The key q000 sorts below the split at r007, so this put makes the client look up the first
    // tablet while lookups still work.
    ASSERT_EQ(first.Put(rig), 0);
    ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
    first.outcomes.WaitFor(1);
  }
  // Set only after the first tablet is known: r000 to r006 need no lookup, and r007 is the first
  // key that does.
  rig.ops.cluster.On(TabletLookupProc).Fail(EACCES);
  Batch batch(45);
  const int err = batch.Put(rig);
  ASSERT_NE(err, 0);
  rig.ops.cluster.ClearRules();
  ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
  batch.outcomes.WaitFor(45);
  std::vector<int> expected(45, err);
  // Positions 0 to 6 succeed, and the other 38 carry the very error that the put returned.
  std::fill(expected.begin(), expected.begin() + 7, 0);
  EXPECT_EQ(batch.ByPosition(), expected);
  int delivered = 0;
  // Only the total is checked, leaving open how refusals and completions are grouped.
  for (const int n : batch.outcomes.batches) delivered += n;
  EXPECT_EQ(delivered, 45);
}

TEST(DocumentDelete, TheBlockingFormReportsTheBatchResultForEveryKey) {
  DocumentRig rig;
  Batch batch(4);
  ASSERT_EQ(batch.Put(rig), 0);
  ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
  batch.outcomes.WaitFor(4);

  // These refer to the strings in batch.keys, which must stay unchanged while they are used.
  std::vector<StringRef> keys(batch.keys.begin(), batch.keys.end());
  int* errors = nullptr;
  ASSERT_EQ(jsonDelete(rig.table(), rig.buffers, &batch.arena, keys.data(), 2, &errors), 0);
  EXPECT_EQ(std::vector<int>(errors, errors + 2), std::vector<int>(2, 0));
  EXPECT_FALSE(rig.ops.cluster.Row(rig.ops.tableFid(), "r000").has_value());
  // Only two of the four keys were passed, so r002 must survive for the failing delete below.
  EXPECT_TRUE(rig.ops.cluster.Row(rig.ops.tableFid(), "r002").has_value());

  // Set after the puts were flushed, so that the one failure hits the delete of r002 and r003 and
  // not the setup.
  rig.ops.cluster.On(PutProc).Once().Fail(EIO);
  errors = nullptr;
  const int err = jsonDelete(rig.table(), rig.buffers, &batch.arena, keys.data() + 2, 2, &errors);
  EXPECT_NE(err, 0);
  EXPECT_EQ(std::vector<int>(errors, errors + 2), std::vector<int>(2, err));

  // Calls with a null argument are refused with EINVAL and leave the caller's error pointer as it
  // was.
  int* untouched = nullptr;
  EXPECT_EQ(jsonDelete(rig.table(), rig.buffers, &batch.arena, nullptr, 2, &untouched), EINVAL);
  EXPECT_EQ(jsonDelete(rig.table(), rig.buffers, &batch.arena, keys.data(), 2, nullptr), EINVAL);
  EXPECT_EQ(untouched, nullptr);
}

TEST(DocumentDelete, TheAsynchronousFormReportsEachKeyOnce) {
  DocumentRig rig;
  Batch batch(5);
  ASSERT_EQ(batch.Put(rig), 0);
  ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
  batch.outcomes.WaitFor(5);

  std::vector<StringRef> keys(batch.keys.begin(), batch.keys.end());
  Outcomes deleted;
  ASSERT_EQ(jsonDelete(rig.table(), rig.buffers, &batch.arena, keys.data(), 5, &Outcomes::Deliver,
                       &deleted),
            0);
  // A return of 0 from the asynchronous form does not mean the rows are gone. The flush pushes out
  // what is buffered before the wait.
  ASSERT_EQ(apiCommonFlushPuts(rig.table()), 0);
  deleted.WaitFor(5);
  // Outcomes may arrive in any order. Sorted by position, the full comparison catches missing and
  // repeated keys alike.
  std::sort(deleted.got.begin(), deleted.got.end());
  EXPECT_EQ(deleted.got,
            (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  for (const std::string& key : batch.keys) {
    EXPECT_FALSE(rig.ops.cluster.Row(rig.ops.tableFid(), key).has_value()) << key;
  }
  Outcomes none;
  EXPECT_EQ(
      jsonDelete(rig.table(), rig.buffers, &batch.arena, nullptr, 5, &Outcomes::Deliver, &none),
      EINVAL);
  // A refused call reports through its return value alone, and the callback gets nothing for any
  // of the 5 keys.
  EXPECT_TRUE(none.got.empty());
}

}  // namespace
}  // namespace vekt::fs
