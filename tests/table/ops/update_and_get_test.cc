// Both forms of update-and-get against the mini cluster, which checks each row's length and
// checksum with code of its own.
#include "table/request/update_and_get.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "file/data/page.h"
#include "proto/dbfilters.pb.h"
#include "table/filter/filter_serializer.h"
#include "table/ops/row_ops.h"
#include "table/putbuf/family_delete.h"
#include "tests/support/manual_clock.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

using std::chrono::microseconds;

// The statuses of the reply's only row, as a test has the server answer.
void AnswerRow(MiniCluster& cluster, int condition, int update, bool always = false) {
  auto edit = [condition, update](UpdateAndGetResponse& reply) {
    reply.mutable_rows(0)->set_condition_status(condition);
    reply.mutable_rows(0)->set_update_status(update);
  };
  if (always) {
    cluster.On(JsonUpdateAndGetProc).EditReply<UpdateAndGetResponse>(edit);
  } else {
    cluster.On(JsonUpdateAndGetProc).Once().EditReply<UpdateAndGetResponse>(edit);
  }
}

struct DocumentUpdate {
  int Run(OpsRig& rig, const std::vector<std::string>& records, bool isDelete = false,
          const std::string& condition = "c") {
    std::vector<StringRef> refs(records.begin(), records.end());
    std::vector<int> ids;
    for (size_t i = 0; i < records.size(); ++i) ids.push_back(static_cast<int>(i) + 1);
    const StringRef key(row);
    return apiCommonUpdateAndGetRPC(&uag, rig.table, false, &key, refs.data(), ids.data(),
                                    static_cast<int>(refs.size()), nullptr, 0, StringRef(condition),
                                    isDelete, false, false);
  }
  std::string row = "doc";
  VektCUpdateAndGet uag{1};
};

// The condition and update statuses of the row decide the call.
TEST(DocumentUpdateAndGet, RowStatusesDecideTheResult) {
  ManualClock clock;
  clock.SkipSleeps();
  OpsRig rig({.families = {{1, "default"}, {2, "f"}}});
  const struct {
    int condition, update;
    int result;
    int conditionStatus;  // As the object recorded it.
    size_t sends;
  } kCases[] = {
      {0, 0, 0, 0, 1},
      {1, 0, 0, EINVAL, 1},  // The condition failed: nothing to report
                             // but that.
      {0, EINVAL, EINVAL, 0, 1},
      {0, EACCES, EACCES, 0, 1},
      {0, 99, EINVAL, 0, 1},
      {0, ERANGE, 0, 0, 2},  // The tablet again, then the reply as the server gives it.
      {0, EAGAIN, 0, 0, 2},
      {1, ERANGE, 0, 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.condition) + "/" + std::to_string(c.update));
    rig.cluster.ClearCalls();
    AnswerRow(rig.cluster, c.condition, c.update);
    DocumentUpdate update;
    EXPECT_EQ(update.Run(rig, {"one", "two"}), c.result);
    EXPECT_EQ(update.uag.getUpdateStatus(), c.result);  // setStatus, last.
    EXPECT_EQ(update.uag.getConditionStatus(), c.conditionStatus);
    EXPECT_EQ(rig.cluster.Count(JsonUpdateAndGetProc), c.sends);
    rig.cluster.ClearRules();
  }
}

// A failed send is judged by its own code: one that names the tablet is sent again, any other
// comes back to the caller as it is.
TEST(DocumentUpdateAndGet, AFailedSendIsRetriedOrReturnedByItsCode) {
  ManualClock clock;
  clock.SkipSleeps();
  OpsRig rig;
  const struct {
    int fail, result;
    size_t sends;
  } kCases[] = {{ETIMEDOUT, ETIMEDOUT, 1}, {ERANGE, 0, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fail);
    rig.cluster.ClearCalls();
    rig.cluster.On(JsonUpdateAndGetProc).Once().Fail(c.fail);
    DocumentUpdate update;
    EXPECT_EQ(update.Run(rig, {"one"}), c.result);
    EXPECT_EQ(update.uag.getUpdateStatus(), c.result);
    EXPECT_EQ(rig.cluster.Count(JsonUpdateAndGetProc), c.sends);
    rig.cluster.ClearRules();
  }
}

TEST(DocumentUpdateAndGet, GivesUpAfterSixteenCountedRetries) {
  ManualClock clock;
  clock.SkipSleeps();
  OpsRig rig;
  AnswerRow(rig.cluster, 0, EAGAIN, true);
  DocumentUpdate update;
  EXPECT_EQ(update.Run(rig, {"one"}), EINVAL);
  EXPECT_EQ(rig.cluster.Count(JsonUpdateAndGetProc), 16u);
  std::vector<microseconds> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back(microseconds(std::min(i, 10) * 100'000));
  EXPECT_EQ(clock.SkippedSleeps(), expected);
}

// The row goes as its pieces in 8 KiB pages; the stand-in checks length and checksum.
TEST(DocumentUpdateAndGet, SendsKeyRecordsAndConditionAsOneCheckedRow) {
  OpsRig rig({.families = {{1, "default"}, {2, "f"}}});
  const std::string key = "doc";
  const std::string condition = "cond";
  const struct {
    const char* name;
    std::vector<std::string> records;
    bool isDelete;
    size_t pages;
  } kCases[] = {
      {"one page exactly", {std::string(BlockSize - 7 - 10, 'a'), std::string(10, 'b')}, false, 1},
      {"a byte more", {std::string(BlockSize - 7 - 9, 'a'), std::string(10, 'b')}, false, 2},
      {"an emptied family", {"x", ""}, false, 1},
      {"a delete", {"", ""}, true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearCalls();
    DocumentUpdate update;
    ASSERT_EQ(update.Run(rig, c.records, c.isDelete, condition), 0);
    const auto sent = rig.cluster.Calls(JsonUpdateAndGetProc);
    ASSERT_EQ(sent.size(), 1u);
    const auto request = sent[0].As<UpdateAndGetRequest>();
    const CompressedRow& row = request.rows(0).mutations(0);
    std::string expected = key;
    if (!c.isDelete) {
      for (const std::string& r : c.records) expected += r.empty() ? FamilyDeleteDocument() : r;
    }
    expected += condition;
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(row.payloadlength(), expected.size());
    EXPECT_EQ(row.families_size(), c.isDelete ? 0 : 2);
    EXPECT_EQ(row.isdelete(), c.isDelete);
    EXPECT_EQ(request.rows(0).filtermsglength(), condition.size());
    EXPECT_EQ((expected.size() + BlockSize - 1) / BlockSize, c.pages);
  }
  // The stored piece of the emptied family is the delete document.
  EXPECT_FALSE(FamilyDeleteDocument().empty());
}

TEST(DocumentUpdateAndGet, RefusesWhatItCannotSendBeforeSending) {
  OpsRig rig;
  DocumentUpdate empty;
  EXPECT_EQ(empty.Run(rig, {}, false, ""), EINVAL);
  EXPECT_EQ(empty.uag.getUpdateStatus(), EINVAL);

  DocumentUpdate badConstraint;
  const StringRef key("doc");
  const StringRef record("r");
  const int id = 1;
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_EQ(apiCommonUpdateAndGetRPC(&badConstraint.uag, rig.table, false, &key, &record, &id, 1,
                                     garbage, sizeof(garbage), StringRef("c"), false, false, false),
            EINVAL);
  // Lengths are 32-bit on the wire: a row of 2 GiB is refused before a byte of it is read.
  DocumentUpdate huge;
  const char small[] = "r";
  const StringRef records[] = {StringRef(small, size_t{1} << 30),
                               StringRef(small, size_t{1} << 30)};
  const int ids[] = {1, 1};
  EXPECT_EQ(apiCommonUpdateAndGetRPC(&huge.uag, rig.table, false, &key, records, ids, 2, nullptr, 0,
                                     StringRef("c"), false, false, false),
            E2BIG);
  EXPECT_EQ(rig.cluster.Count(JsonUpdateAndGetProc), 0u);
}

// The binary form: the puts of one row under a condition that the server checks.
TEST(RowUpdateAndGet, AppliesThePutsOnlyWhereTheConditionHolds) {
  ManualClock clock;
  clock.SkipSleeps();
  OpsRig rig;
  rig.Seed("full", "a", "old");
  const struct {
    const char* key;
    int status;  // Given to the first put.
    std::optional<std::string> stored;
  } kCases[] = {
      {"full", 1, "old"},
      {"empty", 0, "new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    RowPut first(c.key, TYPE_PUT_ROW);
    first.Cell("a", "new");
    RowPut second(c.key, TYPE_PUT_ROW);
    second.Cell("b", "other");
    RowPut nothing(c.key, TYPE_PUT_ROW);  // No cells: left out.
    std::vector<ApiCommonPut*> puts = {&first.Ready(), &nothing.Ready(), &second.Ready()};
    first.put.setStatus(7);
    VektCRowConstraint check;
    check.addColumn("default", 7, reinterpret_cast<const uint8_t*>("a"), 1, true, 1, nullptr, 0);
    const StringRef key(c.key);
    ASSERT_EQ(
        apiCommonUpdateAndGetRPC(puts, rig.table, true, &key, true, &check, nullptr, false, false),
        0);
    EXPECT_EQ(first.put.getStatus(), c.status != 0);
    EXPECT_EQ(rig.Stored(c.key, 1, "a"), c.stored);
  }
  const auto sent = rig.cluster.Requests<UpdateAndGetRequest>(UpdateAndGetProc);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].rows(0).mutations_size(), 2);
  EXPECT_FALSE(sent[1].rows(0).checkconstraint().readallcfs());

  // An update refused where the condition held is the call's error.
  rig.cluster.On(UpdateAndGetProc)
      .Once()
      .EditReply<UpdateAndGetResponse>(
          [](UpdateAndGetResponse& reply) { reply.mutable_rows(0)->set_update_status(EACCES); });
  RowPut put("other", TYPE_PUT_ROW);
  put.Cell("a", "v");
  std::vector<ApiCommonPut*> puts = {&put.Ready()};
  VektCRowConstraint check;
  const StringRef key("other");
  EXPECT_EQ(
      apiCommonUpdateAndGetRPC(puts, rig.table, false, &key, false, &check, nullptr, false, false),
      EACCES);
  EXPECT_FALSE(put.put.getStatus());
  // A filter as the condition: the row must pass it as a get would.
  rig.Seed("kept", "a", "old");
  const std::string text = "ValueFilter(=, 'binary:old')";
  FilterSerializer compiled(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_NE(compiled.parseFilter(), nullptr);
  const std::string filter = compiled.getFilterMsg()->SerializeAsString();
  for (const char* row : {"kept", "empty"}) {
    SCOPED_TRACE(row);
    RowPut p(row, TYPE_PUT_ROW);
    p.Cell("b", "filtered");
    std::vector<ApiCommonPut*> one = {&p.Ready()};
    const StringRef rowKey(row);
    const StringRef condition(filter);
    ASSERT_EQ(apiCommonUpdateAndGetRPC(one, rig.table, false, &rowKey, false, &check, &condition,
                                       false, false),
              0);
    const bool holds = std::string_view(row) == "kept";
    EXPECT_EQ(p.put.getStatus(), !holds);
    EXPECT_EQ(rig.Stored(row, 1, "b"),
              holds ? std::optional<std::string>("filtered") : std::optional<std::string>("other"));
  }

  // Any refusal of the condition, whatever its code, leaves the row as it was.
  rig.cluster.On(UpdateAndGetProc)
      .Once()
      .EditReply<UpdateAndGetResponse>(
          [](UpdateAndGetResponse& reply) { reply.mutable_rows(0)->set_condition_status(2); });
  {
    RowPut p("other", TYPE_PUT_ROW);
    p.Cell("a", "v");
    std::vector<ApiCommonPut*> one = {&p.Ready()};
    EXPECT_EQ(
        apiCommonUpdateAndGetRPC(one, rig.table, false, &key, false, &check, nullptr, false, false),
        0);
    EXPECT_TRUE(p.put.getStatus());
  }

  std::vector<ApiCommonPut*> none;
  EXPECT_EQ(
      apiCommonUpdateAndGetRPC(none, rig.table, false, &key, false, &check, nullptr, false, false),
      EINVAL);
}

// A row too large for one request is refused before anything is sent, even with a small put
// beside it; its bytes are never read, for the size it claims decides.
TEST(RowUpdateAndGet, RefusesARowTooLargeToSend) {
  OpsRig rig;
  RowPut small("big", TYPE_PUT_ROW);
  small.Cell("a", "v");
  RowPut huge("big", TYPE_PUT_ROW);
  huge.Cell("b", "x");
  huge.put.getRowConstraint()
      .findFamily("default", 7)
      ->findQualifier(RowPut::Bytes(*huge.columns.back()), 1)
      ->setValue(RowPut::Bytes(*huge.values.back()), INT32_MAX - 10);
  std::vector<ApiCommonPut*> puts = {&small.Ready(), &huge.Ready()};
  small.put.setStatus(7);
  VektCRowConstraint check;
  const StringRef key("big");
  EXPECT_EQ(
      apiCommonUpdateAndGetRPC(puts, rig.table, true, &key, false, &check, nullptr, false, false),
      E2BIG);
  EXPECT_EQ(rig.cluster.Count(UpdateAndGetProc), 0u);
  EXPECT_EQ(rig.Stored("big", 1, "a"), std::nullopt);
  EXPECT_FALSE(small.put.getStatus());
}

}  // namespace
}  // namespace vekt::fs
