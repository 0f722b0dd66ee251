/*
 * Drives a client against a small cluster whose ZIVU nodes are killed, restarted, made master or
 * told to fail, and checks which node each request goes to, how long it waits and when it gives
 * up. Requests go through the container cache, which takes the current node from a shared
 * ZivuTable and moves that table on when a node fails or refuses. A ManualClock stands in for
 * time, so waits are either stepped through from the test thread or skipped and read back as text.
 * Later tests cover the rules for single statuses and the fallbacks of individual queries.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "cluster/identity/user_info.h"
#include "cluster/settings/config_paths.h"
#include "cluster/zivu/unreachable_file.h"
#include "cluster/zivu/zivu_table.h"
#include "tests/cluster/containers/cache_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using zivu::ContainerLookupProc;

// Asks for the root container through getContainerInfo, which goes to ZIVU with the cache's own
// retries. It returns the final status, so it can also run on a thread of its own while the test
// moves the clock.
int LookUp(CacheRig& rig) {
  const uint32_t cid = rig.core->rootCid();
  zivu::ContainerLookupResponse reply;
  return rig.cache().getContainerInfo({&cid, 1}, &reply);
}

// Writes the sleeps from index first onwards as whole seconds, each with a space after it: sleeps
// of 1 s and 2 s give "1 2 ", and no sleep gives an empty string. Callers note the number of
// sleeps before a query and pass it here, so earlier waits do not count.
std::string SleepsSince(const ManualClock& clock, size_t first) {
  std::string text;
  const auto sleeps = clock.SkippedSleeps();
  for (size_t i = first; i < sleeps.size(); ++i) text += std::to_string(sleeps[i] / 1s) + " ";
  return text;
}

TEST(ZivuFailover, ManyThreadsMoveTheTableOnceAndTheNodeIsSkippedForTwoMinutes) {
  ManualClock clock;
  CacheRig rig({.zivus = 3});
  rig.cluster.Kill("zivu1");
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(std::async(std::launch::async, LookUp, std::ref(rig)));
  for (auto& result : results) {
    // The requests wait on the manual clock, so time has to be moved for them until each result is
    // ready. The 1 ms is real time that lets the other threads run between steps.
    ASSERT_TRUE(clock.AdvanceUntil(
        100ms, [&] { return result.wait_for(1ms) == std::future_status::ready; }));
    EXPECT_EQ(result.get(), 0);
  }
  const ZivuTable::State table = rig.cache().zivuTable().Snapshot();
  // All eight requests may fail on the same node, but only the first report may move the table.
  // Had each one moved it, eight steps over three slots would have ended at slot 2, and healthy
  // nodes would carry failure times.
  EXPECT_EQ(table.curZivu, 1);
  EXPECT_EQ(table.slots[1].zivuInvalidTime + table.slots[2].zivuInvalidTime, 0u);
  const uint64_t failedAt = table.slots[0].zivuInvalidTime;
  // The mark is in milliseconds and its end is inclusive: the slot is still out at 119,999 and
  // usable again at exactly 120,000.
  EXPECT_FALSE(table.slots[0].usable(failedAt + 119'999));
  EXPECT_TRUE(table.slots[0].usable(failedAt + 120'000));
}

// A failed node's two minutes out are counted on the monotonic clock: setting the wall clock
// neither ends them nor stretches them.
TEST(ZivuFailover, AFailedNodeIsOutForTwoMinutesWhateverTheWallClockDoes) {
  ManualClock clock;
  CacheRig rig({.zivus = 2});
  const std::vector<ZivuSlot> slots = rig.cache().zivuTable().Snapshot().slots;
  // Each wall clock step is tried on both sides of the limit. A mark kept in wall time would end
  // early after a step forward, and would still hold at 120 s after a step back.
  const struct {
    std::chrono::seconds wallStep;
    std::chrono::milliseconds sinceFailure;
    bool usable;
  } kCases[] = {
      {-3600s, 120s - 1ms, false},     {-3600s, 120s, true},
      {3600s, 120s - 1ms, false},      {3600s, 120s, true},
      {72 * 3600s, 120s - 1ms, false}, {72 * 3600s, 120s, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.wallStep.count()) + "s, " +
                 std::to_string(c.sinceFailure.count()) + "ms");
    ZivuTable table;
    // Every case starts from a table of its own with the unmarked slots saved above, so failures
    // from the case before do not count.
    table.Reset(slots);
    RpcBinding* const failed = table.Current(false);
    int numTries = 0;
    ASSERT_TRUE(table.MoveOn(failed, &numTries, /*moveMaster=*/false, /*invalidate=*/true));
    RpcBinding* const other = table.Current(false);
    ASSERT_NE(other, failed);
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + c.wallStep);
    clock.Advance(c.sinceFailure);
    // Past its tries, a request that loses the other node too goes back to the failed one, and
    // may send to it at once only if its time out is over.
    numTries = 2 * static_cast<int>(slots.size());
    EXPECT_EQ(table.MoveOn(other, &numTries, false, true), c.usable);
    EXPECT_EQ(table.Current(false), failed);
  }
}

// After a storm a client may have passed over every node lately, the master among them. It must
// find the master at once rather than wait until the marks expire, whether the node it is on has
// gone or answers that it is not the master.
TEST(ZivuFailover, NodesThatAllFailedLatelyAreTriedAgainOldestFailureFirst) {
  ManualClock clock;
  clock.SkipSleeps();
  CacheRig rig({.zivus = 2});
  const uint32_t cid = rig.core->rootCid();
  // Takes a new snapshot at each call, so it shows the marks as the latest query left them.
  const auto slotOf = [&](std::string_view node) {
    const ZivuTable::State table = rig.cache().zivuTable().Snapshot();
    for (const ZivuSlot& slot : table.slots) {
      if (rig.NodeOf(slot.binding) == node) return slot;
    }
    throw std::runtime_error("no slot");
  };
  // The steps build on each other, since the table and its failure marks carry over. In the last
  // one the client is still on zivu1, which refuses, and zivu2 must be asked although its failure
  // in the step before is recent. A null kill or start leaves the nodes as they are.
  const struct {
    const char* name;
    const char *kill, *start, *master;
    const char* receivers;
  } kSteps[] = {
      {"the master dies", "zivu1", nullptr, "zivu2", "zivu2"},
      {"the new master dies, the old one is back", "zivu2", "zivu1", "zivu1", "zivu1"},
      {"the master moves to a node that failed lately", nullptr, "zivu2", "zivu2", "zivu1 zivu2"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.start) rig.cluster.Start(step.start);
    if (step.kill) rig.cluster.Kill(step.kill);
    rig.cluster.MoveZivuMaster(step.master);
    rig.cluster.ClearCalls();
    const size_t slept = clock.SkippedSleeps().size();
    bool isMirror;
    EXPECT_EQ(rig.cache().IsMirror(cid, &isMirror), 0);
    EXPECT_EQ(rig.Receivers(zivu::VolumeLookupProc), step.receivers);
    // Losing a dead node costs one wait of a second before the next is tried, while a node that
    // merely says it is not the master is left without waiting.
    EXPECT_EQ(SleepsSince(clock, slept), step.kill ? "1 " : "");
    // The node that answered is no longer passed over.
    EXPECT_EQ(slotOf(step.master).zivuInvalidTime, 0u);
  }
}

// A request that has been round the table twice waits before each further round, but only while
// it goes from one failed or refusing node to another: a node that is back is tried at once.
// With three nodes, the two that say they are not the master must not keep a request that needs the
// master away from the one that failed lately: once both have refused, that one is asked.
TEST(ZivuFailover, NodesThatRefuseDoNotHideAMasterThatFailedLately) {
  ManualClock clock;
  clock.SkipSleeps();
  CacheRig rig({.zivus = 3});
  const uint32_t cid = rig.core->rootCid();
  rig.cluster.Kill("zivu1");
  rig.cluster.MoveZivuMaster("zivu2");
  bool isMirror;
  // This query runs into the dead zivu1, marks it as failed and leaves the client on zivu2.
  // Without it the second query would not start from a table that passes over zivu1.
  ASSERT_EQ(rig.cache().IsMirror(cid, &isMirror), 0);
  rig.cluster.Start("zivu1");
  rig.cluster.MoveZivuMaster("zivu1");
  rig.cluster.ClearCalls();
  const size_t slept = clock.SkippedSleeps().size();
  EXPECT_EQ(rig.cache().IsMirror(cid, &isMirror), 0);
  EXPECT_EQ(rig.Receivers(zivu::VolumeLookupProc), "zivu2 zivu3 zivu1");
  EXPECT_EQ(SleepsSince(clock, slept), "");
}

TEST(ZivuFailover, PastItsTriesARequestWaitsOnlyForNodesThatAllFailed) {
  ManualClock clock;
  clock.SkipSleeps();
  CacheRig rig({.zivus = 2});
  CidCache& cache = rig.cache();
  const std::vector<ZivuSlot> slots = cache.zivuTable().Snapshot().slots;
  RpcBinding* const first = slots[0].binding;
  RpcBinding* const second = slots[1].binding;
  // Four tries are two full rounds of a two-node table, so the request has used up its free moves
  // and any further round may have to wait.
  int numTries = 4;
  const size_t slept = clock.SkippedSleeps().size();
  // Only the first node has failed so far, so the second can be tried at once. In these calls a
  // true result goes with a wait of 5 s, and false with none.
  EXPECT_FALSE(cache.MoveToNextZivu(first, &numTries, /*moveMaster=*/false));
  EXPECT_EQ(SleepsSince(clock, slept), "");
  EXPECT_TRUE(cache.MoveToNextZivu(second, &numTries, false));
  EXPECT_EQ(SleepsSince(clock, slept), "5 ");
  // An answer clears the node's failure mark. The next failure of the first node therefore finds
  // the second one usable again, and no second wait is added.
  cache.Answered(second);
  EXPECT_FALSE(cache.MoveToNextZivu(first, &numTries, false));
  EXPECT_EQ(SleepsSince(clock, slept), "5 ");
  // The same for nodes that say they are not the master.
  EXPECT_FALSE(cache.MoveToNextZivu(second, &numTries, /*moveMaster=*/true, false));
  EXPECT_TRUE(cache.MoveToNextZivu(first, &numTries, /*moveMaster=*/true, false));
  EXPECT_EQ(SleepsSince(clock, slept), "5 5 ");
}

TEST(ZivuFailover, WithAllNodesDownASoftMountGivesUpAndAHardOneWaits) {
  // Nodes that all fail go to the machine's list of unreachable ones, which outlives the test.
  if (!test::Isolated()) SetTempPathForTesting(test::MakeTempDir());
  ManualClock clock;
  CacheRig rig({.zivus = 2});
  rig.cluster.Kill("zivu1");
  rig.cluster.Kill("zivu2");
  // A hard mount blocks for as long as no node answers, so the request needs its own thread while
  // this one moves the clock.
  auto hard = std::async(std::launch::async, LookUp, std::ref(rig));
  const auto done = [&] { return hard.wait_for(1ms) == std::future_status::ready; };
  const uint64_t start = CurrentTimeSeconds();
  // Stops after more than 900 s of clock time, a quarter of an hour, and the request must still be
  // waiting then. The first half of the condition ends the loop early should it return.
  ASSERT_TRUE(clock.AdvanceUntil(5s, [&] { return done() || CurrentTimeSeconds() > start + 900; }));
  ASSERT_FALSE(done());
  rig.cluster.Start("zivu1");
  ASSERT_TRUE(clock.AdvanceUntil(5s, done));
  EXPECT_EQ(hard.get(), 0);

  rig.cluster.Kill("zivu1");
  rig.MountSoft();
  // The next request runs on this thread, where nobody is left to advance the clock, so its sleeps
  // must be skipped or it would never come back.
  clock.SkipSleeps();
  EXPECT_EQ(rig.Choose(4711, false), "error 11");
}

TEST(ZivuFailover, AnEditedClusterListRescuesABlockedRequest) {
  ManualClock clock;
  CacheRig rig({.zivus = 2});
  // A client that has only ever heard of the first node.
  rig.cluster.On(zivu::ContainerRootLookupProc)
      .Once()
      .EditReply<zivu::ContainerRootLookupResponse>([](auto& reply) { reply.clear_ipports(); });
  // Both sources of the second address are cut off: the root lookup's reply is emptied above, and
  // the options now name one node. The size check after Connect proves that the table really has a
  // single slot.
  rig.clientOptions.zivus.zivus.resize(1);
  ASSERT_EQ(rig.Connect(), 0);
  ASSERT_EQ(rig.cache().zivuTable().size(), 1u);
  rig.cluster.Kill("zivu1");

  // Only the file's times change, since its text already lists both nodes. They are set 5 s ahead
  // so that they differ from the earlier ones even if the file was written within the same second.
  const timespec later[2] = {{time(nullptr) + 5}, {time(nullptr) + 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, GetClusterConfFile().c_str(), later, 0), 0);
  clock.SkipSleeps();
  EXPECT_EQ(LookUp(rig), 0);
  EXPECT_EQ(rig.cluster.Calls(ContainerLookupProc).back().node, "zivu2");
}

// A process started with a cluster list of its own watches that one, not the install directory's.
TEST(ZivuFailover, ANodeAddedToTheClusterListNamedAtStartUpIsFound) {
  ManualClock clock;
  MiniCluster cluster({.zivus = 2});
  const std::string installed = GetClusterConfFile();
  const std::string both = test::GetFile(installed);
  // Cuts the text at its last space, which drops the last address and leaves zivu1 as the only
  // node. This relies on the file having one cluster line with no space at its end.
  const std::string first = both.substr(0, both.rfind(' ')) + "\n";
  const std::string named = test::HomeDir() + "/elsewhere/clusters.conf";
  test::PutFile(named, first);
  // The installed list is shortened too and never restored, so zivu2 can be learned only from the
  // list named at start-up. StartProcess must run before the client is made, as it is what names
  // that list.
  test::PutFile(installed, first);
  ASSERT_EQ(StartProcess({.clusterConfPath = named.c_str()}), 0);

  cluster.On(zivu::ContainerRootLookupProc)
      .Once()
      .EditReply<zivu::ContainerRootLookupResponse>([](auto& reply) { reply.clear_ipports(); });
  const ClientOptions options = OptionsFor(cluster, nullptr);
  ClientCore core(options);
  ASSERT_EQ(core.ConnectToCluster(options), 0);
  ASSERT_EQ(core.GetCidCache().zivuTable().size(), 1u);
  // Soft, so that a client that never learns of the second node gives up.
  g_settings.disableHardMount = true;
  core.GetCidCache().setHardMount(false);
  cluster.Kill("zivu1");

  test::PutFile(named, both);
  const timespec later[2] = {{time(nullptr) + 5}, {time(nullptr) + 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, named.c_str(), later, 0), 0);
  clock.SkipSleeps();
  const uint32_t cid = core.rootCid();
  zivu::ContainerLookupResponse reply;
  ASSERT_EQ(core.GetCidCache().getContainerInfo({&cid, 1}, &reply), 0);
  EXPECT_EQ(cluster.Calls(ContainerLookupProc).back().node, "zivu2");
}

TEST(ZivuFailover, ALaterClientTriesAnUnreachableNodeLast) {
  if (!test::Isolated()) SetTempPathForTesting(test::MakeTempDir());
  CacheRig rig({.zivus = 3});
  rig.cluster.On(zivu::ContainerRootLookupProc)
      .EditReply<zivu::ContainerRootLookupResponse>([](auto& reply) {
        // After the swap, index 2 holds the node that used to come first. The reply thus puts it
        // last and also reports it as unreachable, which the client has to remember for the next
        // connect.
        reply.mutable_ipports()->SwapElements(0, 2);
        *reply.add_unreachableipports() = reply.ipports(2);
      });
  ASSERT_EQ(rig.Connect(), 0);
  rig.cluster.MoveZivuMaster("zivu2");
  ASSERT_EQ(rig.Connect(), 0);
  // The second connect reaches zivu2 without asking zivu1 first, though zivu1 is up and comes
  // first in the configured list.
  EXPECT_EQ(rig.Receivers(zivu::ContainerRootLookupProc), "zivu1 zivu2");
  EXPECT_TRUE(zivu_flag);
}

TEST(ZivuRetry, EachQueryAnswersStatusesByItsOwnRules) {
  using Query = std::function<int(CacheRig&)>;
  // The record is removed first because GetBinding would otherwise answer from the table and send
  // no lookup.
  const Query fill = [](CacheRig& rig) {
    int serverId, err = 0;
    rig.cache().RemoveEntryForCid(rig.core->rootCid());
    rig.cache().GetBinding(rig.core->rootCid(), false, &serverId, &err);
    return err;
  };
  const Query mirror = [](CacheRig& rig) {
    bool isMirror;
    return rig.cache().IsMirror(rig.core->rootCid(), &isMirror);
  };
  const Query user = [](CacheRig& rig) {
    UserInfo info;
    return rig.cache().GetUserInfoFromZIVU("root", 0, &info);
  };
  const Query list = [](CacheRig& rig) {
    zivu::VolumeContainersMapResponse reply;
    return rig.cache().ListVolumeContainers(rig.core->rootCid(), 0, &reply);
  };
  const Query common = [](CacheRig& rig) {
    zivu::ClusterInfoResponse reply;
    return rig.cache().SendReqToZIVUWithErrorHandling(ZivuProgramId, zivu::ClusterInfoProc,
                                                      zivu::ClusterInfoRequest(), &reply, false,
                                                      [&] { return reply.status(); });
  };
  constexpr bool kHard = true, kSoft = false;
  // Each row gives the status that is returned and how often, then the result, the nodes asked and
  // the sleeps. For the busy master, 11 failures and one success make 12 calls with 11 waits
  // between them, growing by a second up to 9 s. In the row that gives up after five calls, four
  // tries pass freely and the 5 s wait comes before the last.
  const struct {
    const char* name;
    Query query;
    zivu::ZIVUProg proc;
    bool hard;
    int status, times;
    int result;
    const char *nodes, *sleeps;
  } kCases[] = {
      {"fill, unknown", fill, ContainerLookupProc, kHard, ENOENT, 1, ENOENT, "zivu1", ""},
      {"fill, busy", fill, ContainerLookupProc, kHard, ESRCH, 1, 0, "zivu1 zivu2", ""},
      {"fill, busy, soft", fill, ContainerLookupProc, kSoft, ESRCH, 9, ESRCH, "zivu1 zivu2", ""},
      {"fill, not master", fill, ContainerLookupProc, kSoft, EROFS, 1, 0, "zivu1 zivu2", ""},
      {"fill, 119", fill, ContainerLookupProc, kHard, 119, 1, 119, "zivu1", ""},
      {"info, 119", LookUp, ContainerLookupProc, kHard, 119, 1, 0, "zivu1 zivu2", ""},
      {"master, busy", mirror, zivu::VolumeLookupProc, kHard, ESRCH, 11, 0,
       "zivu1 zivu1 zivu1 zivu1 zivu1 zivu1 zivu1 zivu1 zivu1 zivu1 zivu1 zivu1",
       "1 2 3 4 5 6 7 8 9 9 9 "},
      {"user, refused", user, zivu::ResolveUserProc, kHard, EINVAL, 1, EINVAL, "zivu1", ""},
      // Both nodes have failed lately, so they are tried again until the tries run out.
      {"user, 119, soft", user, zivu::ResolveUserProc, kSoft, 119, 9, 119,
       "zivu1 zivu2 zivu1 zivu2 zivu1", "5 "},
      {"list, soft", list, zivu::VolumeContainersMapProc, kSoft, EROFS, 1, EROFS, "zivu1", ""},
      {"common, again", common, zivu::ClusterInfoProc, kSoft, EAGAIN, 2, 0, "zivu1 zivu1 zivu1",
       "1 1 "},
  };

  ManualClock clock;
  CacheRig rig({.zivus = 2});
  clock.SkipSleeps();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_settings.disableHardMount = !c.hard;
    rig.cluster.ClearRules();
    rig.cluster.MoveZivuMaster("zivu1");
    // A new connection for every row gives a fresh table, so failure marks and the current node do
    // not leak from one row into the next. The log is cleared after it, leaving only the query's
    // own calls.
    ASSERT_EQ(rig.Connect(), 0);
    rig.cluster.ClearCalls();
    rig.cluster.On(c.proc).Times(c.times).Fail(c.status);
    // Both nodes answer as the master would.
    rig.cluster.On(c.proc).Before([&](const auto& call) { rig.cluster.MoveZivuMaster(call.node); });
    const size_t slept = clock.SkippedSleeps().size();
    EXPECT_EQ(c.query(rig), c.result);
    EXPECT_EQ(rig.Receivers(c.proc), c.nodes);
    EXPECT_EQ(SleepsSince(clock, slept), c.sleeps);
    // EROFS is how a node says it is not the master. That moves a request on but is no failure, so
    // the slot must stay unmarked.
    if (c.status == EROFS) {
      EXPECT_EQ(rig.cache().zivuTable().Snapshot().slots[0].zivuInvalidTime, 0u);
    }
  }
}

TEST(ZivuRetry, ABusyClusterMakesASoftMountHard) {
  CacheRig rig({.zivus = 2});
  rig.cache().setHardMount(false);
  rig.cluster.MoveZivuMaster("zivu2");
  // One busy answer is enough: the request is tried again and succeeds, and the mount stays hard
  // afterwards.
  rig.cluster.On(ContainerLookupProc).Once().Fail(ESRCH);
  EXPECT_EQ(LookUp(rig), 0);
  EXPECT_TRUE(rig.cache().isHardMount());
}

// Moving the master slot counts tries too, so a busy master may be met only past the third.
TEST(ZivuRetry, ASoftMountStopsAtABusyMasterMetAfterTheThirdTry) {
  ManualClock clock;
  clock.SkipSleeps();
  CacheRig rig({.zivus = 2});
  rig.MountSoft();
  const uint32_t cid = rig.core->rootCid();
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    std::function<int()> query;
  } kCases[] = {
      {"fill", ContainerLookupProc,
       [&] {
         int serverId, err = 0;
         rig.cache().RemoveEntryForCid(cid);
         rig.cache().GetBinding(cid, false, &serverId, &err);
         return err;
       }},
      {"failure report", zivu::ContainerOnFileServerFailProc,
       [&] {
         // Choose must come first, as it leaves the binding and server id that the report names in
         // the rig. The -1 keeps a failed choice from passing for the expected ESRCH.
         if (rig.Choose(cid, true).starts_with("error")) return -1;
         return rig.cache().ReportNodeFailure(cid, rig.binding, rig.serverId);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearRules();
    // Three refusals use up the first three tries, so the busy answer is met on the fourth. Twenty
    // of those are far more than needed: a client that kept trying would show up as more than four
    // calls.
    rig.cluster.On(c.proc).Times(3).Fail(EROFS);
    rig.cluster.On(c.proc).Times(20).Fail(ESRCH);
    rig.cluster.ClearCalls();
    EXPECT_EQ(c.query(), ESRCH);
    EXPECT_EQ(rig.cluster.Calls(c.proc).size(), 4u);
    EXPECT_FALSE(rig.cache().isHardMount());
  }
}

TEST(ZivuQueries, FallBackToTheClusterFigures) {
  CacheRig rig;
  rig.cluster.On(zivu::GetZkConnectStringProc).Reject();
  rig.cluster.On(zivu::VolumeLookupProc).Fail(ENOENT);
  rig.cluster.On(zivu::ClusterInfoProc).Once().Fail(EPERM);
  rig.cluster.On(zivu::ClusterInfoProc)
      .Answer<zivu::ClusterInfoRequest, zivu::ClusterInfoResponse>([](auto& request, auto& reply) {
        reply.set_clustercapacitysizemb(3);
        reply.set_clusteroccupiedsizemb(4);
        if (!request.diskusageonly()) reply.set_zkconnectstring("zk:5181");
      });
  const FidMsg root = rig.cluster.Stat("/").fid;
  uint64_t capacity = 0, used = 0;
  // The volume lookup fails with ENOENT and the cluster query after it with EPERM. The caller gets
  // the first error, not that of the fallback.
  EXPECT_EQ(rig.cache().GetDiskStatusForFid(&root, &capacity, &used), ENOENT);
  EXPECT_EQ(rig.cache().GetDiskStatusForFid(&root, &capacity, &used), 0);
  // The cluster figures are in megabytes, so 3 becomes 3 << 20 = 3145728 bytes. The 4 reported as
  // occupied exceeds the capacity and is cut down to it.
  EXPECT_EQ(capacity, 3u << 20);
  EXPECT_EQ(used, capacity);
  // The direct query for the string is rejected, so it comes from the cluster information, which
  // holds it only when the request is not for disk usage alone.
  EXPECT_EQ(rig.cache().getZkConnectString(), "zk:5181");
}

TEST(ZivuQueries, NamesResolveAtZivuWhenTheClientIsToldSo) {
  CacheRig rig;
  g_settings.resolveUserAtServer = true;
  // A value that no successful case returns, so an id that was not written can be told from one
  // resolved to 0.
  constexpr uint32_t kUntouched = 4242;
  const struct {
    const char *user, *group;
    int result;
    uint32_t uid, gid;
  } kCases[] = {
      {"root", "root", 0, 0, 0},
      {"root", nullptr, 0, 0, kUntouched},
      {nullptr, "root", 0, kUntouched, 0},
      {nullptr, nullptr, 0, kUntouched, kUntouched},
      {"no-such-user", nullptr, ENOENT, kUntouched, kUntouched},
      {"root", "no-such-group", ENOENT, kUntouched, kUntouched},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "-") + " " + (c.group ? c.group : "-"));
    rig.cluster.ClearCalls();
    uint32_t uid = kUntouched, gid = kUntouched;
    EXPECT_EQ(rig.core->GetUserCreds(c.user, c.group, &uid, &gid), c.result);
    // The ids are written together or not at all: with a known user and an unknown group, uid
    // stays untouched as well.
    EXPECT_EQ(std::pair(uid, gid), std::pair(c.uid, c.gid));
    // An unknown name is an answer, not a reason to ask again.
    const auto asked = rig.cluster.Requests<zivu::ResolveCredsRequest>(zivu::ResolveCredsProc);
    ASSERT_EQ(asked.size(), 1u);
    // A name that was not given is left out of the request, so ZIVU can tell it from an empty one.
    EXPECT_EQ(asked[0].has_username(), c.user != nullptr);
    EXPECT_EQ(asked[0].has_groupname(), c.group != nullptr);
    EXPECT_EQ(asked[0].creds().uid(), getuid());
  }

  // Nor is a refusal, or a ZIVU that resolves no users.
  for (const int status : {EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(status);
    rig.cluster.On(zivu::ResolveCredsProc).Once().Fail(status);
    rig.cluster.ClearCalls();
    uint32_t uid = kUntouched, gid = kUntouched;
    EXPECT_EQ(rig.core->GetUserCreds("root", "root", &uid, &gid), status);
    EXPECT_EQ(std::pair(uid, gid), std::pair(kUntouched, kUntouched));
    EXPECT_EQ(rig.cluster.Count(zivu::ResolveCredsProc), 1u);
  }
}

}  // namespace
}  // namespace vekt::fs
