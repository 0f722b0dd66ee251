// Requests about every tablet of a table, or one: the schema refresh after a change, and the
// statistics of a tablet.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <utility>

#include "base/strings.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode_tab.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "table/admin/tablet_admin.h"
#include "table/call/schema_refresh.h"
#include "table/tablet/table_state.h"
#include "tests/support/manual_clock.h"
#include "tests/support/trace_capture.h"
#include "tests/table/admin/admin_rig.h"
#include "trace/error_text.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

using minicluster::TabletRecord;

// Runs table-wide and single-tablet requests against a mini cluster and checks them from both
// ends: the requests the servers recorded, and the trace text the client wrote. Each test starts
// from a new table of 2500 tablets, enough to make a listing take several pages, and a client-side
// table state built on that table's inode. Tests put rules on the cluster to make chosen calls
// fail, run the call, then count or inspect what was sent. The record of calls is cleared at the
// end of the setup, so the counts cover the test's own requests alone.
class EveryTablet : public testing::Test {
 protected:
  void SetUp() override {
    // The schema refresh is handed this queue, so it is set up before any test body runs.
    ASSERT_EQ(g_WriteQueue().Init(16), 0);
    MiniClusterTable layout;
    // Keys "00010" to "24990": 2499 splits make 2500 tablets. Zero padding keeps byte order the
    // same as numeric order, so tablets[i] starts at i * 10 for i > 0.
    for (int i = 1; i < 2500; ++i) layout.splitKeys.push_back(StringPrintf("%05d", i * 10));
    tablets = rig.cluster().CreateTable("/big", layout);
    rig.cluster().EditTable(tablets[0].table(),
                            [](minicluster::TableRecord& table) { table.set_schemaversion(9); });
    AttrMsg attr;
    attr.set_type(FTKvstore);
    attr.set_subtype(FSTKvTable);
    inode = itab.CreateOrUpdate(tablets[0].table(), attr, {.isTable = true});
    state = std::make_unique<TableState>(*inode, rig.rig.core.get(), nullptr);
    rig.cluster().ClearCalls();
  }
  // The state was built on the inode, so it goes before the reference to the inode is dropped.
  void TearDown() override {
    state.reset();
    inode = {};
  }

  // A refused request counts too: the cluster records what arrived, not what succeeded.
  size_t Refreshes() { return rig.cluster().Count(AdminRig::Table(SchemaRefreshProc)); }
  size_t Lookups() { return rig.cluster().Count(AdminRig::Table(TabletLookupProc)); }

  AdminRig rig;
  std::vector<TabletRecord> tablets;
  InodeTab itab;
  InodeRef inode;
  std::unique_ptr<TableState> state;
};

TEST_F(EveryTablet, RefreshesItsSchemaAPageAtATimeWhateverOneOfThemAnswers) {
  // One tablet refuses; the others are asked all the same.
  const FidMsg refusing = tablets[1234].fid();
  // The rule has no limit on its uses, so a second request to the refusing tablet would fail as
  // well and show up in the counts below.
  rig.cluster()
      .On(AdminRig::Table(SchemaRefreshProc))
      .If<SchemaRefreshRequest>([refusing](const SchemaRefreshRequest& request) {
        return request.tablet().cinum() == refusing.cinum() &&
               request.tablet().cid() == refusing.cid();
      })
      .Fail(EACCES);
  TraceCapture trace;
  RefreshSchemaOnAllTablets(*rig.rig.core, *state, 9, g_WriteQueue());
  // Pages of 1000, 1000 and 500 tablets: the last one ends the walk without a fourth lookup to
  // find that nothing follows.
  EXPECT_EQ(Lookups(), 3u);
  EXPECT_EQ(Refreshes(), 2500u);
  // The refusal is traced as an error of that tablet, and of no other.
  const std::string lines = trace.Take();
  const std::string refused = StringPrintf("SchemaRefresh failed, error %s(%d) for fid %u.%u.%u",
                                           STRERROR(EACCES), EACCES, VEKT_FID(refusing));
  EXPECT_NE(lines.find(refused), std::string::npos) << lines;
  // The first and last match being the same place means one occurrence. With no match both would
  // be npos and still equal, so the check before this one is needed.
  EXPECT_EQ(lines.find("SchemaRefresh failed"), lines.rfind("SchemaRefresh failed")) << lines;

  std::set<std::pair<uint32_t, uint32_t>> asked;
  for (const SchemaRefreshRequest& request :
       rig.cluster().Requests<SchemaRefreshRequest>(AdminRig::Table(SchemaRefreshProc))) {
    EXPECT_EQ(request.vn(), 9u);
    EXPECT_TRUE(request.has_creds());
    asked.emplace(request.tablet().cid(), request.tablet().cinum());
  }
  // 2500 different tablets in 2500 requests: each was asked exactly once, and the refusal was not
  // retried.
  EXPECT_EQ(asked.size(), 2500u);
  // The second page starts where the first ended.
  const auto lookups =
      rig.cluster().Requests<TabletLookupRequest>(AdminRig::Table(TabletLookupProc));
  ASSERT_EQ(lookups.size(), 3u);
  // tablets[1000] starts at "10000", the first key that the first page of 1000 tablets does not
  // cover.
  EXPECT_EQ(lookups[1].key(), tablets[1000].startkey());
  // The last page is still asked for in full, though only 500 tablets are left.
  EXPECT_EQ(lookups[2].numfids(), 1000u);
}

TEST_F(EveryTablet, AFailedListingEndsTheWalkSilently) {
  // The first lookup passes and the second fails, so the 1000 tablets already listed are refreshed
  // and the other 1500 are never reached.
  rig.cluster().On(AdminRig::Table(TabletLookupProc)).After(1).Fail(EACCES);
  RefreshSchemaOnAllTablets(*rig.rig.core, *state, 9, g_WriteQueue());
  EXPECT_EQ(Lookups(), 2u);
  EXPECT_EQ(Refreshes(), 1000u);
}

TEST_F(EveryTablet, OneTabletsStatisticsAreThoseItsServerCounts) {
  TabletStatResponse reply;
  ASSERT_EQ(TabletStat(*rig.rig.core, tablets[7].fid(), &reply), 0);
  EXPECT_EQ(reply.usage().numrows(), 0);
  const auto sent = rig.cluster().Requests<TabletStatRequest>(AdminRig::Table(TabletStatProc));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tablet().cinum(), tablets[7].fid().cinum());
  EXPECT_TRUE(sent[0].has_creds());

  // The server's own error must come back to the caller unchanged.
  rig.cluster().On(AdminRig::Table(TabletStatProc)).Fail(ENOENT);
  EXPECT_EQ(TabletStat(*rig.rig.core, tablets[7].fid(), &reply), ENOENT);
}

// A page of the listing traces its start key as printable text, the table's name and fid, and how
// the request ended.
TEST_F(EveryTablet, AListedPageTracesItsKeyTheTableAndTheOutcome) {
  // The Enter and Exit lines are expected at this level, so it is raised before the capture
  // starts.
  GT().SetLevel(Module::Client, TraceLevel::Debug);
  TraceCapture trace;
  const std::string key("00\x01\\", 4);
  // The two digits stay as they are, while byte 1 and the backslash become \x01 and \x5c. Escaping
  // the backslash itself keeps a key that contains one from reading like an escape.
  const std::string table =
      StringPrintf("key=[00\\x01\\x5c], table name=%s, table fid = %u.%u.%u",
                   std::string(state->TableName()).c_str(), VEKT_FID(tablets[0].table()));
  TabletLookupResponse page;
  // The key sorts before "00010", so the page begins in the first tablet and has a second one to
  // return.
  ASSERT_EQ(state->GetTabletsRPC(key, 2, &page), 0);
  EXPECT_EQ(page.desc_size(), 2);
  std::string lines = trace.Take();
  EXPECT_NE(lines.find(" -- Enter GetTablets RPC " + table + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" -- Exit GetTablets RPC " + table + ", error = 0\n"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("GetTabletsRPC failed"), std::string::npos) << lines;

  rig.cluster().On(AdminRig::Table(TabletLookupProc)).Fail(EACCES);
  EXPECT_EQ(state->GetTabletsRPC(key, 2, &page), EACCES);
  lines = trace.Take();
  // 13 is EACCES. A failed request gets this line in addition to its Exit line, which is traced on
  // both outcomes.
  EXPECT_NE(lines.find("GetTabletsRPC failed for " + table + ", error = 13\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" -- Exit GetTablets RPC " + table + ", error = 13\n"), std::string::npos)
      << lines;
}

// A try that reaches the slow-request threshold, its back-off included, names the server, the
// procedure and the fid it was bound for, once, in place of the file calls' wording.
TEST_F(EveryTablet, ASlowTryNamesTheServerTheProcedureAndTheFid) {
  ManualClock clock;
  // Back-offs pass on the test's clock instead of in real time, which lets the trace be matched
  // against an exact 10 ms.
  clock.SkipSleeps();
  const int savedThreshold = g_settings.slowOpsTraceThreshold;
  g_settings.slowOpsTraceThreshold = 10;  // The back-off after the first "try again quickly".
  const Fid tablet = tablets[7].fid();
  const Fid table = tablets[0].table();
  TabletStatResponse stat;
  SchemaRefreshRequest refresh;
  SchemaRefreshResponse refreshed;
  // This call takes a request made by its caller, so the test fills in the credentials itself.
  ASSERT_EQ(rig.rig.core->AddCredentials(refresh.mutable_creds()), 0);
  TabletLookupResponse page;
  // The fid that the trace must name depends on the procedure: a lookup is bound for the table,
  // the other three for a tablet.
  const struct {
    DBProg proc;
    Fid bound;
    std::function<int()> run;
  } kCases[] = {
      {TabletStatProc, tablet, [&] { return TabletStat(*rig.rig.core, tablet, &stat); }},
      {SchemaRefreshProc, tablet,
       [&] { return SchemaRefresh(rig.rig.core->calls(), tablet, 9, &refresh, &refreshed); }},
      {TabletLookupProc, table, [&] { return state->GetTabletsRPC("", 2, &page); }},
      {TabletMergeProc, tablet, [&] { return rig.admin.MergeTableRegion(tablet); }},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proc);
    rig.cluster().ClearRules();
    // Only the first try fails. The retry is answered, so the call returns 0, and the failed try
    // with its back-off is the one that reaches the threshold.
    rig.cluster().On(AdminRig::Table(c.proc)).Times(1).Fail(20028);
    EXPECT_EQ(c.run(), 0);
    // Taking the text in each round leaves the next case only its own lines, which the
    // single-occurrence check relies on.
    const std::string lines = trace.Take();
    const std::regex slow(
        StringPrintf("req to server [0-9.]+:[0-9]+ rpc 35\\.%d tablet %u\\.%u\\.%u "
                     "took 10 ms\n",
                     c.proc, VEKT_FID(c.bound)));
    EXPECT_TRUE(std::regex_search(lines, slow)) << lines;
    // The retry that succeeds must not be reported as slow too.
    EXPECT_EQ(lines.find(" took "), lines.rfind(" took ")) << lines;
    EXPECT_EQ(lines.find("to fileserver"), std::string::npos) << lines;
  }
  // The settings are shared by the whole process, so later tests would otherwise trace at 10 ms.
  g_settings.slowOpsTraceThreshold = savedThreshold;
}

}  // namespace
}  // namespace vekt::fs
