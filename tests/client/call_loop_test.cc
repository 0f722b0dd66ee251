/*
 * Checks the loop that carries a synchronous call from its first try to its final result: choosing
 * a server, sending, judging the error or status, then waiting and retrying or giving up. Scripted
 * rules make the mini cluster fail in chosen ways, and the number of requests it received shows
 * how often the loop tried. A manual clock stands in for the waits between tries. MkdirOp and its
 * variants show what an operation supplies to the loop, while Read goes through the client's own
 * permission call.
 */
#include "cluster/call/call_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "base/stats.h"
#include "cluster/call/client_stats.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// An operation describes one call and keeps no state between tries. The loop asks for its target,
// procedure and request contents, and hands the outcome to Apply for the last word.
struct MkdirOp {
  using Request = MkdirRequest;
  using Reply = MkdirResponse;
  static constexpr Access kAccess = Access::kUpdate;

  Fid parent;
  std::string name;

  Fid Target() const { return parent; }
  // Depends on the features known at the time, so a retry can switch to the older procedure after
  // a server rejects the newer one.
  Proc Procedure(const ServerFeatures& features) const {
    return features.useSUProc() ? VEKT_FS_PROC(MkdirSUProc) : VEKT_FS_PROC(MkdirProc);
  }
  void Fill(Request& request) const {
    parent.CopyTo(request.mutable_parent());
    request.set_name(name);
    request.mutable_sattr()->set_mode(0755);
  }
  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "MkdirProc name %s", name); }
  // EEXIST counts as success only if an earlier try may have reached the server, because that try
  // could have made the directory itself. On a first try it stands.
  int Apply(CallResult result, const Reply&) const {
    return result.err == EEXIST && result.maybeRepeated ? 0 : result.err;
  }
};

// A mkdir that a resend would carry out twice, and one that a status ends as it stands.
struct OnceMkdirOp : MkdirOp {
  // A try that got no answer may have been carried out, so it ends the call instead of being
  // resent.
  static constexpr bool kRepeatable = false;
};
struct EndingMkdirOp : MkdirOp {
  // Takes a status that the loop would otherwise retry and makes it final.
  bool EndsAt(int status) const { return status == 119; }
};

class Calls : public testing::Test {
 protected:
  int Read() { return client_->hasAccess(file_, kAccessRead); }
  int Mkdir(const char* name) {
    return client_->calls().Run(MkdirOp{cluster_.Stat("/").fid, name});
  }
  // The driver after a first try that never left, said to have ended with RPC error `err` or, when
  // 0, with reply status `status`.
  template <typename Op>
  CallResult After(const char* name, int err, int status) {
    Op op;
    op.parent = cluster_.Stat("/").fid;
    op.name = name;
    TypedCall<Op> call(std::move(op));
    EXPECT_EQ(client_->calls().Prepare(call), 0);
    CallTry attempt{.proc = call.Procedure(client_->features()), .isUpdate = true};
    int bindErr = 0;
    // An update needs the binding for updates. The call also fills in the server's id, which
    // belongs to the same attempt.
    attempt.binding = client_->GetCidCache().GetBinding(call.Target().cid, attempt.isUpdate,
                                                        &attempt.serverId, &bindErr);
    EXPECT_NE(attempt.binding, nullptr) << bindErr;
    // With `err` at 0 the verdict comes from the reply, so the status must be in place before
    // SendAfter.
    call.reply.set_status(status);
    return client_->calls().SendAfter(call, {.attempt = attempt, .err = err});
  }

  MiniCluster cluster_;
  const Fid file_ = cluster_.Put("/file", "data");
  TestClient client_{cluster_};
};

TEST_F(Calls, AHardMountRidesOutWhatASoftOneGivesUp) {
  ManualClock clock;
  // Waits between tries pass at once on the manual clock, so long backoffs cost no real time.
  clock.SkipSleeps();
  for (const int status : {ESRCH, ENODEV, 119, 20022, 20028}) {
    SCOPED_TRACE(status);
    cluster_.ClearCalls();
    // Four failures and then an answer make five sends. A hard mount hides all of them from the
    // caller.
    cluster_.On(PermissionProc).Times(4).Fail(status);
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(cluster_.Count(PermissionProc), 5u);
  }
  cluster_.On(PermissionProc).Once().Cut();
  EXPECT_EQ(Read(), 0);

  client_.SoftMount();
  const struct {
    int status, result;
    // Counts every send, the first included. On a soft mount 119 is given up after three and
    // reported as EAGAIN, ESTALE gets one more try, and the other two are final at once.
    size_t sends;
  } kCases[] = {{119, EAGAIN, 3}, {ESTALE, ESTALE, 2}, {ENOSYS, ENOSYS, 1}, {84, 84, 1}};
  for (const auto& c : kCases) {
    // A rule without a count never runs out, so the last case's rule has to go before the next is
    // set.
    cluster_.ClearRules();
    cluster_.ClearCalls();
    cluster_.On(PermissionProc).Fail(c.status);
    EXPECT_EQ(Read(), c.result);
    EXPECT_EQ(cluster_.Count(PermissionProc), c.sends) << c.status;
  }
}

TEST_F(Calls, ReadsAndUpdatesSurviveTheLossOfTheMaster) {
  ASSERT_EQ(Mkdir("before"), 0);
  cluster_.Kill(cluster_.MasterOf(file_.cid));
  // The update has to find the new master, whereas the read may be answered by any live copy.
  EXPECT_EQ(Mkdir("after"), 0);
  EXPECT_EQ(Read(), 0);
  EXPECT_THAT(cluster_.List("/"), testing::IsSupersetOf({"after", "before"}));
}

TEST_F(Calls, ARequestWaitsForItsOnlyServerAndEndsWhenItIsBack) {
  ManualClock clock;
  const std::string server = cluster_.MasterOf(file_.cid);
  cluster_.Place(file_.cid, {server});
  // Drops the cached location, so that the read has to ask where the container is.
  client_->GetCidCache().RemoveEntryForCid(file_.cid);
  cluster_.Kill(server);
  // The read blocks until its server is back, so it needs a thread of its own while this one moves
  // the clock.
  auto read = std::async(std::launch::async, [&] { return Read(); });
  // Waits a real millisecond, which gives the reading thread a chance to react between steps of
  // the clock.
  const auto done = [&] { return read.wait_for(1ms) == std::future_status::ready; };
  // It looks the container up again and again, and finds the server still dead.
  ASSERT_TRUE(
      clock.AdvanceUntil(1s, [&] { return cluster_.Count(zivu::ContainerLookupProc) >= 4; }));
  EXPECT_FALSE(done());

  cluster_.Start(server);
  // The reader may be in a wait on the manual clock, so time has to keep moving after the restart
  // for it to notice the server.
  ASSERT_TRUE(clock.AdvanceUntil(1s, done));
  EXPECT_EQ(read.get(), 0);
}

TEST_F(Calls, AnOperationCanTellItsOwnLostSuccess) {
  // The server makes the directory but its answer is lost. The resend then meets EEXIST, which
  // Apply turns into 0.
  cluster_.On(MkdirSUProc).Once().DropReply();
  EXPECT_EQ(Mkdir("dir"), 0);
  EXPECT_EQ(cluster_.Count(MkdirSUProc), 2u);
  // This one is answered on its first try, so EEXIST is a real conflict.
  EXPECT_EQ(Mkdir("dir"), EEXIST);
}

TEST_F(Calls, ATryMadeByTheCallerIsJudgedAsTheFirst) {
  ManualClock clock;
  clock.SkipSleeps();
  enum Kind { kPlain, kOnce, kEnding };
  const struct {
    const char* name;
    Kind kind;
    int err, status, result;
    // Counts only what the loop sends after the supplied try. "busy" is resent once and succeeds,
    // while "busy-ends" returns its 119 with nothing sent.
    size_t sends;
  } kCases[] = {
      {"answered", kPlain, 0, 0, 0, 0},
      {"busy", kPlain, 0, 119, 0, 1},
      {"busy-ends", kEnding, 0, 119, 119, 0},
      {"unanswered", kPlain, ETIMEDOUT, 0, 0, 1},
      {"unanswered-once", kOnce, ETIMEDOUT, 0, ETIMEDOUT, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearCalls();
    // Each case makes a directory of its own name, so a resend cannot run into one left by an
    // earlier case.
    const CallResult sent = c.kind == kOnce     ? After<OnceMkdirOp>(c.name, c.err, c.status)
                            : c.kind == kEnding ? After<EndingMkdirOp>(c.name, c.err, c.status)
                                                : After<MkdirOp>(c.name, c.err, c.status);
    EXPECT_EQ(sent.err, c.result);
    EXPECT_EQ(cluster_.Count(MkdirSUProc), c.sends);
  }
}

TEST_F(Calls, AnOldServerGetsTheOlderProcedureFromThenOn) {
  cluster_.On(MkdirSUProc).Reject();
  EXPECT_EQ(Mkdir("a"), 0);
  EXPECT_EQ(Mkdir("b"), 0);
  // "a" tries the newer procedure, is rejected and falls back. "b" goes straight to the older one,
  // which gives one call against two.
  EXPECT_EQ(cluster_.Count(MkdirSUProc), 1u);
  EXPECT_EQ(cluster_.Count(MkdirProc), 2u);
}

TEST_F(Calls, NothingIsSentWithoutCredentialsOrAServer) {
  EXPECT_EQ(client_->hasAccess(Fid(), kAccessRead), EINVAL);
  // Declared after the first check, so that the EINVAL above comes from the empty Fid and this one
  // from the user.
  const ScopedUser unknown(UserInfo{.uid = 54321});
  EXPECT_EQ(Read(), EINVAL);
  EXPECT_EQ(cluster_.Count(PermissionProc), 0u);
}

TEST_F(Calls, AccessIsWhatTheServerGrantsThatUser) {
  SetattrMsg readOnly;
  readOnly.set_mode(0644);
  cluster_.SetAttr("/file", readOnly);
  CredentialsMsg other;
  other.set_uid(1000);
  other.add_gids(1000);
  uint32_t granted = 0;
  // Succeeds even though only part of the request is granted; the caller has to look at `granted`.
  // hasAccess below wants every bit and fails with EACCES.
  EXPECT_EQ(client_->GetUserPermission(file_, kAccessRead | kAccessWrite, &granted, &other), 0);
  EXPECT_EQ(granted, kAccessRead);
  EXPECT_EQ(client_->hasAccess(file_, kAccessRead | kAccessWrite, &other), EACCES);
}

TEST_F(Calls, OnlyATryAtTheThresholdIsTracedAsSlow) {
  TraceCapture trace;
  ManualClock clock;
  clock.SkipSleeps();
  g_settings.slowOpsTraceThreshold = 2000;
  // The two failed tries take 1000 and 2000 ms on the clock. With the threshold at 2000 only the
  // second is traced, so the limit itself counts as slow.
  cluster_.On(PermissionProc).Times(2).Fail(119);
  ASSERT_EQ(Read(), 0);
  const std::string lines = trace.Take();
  EXPECT_THAT(lines, HasSubstr("accesbitsin 1"));
  EXPECT_THAT(lines, HasSubstr("took 2000 ms error 11"));
  EXPECT_THAT(lines, testing::Not(HasSubstr("took 1000 ms")));
}

TEST_F(Calls, ACallOnABindingIsTriedThreeTimes) {
  int serverId = 0, err = 0;
  RpcBinding* binding = client_->GetCidCache().GetBinding(file_.cid, false, &serverId, &err);
  ManualClock clock;
  clock.SkipSleeps();
  const PermissionRequest request;
  PermissionResponse reply;
  cluster_.On(PermissionProc).Times(3).Fail(119);
  cluster_.On(PermissionProc).Fail(ENOENT);
  const Proc proc = VEKT_FS_PROC(PermissionProc);
  // Uses up the three failures and returns the last status as it is, not as EAGAIN like the soft
  // mount.
  EXPECT_EQ(CallLoop::MakeRpcBindingCall(binding, proc, &request, &reply), 119);
  EXPECT_EQ(CallLoop::MakeRpcBindingCall(binding, proc, &request, &reply), ENOENT);
  // Three sends for the first call and one for the second, as ENOENT is final.
  EXPECT_EQ(cluster_.Count(PermissionProc), 4u);
  // Three tries have two gaps but only one sleep, so one of the retries follows at once.
  EXPECT_THAT(clock.SkippedSleeps(), ElementsAre(1s));
}

// As another implementation of the wire format reads them. The effective group is swapped to the
// front, not rotated; the groups are one tag each.
TEST_F(Calls, AThreadUserArrivesWithTheTagsPeersExpect) {
  const ScopedUser restore;
  // Swapping 7 and 9 gives 9, 8, 7, where a rotation would give 9, 7, 8. The address 0x0A000001 is
  // 167772161 in decimal.
  ThreadUser::Set(1234, std::vector<uint32_t>{7, 8, 9}, 9, "sealed", 0x0A000001);
  ASSERT_EQ(Read(), 0);
  const auto sent = cluster_.Requests<PermissionRequest>(PermissionProc).back().creds();
  EXPECT_EQ(test::RunProgram({"protoc", "--decode_raw"}, sent.SerializeAsString()).output,
            "1: 1234\n2: 9\n2: 8\n2: 7\n5: 167772161\n10: \"sealed\"\n");
}

TEST_F(Calls, ManyThreadsKeepTheirOwnUsersAndAnotherProcessCountsThem) {
  constexpr uint32_t kThreads = 8, kCallsEach = 50;
  {
    std::vector<std::jthread> threads;
    for (uint32_t uid = 1; uid <= kThreads; ++uid) {
      threads.emplace_back([this, uid] {
        // The uid is also sent as the access mask, and the group is uid + 100. Each request thus
        // carries what its credentials must be, and a mix-up between threads shows in the request
        // itself.
        ThreadUser::Set(uid, std::vector{uid + 100});
        uint32_t granted = 0;
        for (uint32_t i = 0; i < kCallsEach; ++i) {
          EXPECT_EQ(client_->GetUserPermission(file_, uid, &granted), 0);
        }
      });
    }
  }
  // The block above has ended, which joined its jthreads, so the recorded requests are complete.
  for (const auto& request : cluster_.Requests<PermissionRequest>(PermissionProc)) {
    ASSERT_EQ(request.creds().uid(), request.access());
    ASSERT_THAT(request.creds().gids(), ElementsAre(request.access() + 100));
  }

  // A separate process attaches the segment read-only, which proves that the counters can be read
  // from outside the client.
  const pid_t viewer = fork();
  if (viewer == 0) {
    const ClientStats& seen =
        static_cast<Stats*>(shmat(ClientStatsShmid(), nullptr, SHM_RDONLY))->client;
    // The child reports through its exit status: 0 if both totals are 8 * 50 = 400 and nothing is
    // in progress. _exit skips the destructors and exit handlers inherited from the parent.
    _exit(seen.fsrpcscompleted != kThreads * kCallsEach || seen.rpcsinprogress != 0 ||
          seen.totalrpcscompleted != kThreads * kCallsEach || seen.fsrpcsinprogress != 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(viewer, &status, 0), viewer);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vekt::fs
