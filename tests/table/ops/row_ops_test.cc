// The single-row operations against the mini cluster's table service, which reads the cells and
// checksums it is sent with code of its own.
#include "table/ops/row_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "table/ops/follow_tablet.h"
#include "table/result/result.h"
#include "tests/support/manual_clock.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

// The C API's increment object is not there yet; this one is what the layer sees of any.
class Counters final : public ApiCommonIncrement {
 public:
  Counters(std::string key, std::vector<std::pair<std::string, int64_t>> deltas)
      : key_(std::move(key)), ref_(key_), deltas_(std::move(deltas)) {}

  void encodeRowConstraintMsg(RowConstraint* rc, bool, bool) override {
    Qualifier* q = rc->add_qualifiers();
    q->set_family(1);
    for (const auto& [column, delta] : deltas_) q->add_qualifiers(column);
  }
  int getNumColumns() override { return static_cast<int>(deltas_.size()); }
  void encodeIncDeltas(IncrementRequest* request) override {
    for (const auto& [column, delta] : deltas_) request->add_amount(delta);
  }
  StringRef* getKey() override {
    ++borrowed;
    return &ref_;
  }
  void releaseKey(StringRef* key) override {
    EXPECT_EQ(key, &ref_);
    --borrowed;
  }
  int processResponse(const IncrementResponse& reply) override {
    if (reply.cells_size() != getNumColumns()) return EINVAL;
    values.clear();
    for (const auto& cell : reply.cells()) values.push_back(cell.newvalue());
    return 0;
  }

  std::vector<int64_t> values;
  int borrowed = 0;

 private:
  std::string key_;
  StringRef ref_;
  std::vector<std::pair<std::string, int64_t>> deltas_;
};

std::string ValueOf(const VektCResult* result, uint32_t family, uint32_t cell) {
  const VektCKeyValue* kv = result->getKeyValue(family, cell);
  return {reinterpret_cast<const char*>(kv->getValue()), kv->getValLength()};
}

TEST(Increment, FollowsItsRowIntoTheTabletASplitMovedItTo) {
  ManualClock clock;
  clock.SkipSleeps();
  OpsRig rig;
  Counters first("k", {{"n", 5}, {"m", -2}});
  ASSERT_EQ(apiCommonIncrement(&first, rig.table, false), 0);
  EXPECT_EQ(first.values, (std::vector<int64_t>{5, -2}));

  rig.cluster.Split(rig.tablets[0].fid(), "h");
  rig.cluster.ClearCalls();
  Counters second("k", {{"n", 7}});
  ASSERT_EQ(apiCommonIncrement(&second, rig.table, true), 0);
  EXPECT_EQ(second.values, (std::vector<int64_t>{12}));
  EXPECT_EQ(second.borrowed, 0);
  // Once to the tablet the client knew, once to the one that holds the row now.
  const auto sent = rig.cluster.Requests<IncrementRequest>(IncrementProc);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(Fid(sent[0].tablet()), Fid(sent[1].tablet()));
  EXPECT_EQ(Fid(sent[1].tablet()), Fid(rig.TabletOf("k").fid()));
}

// A reply that says the client's schema is old has it fetched again once, as the call ends, also
// when the call fails.
TEST(RowOps, RefreshTheSchemaOnceWhenARepliesSaysItIsOld) {
  OpsRig rig;
  for (const int status : {0, EACCES}) {
    SCOPED_TRACE(status);
    rig.cluster.EditTable(rig.tableFid(), [](minicluster::TableRecord& t) {
      t.set_schemaversion(t.schemaversion() + 5);
    });
    rig.cluster.ClearCalls();
    if (status != 0) {
      rig.cluster.On(IncrementProc)
          .Once()
          .EditReply<IncrementResponse>(
              [status](IncrementResponse& reply) { reply.set_status(status); });
    }
    Counters inc("k", {{"n", 1}});
    EXPECT_EQ(apiCommonIncrement(&inc, rig.table, false), status);
    EXPECT_EQ(rig.cluster.Count(ColumnFamilyScanProc), 1u);
  }
}

// Each operation ends the same way when its tablet stays stale or the table refuses it.
TEST(RowOps, EndWhereTheTabletRulesSay) {
  OpsRig rig;
  rig.Seed("k", "a", "old");
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    std::function<int(OpsRig&)> run;
  } kOps[] = {
      {"increment", IncrementProc,
       [](OpsRig& r) {
         Counters inc("k", {{"n", 1}});
         const int err = apiCommonIncrement(&inc, r.table, false);
         EXPECT_EQ(inc.borrowed, 0);
         return err;
       }},
      {"append", AppendProc,
       [](OpsRig& r) {
         RowPut p("k", TYPE_PUT_ROW);
         p.Cell("a", "x");
         return apiCommonAppend(&p.Ready(), r.table, false, true);
       }},
      {"check-and-put", CheckAndPutProc,
       [](OpsRig& r) {
         RowPut p("k", 1);
         p.Cell("a", "new");
         const StringRef key("k");
         return apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), r.table, false, &key, 1, nullptr,
                                                nullptr, false);
       }},
  };
  const struct {
    int status;
    int result;
  } kEnds[] = {
      {ESTALE, ESTALE},  // The lookup finds the same tablet: no point in resending.
      {EOPNOTSUPP, EOPNOTSUPP},
  };
  for (const auto& op : kOps) {
    for (const auto& end : kEnds) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(end.status));
      rig.cluster.ClearCalls();
      rig.cluster.On(op.proc).Once().Fail(end.status);
      EXPECT_EQ(op.run(rig), end.result);
      EXPECT_EQ(rig.cluster.Count(op.proc), 1u);
      rig.cluster.ClearRules();
    }
  }
  EXPECT_EQ(rig.Stored("k", 1, "a"), "old");
}

// The operation's tablet [b,c) widens to [b,) by a merge, and another lookup caches the widened
// copy; then [,b) takes it in. The stale answer must drop the widened copy too, or the lookup finds
// the gone tablet again and the operation ends with ESTALE.
TEST(RowOps, FollowAMergeThatAnotherLookupCachedMeanwhile) {
  OpsRig rig({.splitKeys = {"b", "c"}});
  TabletEntry tablet;
  ASSERT_EQ(rig.table.state.GetTabletEntry("b1", &tablet), 0);
  rig.cluster.Merge(rig.tablets[1].fid());
  TabletEntry widened;
  ASSERT_EQ(rig.table.state.GetTabletEntry("c1", &widened), 0);
  ASSERT_EQ(widened.fid(), Fid(rig.tablets[1].fid()));
  rig.cluster.Merge(rig.tablets[0].fid());

  struct Notes {
    void Range() const {}
    void Moved() const {}
    void Unmoved() const {}
    void Failed(int) const {}
  };
  const Fid gone(rig.tablets[1].fid());
  std::vector<Fid> sentTo;
  const auto send = [&](const TabletEntry& to) {
    sentTo.push_back(to.fid());
    return to.fid() == gone ? ESTALE : 0;
  };
  EXPECT_EQ(FollowTablet(rig.table, "b1", tablet, send, Notes{}), 0);
  EXPECT_EQ(sentTo, (std::vector<Fid>{gone, Fid(rig.tablets[0].fid())}));
}

TEST(Append, HandsTheNewValuesToThePutOnlyWhenTheyMatchItsCells) {
  OpsRig rig;
  rig.Seed("k", "a", "x");
  {
    RowPut p("k", TYPE_PUT_ROW);
    p.Cell("a", "yz");
    ASSERT_EQ(apiCommonAppend(&p.Ready(), rig.table, false, true), 0);
    ASSERT_NE(p.put.getResult(), nullptr);
    EXPECT_EQ(ValueOf(p.put.getResult(), 0, 0), "xyz");
  }
  EXPECT_EQ(rig.Stored("k", 1, "a"), "xyz");

  rig.cluster.On(AppendProc).Once().EditReply<AppendResponse>([](AppendResponse& reply) {
    reply.clear_newvalues();
  });
  {
    RowPut p("k", TYPE_PUT_ROW);
    p.Cell("a", "!");
    EXPECT_EQ(apiCommonAppend(&p.Ready(), rig.table, false, true), -EINVAL);
    EXPECT_EQ(p.put.getResult(), nullptr);
  }
  {
    RowPut p("k", 1);  // Only a plain put appends.
    p.Cell("a", "?");
    rig.cluster.ClearCalls();
    EXPECT_EQ(apiCommonAppend(&p.Ready(), rig.table, false, true), -EINVAL);
    EXPECT_EQ(rig.cluster.Count(AppendProc), 0u);
  }
  {
    RowPut p("k", TYPE_PUT_ROW);
    p.Cell("a", ".");
    EXPECT_EQ(apiCommonAppend(&p.Ready(), rig.table, false, false), 0);
    EXPECT_EQ(p.put.getResult(), nullptr);
  }
  EXPECT_EQ(rig.Stored("k", 1, "a"), "xyz!.");
}

TEST(CheckAndPut, PutsOrDeletesOnlyWhenTheCellHoldsTheValue) {
  OpsRig rig;
  // Keys of 1 and 6 bytes, so that the cells start in other lanes of the checksum.
  rig.Seed("k", "a", "old");
  rig.Seed("kkkkkk", "a", "old");
  const StringRef column("a");
  const struct {
    const char* key;
    const char* expected;  // Null: the cell must not exist.
    char type;
    bool executed;
    std::optional<std::string> stored;
  } kCases[] = {
      {"k", "zzz", 1, false, "old"},
      {"k", nullptr, 1, false, "old"},
      {"k", "old", 1, true, "new"},
      {"kkkkkk", "old", 1, true, "new"},
      {"kkkkkk", "new", TYPE_DELETE_ROW_ASYNC, true, std::nullopt},
      {"gone", nullptr, TYPE_PUT_ROW_ASYNC, true, "new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.type));
    RowPut p(c.key, c.type);
    if (!isRowDeleteType(static_cast<uint8_t>(c.type))) p.Cell("a", "new");
    const StringRef key(c.key);
    const StringRef value(c.expected ? c.expected : "");
    ASSERT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, true, &key, 1, &column,
                                              c.expected ? &value : nullptr, true),
              0);
    EXPECT_EQ(p.put.getStatus(), c.executed);
    EXPECT_EQ(rig.Stored(c.key, 1, "a"), c.stored);
  }
  EXPECT_EQ(rig.cluster.Count(CheckAndPutProc), std::size(kCases));
}

TEST(CheckAndPut, SendsNothingItCannotSendWhole) {
  OpsRig rig;
  const StringRef key("k");
  {
    RowPut p("k", TYPE_PUT_ROW_BUFFERED);
    p.Cell("a", "v");
    EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, false, &key, 1, nullptr,
                                              nullptr, false),
              -EINVAL);
  }
  {
    // A row that grew after its size was taken promises less room than it needs.
    RowPut p("k", 1);
    p.Cell("a", "v");
    (void)p.put.getRowSize();
    p.Cell("b", std::string(1000, 'w'));
    EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, false, &key, 1, nullptr,
                                              nullptr, false),
              -EINVAL);
  }
  EXPECT_EQ(rig.cluster.Count(CheckAndPutProc), 0u);
}

TEST(CheckAndPut, AMutationTheReplyCallsMadeCountsAsMadeEvenWithAnError) {
  OpsRig rig;
  rig.cluster.On(CheckAndPutProc)
      .Once()
      .EditReply<CheckAndPutResponse>([](CheckAndPutResponse& reply) {
        reply.set_status(EACCES);
        reply.set_executedput(true);
      });
  RowPut p("k", 1);
  p.Cell("a", "v");
  const StringRef key("k");
  EXPECT_EQ(apiCommonCheckAndPutOrDeleteRPC(&p.Ready(), rig.table, false, &key, 1, nullptr, nullptr,
                                            false),
            EACCES);
  EXPECT_TRUE(p.put.getStatus());
}

}  // namespace
}  // namespace vekt::fs
