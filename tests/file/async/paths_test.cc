/*
 * Runs the same path lookups through a blocking client and an asynchronous one against a single
 * small cluster, and compares error, fid, trailing path and number of walk requests. The fixture
 * builds the tree and wraps each kind of lookup so that its result comes back as one comparable
 * value. Asynchronous lookups report through a callback that records the queue they ended on and
 * how often they ended. Further tests start lookups from a work queue, hold a server call with a
 * gate and check that the queue still serves others meanwhile. The last part compares directory
 * creation in the same way, including lost replies and a server that rejects the newer procedure.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu_queue.h"
#include "cluster/settings/settings.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// The same lookup, started by an operation that is on a work queue already.
Async FromQueue(VekClient& client, std::string path, Fid* fid, LookupOptions options) {
  // From here on the coroutine runs on that queue, so the lookup below is started by one of its
  // threads and not by the test's. The path is taken by value because the caller's string may be
  // gone by then, while client and fid must outlive the operation.
  co_await OnQueue(GetFsrvCpuQid(7));
  co_return co_await client.LookupFidAsync(std::move(path), fid, options);
}

// Records where and how often a lookup ended.
struct PathEnding {
  // Queue and result are written before the count goes up, so whoever sees a count above 0 may
  // read both. The count is added to rather than set, so that a second ending shows as 2.
  static void Done(void* arg, int err) {
    auto* self = static_cast<PathEnding*>(arg);
    self->queue = CurrentWorkQueue();
    self->result = err;
    self->count.fetch_add(1);
  }

  std::atomic<int> count = 0;
  uint32_t queue = 0;
  // Not 0, so a lookup that has yet to end cannot pass for a success.
  int result = -1;
};

// One tree over three containers, walked by the blocking lookup of one client and the asynchronous
// lookup of another, which must agree on every answer and on what it cost.
class AsyncPathsTest : public testing::Test {
 protected:
  // The path to "deep" crosses two volume borders, first into "outer" and then into "inner". The
  // links cover relative, absolute, dangling and looping targets as well as one that leaves the
  // cluster.
  AsyncPathsTest() {
    blocking_.SoftMount();
    async_.SoftMount();
    cluster_.MakeDir("/top/dir");
    file_ = cluster_.Put("/top/dir/file", "12345");
    cluster_.CreateVolume("outer", "/top/outer");
    cluster_.MakeDir("/top/outer/sub");
    cluster_.CreateVolume("inner", "/top/outer/sub/inner");
    cluster_.Put("/top/outer/sub/inner/deep", "");
    cluster_.Symlink("/top/dir/rel", "file");
    cluster_.Symlink("/top/dir/up", "../outer/sub/inner/deep");
    // From /top/outer/sub/inner the three ".." lead to /top, then dir/rel is itself a link to
    // file, so this one path leaves two volumes and follows two links to end at /top/dir/file.
    cluster_.Symlink("/top/outer/sub/inner/back", "../../../dir/rel");
    cluster_.Symlink("/top/abs", "/top/outer/sub/inner");
    cluster_.Symlink("/top/dangling", "dir/none");
    cluster_.Symlink("/top/away", "/vekt/mini2/there");
    cluster_.Symlink("/top/self", "self");
    dir_ = cluster_.Stat("/top/dir").fid;
  }

  // Compared as a whole: two lookups with the same fid still differ if one of them needed more
  // requests, which is how a difference in caching shows.
  struct Answer {
    int err;
    Fid fid;
    std::string trail;
    size_t walks;  // Requests it took.
    bool operator==(const Answer&) const = default;
    // gtest finds this by argument-dependent lookup and prints it when two answers differ.
    friend void PrintTo(const Answer& a, std::ostream* out) {
      *out << "err " << a.err << " fid " << FidToString(a.fid) << " trail " << a.trail << " walks "
           << a.walks;
    }
  };

  // The options are a copy, so pointing trailpath at a local string does not reach the caller. The
  // recorded calls are cleared first, so that the count covers this lookup alone.
  Answer Blocking(const std::string& path, LookupOptions options) {
    std::string trail;
    options.trailpath = &trail;
    cluster_.ClearCalls();
    Fid fid;
    const int err = blocking_->LookupFid(path, &fid, options);
    return {err, fid, trail, cluster_.Count(PathWalkPlusProc)};
  }

  // Time stands still unless the walk must wait, so that both clients' caches age alike.
  Answer Async(const std::string& path, LookupOptions options,
               std::chrono::microseconds step = 0ms) {
    std::string trail;
    options.trailpath = &trail;
    cluster_.ClearCalls();
    Fid fid;
    PathEnding ending;
    // The lookup writes to locals of this function, so the wait below has to come before the
    // return.
    async_->LookupFidAsync(path, &fid, options).Start(PathEnding::Done, &ending);
    EXPECT_TRUE(clock_.AdvanceUntil(step, [&] { return ending.count > 0; }));
    EXPECT_EQ(ending.count.load(), 1);
    // A lookup ends on the queue that belongs to its starting fid, whichever thread started it.
    // Without a starting fid, the queue of a default Fid is expected.
    EXPECT_EQ(ending.queue, QueueOf(options.startFid.value_or(Fid()))) << path;
    return {ending.result, fid, trail, cluster_.Count(PathWalkPlusProc)};
  }

  // Members are built in this order and destroyed in reverse: the clock outlives the cluster, and
  // the cluster outlives the two clients that refer to it.
  ManualClock clock_;
  MiniCluster cluster_;
  TestClient blocking_{cluster_};
  TestClient async_{cluster_};
  Fid file_;
  Fid dir_;
};

TEST_F(AsyncPathsTest, AgreesWithTheBlockingWalkColdAndWarm) {
  const struct {
    const char* path;
    bool relative;
    bool follow;
  } cases[] = {
      {"/top/dir/file", false, true},
      {"/top/dir/rel", false, true},
      {"/top/dir/rel", false, false},
      {"up", true, true},
      {"rel", true, true},
      {"/top/outer/sub/inner/back", false, true},
      {"/top/abs/deep", false, true},
      {"/top/abs", false, false},
      {"/top/outer/sub/inner", false, true},
      {"/top/dangling", false, true},
      {"/top/dir/none/x", false, true},
      {"/top/dir/file/x", false, true},
      {"/top/self", false, true},
      {"/top/away/x//y", false, true},
  };
  // Each case runs four times on each client: two rounds past the cache, then two with it. Both
  // clients see the same sequence, so their caches should hold the same entries whenever a case is
  // compared.
  for (const bool skipCache : {true, false}) {
    for (const int round : {0, 1}) {  // Cold, then from what the first round cached.
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " follow " << c.follow << " round " << round
                                        << " skipCache " << skipCache);
        VekClntFileAttr blockingAttr;
        VekClntFileAttr asyncAttr;
        LookupOptions options{.resolveLast = c.follow, .skipCache = skipCache};
        // "up" and "rel" are names in /top/dir and mean nothing without this starting point.
        if (c.relative) options.startFid = dir_;
        options.fattr = &blockingAttr;
        const Answer expected = Blocking(c.path, options);
        // Each client fills attributes of its own; with a shared struct the comparison below would
        // hold even if the second lookup wrote nothing.
        options.fattr = &asyncAttr;
        EXPECT_EQ(Async(c.path, options), expected);
        EXPECT_EQ(asyncAttr.fileSize, blockingAttr.fileSize);
        EXPECT_EQ(asyncAttr.volAttr == nullptr, blockingAttr.volAttr == nullptr);
      }
    }
  }
  // Agreement alone would also hold if both walks were wrong in the same way, so a few answers are
  // pinned to known values.
  EXPECT_EQ(Async("/top/dir/file", {}).fid, file_);
  EXPECT_EQ(Async("/top/self", {}).err, ELOOP);
  EXPECT_EQ(Async("/top/dangling", {}).err, ENOENT);
  EXPECT_EQ(Async("/top/away/x", {}).err, kErrOtherCluster);
}

TEST_F(AsyncPathsTest, StopsAtABucketAndLooksAMovedVolumeUpOnceMore) {
  MkdirRequest make;
  dir_.CopyTo(make.mutable_parent());
  make.set_name("bucket");
  make.mutable_sattr()->set_mode(0777);
  const Fid bucket = cluster_.Execute<MkdirResponse>(S3CreateBucketDirProc, make).child();
  cluster_.Put("/top/dir/bucket/x/y", "");
  for (const bool cold : {true, false}) {
    SCOPED_TRACE(cold);
    const LookupOptions options{.skipCache = cold, .abortAtS3Bucket = true};
    const Answer expected = Blocking("/top/dir/bucket/x/y", options);
    // The walk ends at the bucket with its fid and leaves "/x/y" as the trail. The number of walks
    // is copied from the answer itself, so this line does not check it; the next one does, between
    // the clients.
    EXPECT_EQ(expected, (Answer{ES3Bucket, bucket, "/x/y", expected.walks}));
    EXPECT_EQ(Async("/top/dir/bucket/x/y", options), expected);
    // The next round starts from a cached prefix.
    EXPECT_EQ(Blocking("/top/dir/bucket/x/y", {}).err, 0);
    EXPECT_EQ(Async("/top/dir/bucket/x/y", {}).err, 0);
  }

  clock_.SkipSleeps();  // The blocking walk waits before it asks again.
  cluster_.CreateVolume("data", "/top/data");
  for (const bool skipCache : {false, true}) {
    SCOPED_TRACE(skipCache);
    EXPECT_EQ(Blocking("/top/data", {.skipCache = true}).err, 0);
    EXPECT_EQ(Async("/top/data", {.skipCache = true}).err, 0);  // Both remember the old root.
    // The volume comes back under the same name and path, which leaves both clients with a root
    // that no longer exists.
    cluster_.RemoveVolume("data");
    const Fid root = cluster_.CreateVolume("data", "/top/data");
    // The file is named after the new root, so a round with another root also has a path of its
    // own, which neither client has looked up before.
    const std::string path = "/top/data/" + FidToString(root);
    const Fid file = cluster_.Put(path, "");
    const Answer expected = Blocking(path, {.skipCache = skipCache});
    EXPECT_EQ(expected.fid, file);
    // The clock has to move here, because the walk waits before it looks the volume up again. The
    // comparison includes the requests spent on the stale root.
    EXPECT_EQ(Async(path, {.skipCache = skipCache}, 100ms), expected);
  }
}

// link0 is a file and each linkN points to the one before it, so link31 takes 31 steps and still
// resolves, while link32 takes 32 and ends with ELOOP.
TEST_F(AsyncPathsTest, FollowsAtMost31Links) {
  const Fid target = cluster_.Put("/link0", "");
  for (int i = 1; i <= 32; ++i) {
    cluster_.Symlink("/link" + std::to_string(i), "link" + std::to_string(i - 1));
  }
  std::string volumes;
  // The path grows by "/v" before each call, so v1 is at /v, v2 at /v/v and v32 lies 32 names
  // deep, every name on the way being the root of a volume.
  for (int i = 1; i <= 32; ++i) cluster_.CreateVolume("v" + std::to_string(i), volumes += "/v");
  for (const int round : {0, 1}) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Async("/link31", {}), Blocking("/link31", {}));
    EXPECT_EQ(Async("/link31", {}).fid, target);
    EXPECT_EQ(Async("/link32", {}).err, ELOOP);
    // Entering a volume counts towards the same limit as following a link: 32 nested volumes are
    // too many, and cutting the first "/v" off leaves 31, which pass.
    EXPECT_EQ(Async(volumes, {}).err, ELOOP);
    EXPECT_EQ(Async(volumes.substr(2), {}).err, 0);
  }
}

TEST_F(AsyncPathsTest, NeverServesOneUserFromAnothersEntries) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user named nobody";
  CredentialsMsg stranger;
  stranger.set_uid(nobody->pw_uid);
  stranger.add_gids(nobody->pw_gid);
  // Only the asynchronous client's own user may enter /private, so the answer for anyone else has
  // to be EACCES, even when the path is cached already.
  SetattrMsg closed;
  closed.set_mode(0700);
  closed.set_uid(async_->defaultUser().clientUid);
  cluster_.MakeDir("/private", closed);
  const Fid secret = cluster_.Put("/private/file", "");

  for (const LookupOptions& other :
       {LookupOptions{.username = "nobody"}, LookupOptions{.userCreds = &stranger}}) {
    // The refusal drops the owner's entries, so each stranger meets them freshly cached.
    EXPECT_EQ(Async("/private/file", {}).fid, secret);
    // No walk at all proves that the entry is cached. Without this check the refusal below could
    // simply come from a cold cache.
    EXPECT_EQ(Async("/private/file", {}).walks, 0u);
    EXPECT_EQ(Async("/private/file", other).err, EACCES);
  }
  EXPECT_EQ(Async("/private", {.username = "no such user"}).err, EINVAL);

  // From a work queue, where finding a named user's uid must not hold the queue up.
  Completions completions;
  Fid fid;
  EXPECT_EQ(completions.Run(clock_, FromQueue(*async_, "/private/file", &fid, {})), 0);
  EXPECT_EQ(fid, secret);
  EXPECT_EQ(
      completions.Run(clock_, FromQueue(*async_, "/private/file", &fid, {.username = "nobody"})),
      EACCES);
}

// Nor must a thread that serves some other queue wait while ZIVU is asked who a user is.
TEST_F(AsyncPathsTest, FindsANamedUserOffEveryQueue) {
  // The setting is global and is put back at the end, since later tests in this process would see
  // it too.
  g_settings.resolveUserAtServer = true;
  const LookupOptions named{.username = "nobody"};
  // Taken before the gate is in place. Whatever the lookup gives for this user, the held one must
  // end the same way.
  const int expected = Async("/top/dir/file", named).err;
  minicluster::Gate gate = cluster_.On(zivu::ResolveUserProc).Hold();
  Fid fid;
  PathEnding ending;
  std::atomic<bool> started = false;
  // A thread of its own takes on a CpuQ_FS queue id and starts the lookup. It is declared after
  // everything it uses, so it is joined before those locals go away.
  std::jthread caller([&] {
    SetMyCpuQid(CpuQ_FS, 0);
    async_->LookupFidAsync("/top/dir/file", &fid, named).Start(PathEnding::Done, &ending);
    started = true;
  });
  gate.WaitFor(1);
  // The gate is still closed, so Start can only have returned if it did not wait for the user to
  // be resolved.
  EXPECT_TRUE(test::Eventually([&] { return started.load(); }));
  gate.Open();
  EXPECT_TRUE(clock_.AdvanceUntil(100ms, [&] { return ending.count > 0; }));
  EXPECT_EQ(ending.count.load(), 1);
  EXPECT_EQ(ending.result, expected);
  g_settings.resolveUserAtServer = false;
}

// The volume lookups, which leave the queue for a thread that serves every user, go to ZIVU as the
// user that the walk is for, as do the walk's own requests.
TEST_F(AsyncPathsTest, LooksVolumesUpAsTheGivenUser) {
  CredentialsMsg someone;
  someone.set_uid(4321);
  someone.add_gids(4321);
  const Fid top = cluster_.Stat("/top").fid;
  cluster_.ClearCalls();
  Completions completions;
  Fid fid;
  // The mkdir finds the root of "outer" where the name stands; the walk then enters "inner".
  EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, "outer", {}, &fid, nullptr, &someone)),
            0);
  EXPECT_EQ(fid, cluster_.Stat("/top/outer").fid);
  EXPECT_EQ(completions.Run(clock_, async_->LookupFidAsync("/top/outer/sub/inner/deep", &fid,
                                                           {.userCreds = &someone})),
            0);
  EXPECT_EQ(fid, cluster_.Stat("/top/outer/sub/inner/deep").fid);
  size_t volumes = 0;
  for (const auto& call : cluster_.Calls()) {
    const bool volume = call.Is(zivu::ContainerRootLookupProc);
    // Calls to other programs are skipped; only file server requests and volume lookups must carry
    // the given user.
    if (call.program != FileServerProgramId && !volume) continue;
    volumes += volume ? 1 : 0;
    EXPECT_EQ(call.creds.uid(), 4321u) << call.program << "." << call.procedure;
  }
  // One lookup for "outer" and one for "inner". The walk passes through "outer" as well but must
  // not ask for it again.
  EXPECT_EQ(volumes, 2u);
}

// Does nothing but hop onto the queue, so it can finish only if a thread of that queue is free to
// run it.
Async VisitPaths(uint32_t queue) {
  co_await OnQueue(queue);
  co_return 0;
}

// ZIVU is asked for the root by a client that caches nothing, and for a volume on the way, while
// the queue that the walk is on serves others.
TEST_F(AsyncPathsTest, WaitsForTheRootAndForVolumesOffTheQueue) {
  ClientOptions options = OptionsFor(cluster_, nullptr);
  options.dontCache = true;
  // Handed back with PutClient at the end of the test.
  VekClient* uncached = VekClient::GetClient(options);
  ASSERT_NE(uncached, nullptr);
  const struct {
    VekClient* client;
    const char* path;
    const char* held;  // The volume whose lookup is held; null for any.
  } cases[] = {
      {async_.get(), "/top/outer/sub", "outer"},
      {uncached, "/top/dir/file", nullptr},  // After the other: a gate stays in the way once open.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto named = [&](const zivu::ContainerRootLookupRequest& r) {
      return c.held == nullptr || r.rootpath() == c.held;
    };
    minicluster::Gate gate = cluster_.On(zivu::ContainerRootLookupProc)
                                 .If<zivu::ContainerRootLookupRequest>(named)
                                 .Hold();
    Fid fid;
    PathEnding ending;
    FromQueue(*c.client, c.path, &fid, {}).Start(PathEnding::Done, &ending);
    // Once a volume lookup is held, the walk is known to be waiting, and only then does the visit
    // to the same queue prove anything.
    gate.WaitFor(1);
    Completions other;
    EXPECT_EQ(other.Run(clock_, VisitPaths(GetFsrvCpuQid(7))), 0);
    // Still 0, so the visitor got through while the walk was waiting and not after it had ended.
    EXPECT_EQ(ending.count.load(), 0);
    gate.Open();
    EXPECT_TRUE(clock_.AdvanceUntil(100ms, [&] { return ending.count > 0; }));
    EXPECT_EQ(ending.result, 0);
    EXPECT_EQ(fid, cluster_.Stat(c.path).fid);
  }
  VekClient::PutClient(uncached);
}

TEST_F(AsyncPathsTest, HandsOutTheRequestAndReplyOfTheLastWalk) {
  for (const char* path : {"/top/dir/none/x", "/top/abs/deep"}) {
    SCOPED_TRACE(path);
    PathWalkPlusRequest request[2];
    PathWalkPlusResponse reply[2];
    Fid fid[2];
    // A cached path can be answered without any walk, and then there would be no last request or
    // reply to compare.
    const LookupOptions options{.skipCache = true};
    const int err = blocking_->PathWalk(path, &fid[0], options, &request[0], &reply[0]);
    Completions completions;
    EXPECT_EQ(completions.Run(
                  clock_, async_->PathWalkAsync(path, &fid[1], options, &request[1], &reply[1])),
              err);
    // Equal sizes would also hold for two empty requests.
    EXPECT_GT(request[1].pathcomponents_size(), 0);
    EXPECT_EQ(request[1].pathcomponents_size(), request[0].pathcomponents_size());
    EXPECT_EQ(reply[1].pstatus(), reply[0].pstatus());
    EXPECT_EQ(reply[1].presult_size(), reply[0].presult_size());
    EXPECT_EQ(fid[1], fid[0]);
  }
}

// Paths repeat every 4 lookups and skipCache every 3, so the 48 cover all 12 combinations four
// times.
TEST_F(AsyncPathsTest, ManyInFlightEachEndOnce) {
  constexpr int kLookups = 48;
  // Sized once and never grown, because the running lookups hold pointers to the elements.
  std::vector<PathEnding> endings(kLookups);
  std::vector<Fid> fids(kLookups);
  const char* const paths[] = {"/top/dir/file", "/top/dir/rel", "/top/abs/deep", "/top/self"};
  for (int i = 0; i < kLookups; ++i) {
    async_->LookupFidAsync(paths[i % 4], &fids[i], {.skipCache = i % 3 == 0})
        .Start(PathEnding::Done, &endings[i]);
  }
  EXPECT_TRUE(clock_.AdvanceUntil(100ms, [&] {
    for (const PathEnding& e : endings) {
      if (e.count == 0) return false;
    }
    return true;
  }));
  for (int i = 0; i < kLookups; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(endings[i].count.load(), 1);
    const Answer expected = Blocking(paths[i % 4], {});
    EXPECT_EQ(endings[i].result, expected.err);
    // The self link ends with ELOOP, so there is no fid to compare for it.
    if (expected.err == 0) {
      EXPECT_EQ(fids[i], expected.fid);
    }
  }
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST_F(AsyncPathsTest, MkdirAgreesWithTheBlockingOneAndFollowsWhatExists) {
  const Fid top = cluster_.Stat("/top").fid;
  cluster_.Symlink("/top/todir", "dir");
  const struct {
    const char* name;
    int err;
    Fid fid;  // Default: a new directory.
  } cases[] = {
      {"dir", EEXIST, dir_},
      {"todir", 0, dir_},
      {"outer", 0, cluster_.Stat("/top/outer").fid},
      {"dangling", ENOENT, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fid blocking;
    // The names exist already and neither client creates anything, so the blocking call does not
    // change what the asynchronous one finds.
    ASSERT_EQ(blocking_->Mkdir(top, c.name, {}, &blocking, nullptr), c.err);
    Fid fid;
    VekClntFileAttr attr;
    Completions completions;
    EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, c.name, {}, &fid, &attr)), c.err);
    EXPECT_EQ(fid, blocking);
    if (c.err == 0) {
      EXPECT_EQ(fid, c.fid);
    }
  }

  Fid made;
  VekClntFileAttr attr;
  Completions completions;
  EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, "new", {.mode = 0750}, &made, &attr)),
            0);
  EXPECT_EQ(cluster_.Stat("/top/new").fid, made);
  EXPECT_TRUE(attr.isDirectory());

  // A server without the newer procedure makes the directory through the older one.
  cluster_.On(MkdirSUProc).Reject();
  cluster_.ClearCalls();
  EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, "older", {}, &made, &attr)), 0);
  EXPECT_EQ(cluster_.Stat("/top/older").fid, made);
  // One try of each: after the rejection the client turns to the older procedure instead of
  // repeating the newer one.
  EXPECT_EQ(cluster_.Count(MkdirSUProc), 1u);
  EXPECT_EQ(cluster_.Count(MkdirProc), 1u);

  // A reply that was lost: the resend finds the directory that the first try made, and that is
  // its success; a directory that was there before the call is still EEXIST.
  cluster_.ClearRules();
  cluster_.ClearCalls();
  // Both procedures lose one reply, as the client may use either after the rejection above. The
  // sum of 2 is the lost try and its resend, whichever was used.
  cluster_.On(MkdirSUProc).Once().DropReply();
  cluster_.On(MkdirProc).Once().DropReply();
  EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, "lost", {}, &made, &attr)), 0);
  EXPECT_EQ(cluster_.Count(MkdirSUProc) + cluster_.Count(MkdirProc), 2u);
  EXPECT_EQ(cluster_.Stat("/top/lost").fid, made);
  EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, "lost", {}, &made, &attr)), EEXIST);
  cluster_.ClearRules();

  // Credentials with a uid but no group are turned down before any request is sent, as the empty
  // call list shows.
  CredentialsMsg noGroups;
  noGroups.set_uid(4321);
  cluster_.ClearCalls();
  EXPECT_EQ(completions.Run(clock_, async_->MkdirAsync(top, "other", {}, &made, &attr, &noGroups)),
            EINVAL);
  EXPECT_TRUE(cluster_.Calls().empty());
}

}  // namespace
}  // namespace vekt::fs
