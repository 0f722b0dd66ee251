#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/call/frame_pool.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

SetattrMsg Mode(uint32_t mode) {
  SetattrMsg attrs;
  attrs.set_mode(mode);
  return attrs;
}

class AsyncTreeRemovalTest : public testing::Test {
 protected:
  AsyncTreeRemovalTest() { clock.SkipSleeps(); }

  // A small tree below `top`, in this order of creation and so of listing, and a directory that
  // only a link in it leads to.
  void Plant(const std::string& top, const SetattrMsg& attrs = {}) {
    cluster.MakeDir(top, attrs);
    cluster.Put(top + "/1", "", attrs);
    cluster.MakeDir(top + "/sub", attrs);
    cluster.Put(top + "/sub/2", "", attrs);
    cluster.MakeDir(top + "/sub/deep", attrs);
    cluster.Put(top + "/sub/deep/3", "", attrs);
    cluster.Put(top + "/4", "", attrs);
    cluster.Symlink(top + "/link", "/outside");
    if (!cluster.Exists("/outside")) cluster.Put("/outside/kept", "");
  }

  // What the cluster holds below `path`, one path a line; it does not go far into loops.
  std::string Tree(const std::string& path = "", int depth = 0) {
    std::string text;
    for (const std::string& name : cluster.List(path.empty() ? "/" : path)) {
      const std::string child = path + "/" + name;
      text += child + "\n";
      const FileType type = cluster.Stat(child).attr.type();
      if ((type == FTDirectory || type == FTVolLink) && depth < 6) text += Tree(child, depth + 1);
    }
    return text;
  }

  // What the file servers were asked, in order, with the names that were removed.
  std::string Asked() {
    std::string text;
    for (const auto& call : cluster.Calls()) {
      if (call.program != FileServerProgramId) continue;
      text += std::to_string(call.procedure);
      if (call.procedure == UnlinkProc) text += " " + call.As<UnlinkRequest>().name();
      if (call.procedure == RmdirProc) text += " " + call.As<RmdirRequest>().name();
      text += "\n";
    }
    return text;
  }

  Fid FidOf(const std::string& path) { return cluster.Stat(path).fid; }

  ManualClock clock;
  MiniCluster cluster;
  const Fid root = FidOf("/");
};

// Each case runs on a fresh tree, once with each driver, which must do the same.
TEST_F(AsyncTreeRemovalTest, RemovesWhatTheBlockingRemovalRemoves) {
  const struct {
    const char* name;
    int err;
    std::function<void(VekClient&, int run)> arm = {};
    const char* emptied = nullptr;  // Empties and keeps this directory, in place of removing /t.
  } cases[] = {
      {"the whole tree", 0},
      {"emptied only", 0, {}, "/t"},
      {"an entry that cannot be removed", EACCES,
       [&](VekClient&, int) {
         cluster.On(UnlinkProc)
             .If<UnlinkRequest>([](auto& r) { return r.name() == "2"; })
             .Fail(EACCES);
       }},
      {"a subdirectory swapped for a link to what lies outside", ENOTDIR,
       [&](VekClient&, int) {
         cluster.On(UnlinkProc).Once().Before([&](auto&) {
           cluster.Remove("/t/sub");
           cluster.Symlink("/t/sub", "/outside");
         });
       }},
      {"replaced before it is listed", 0,
       [&](VekClient&, int) {
         cluster.On(ReaddirProc).Once().Before([&](auto&) {
           cluster.Remove("/t");
           cluster.Put("/t/new", "");
         });
       }},
      {"stale twice", ESTALE, [&](VekClient&, int) { cluster.On(ReaddirProc).Fail(ESTALE); }},
      {"a volume mounted inside", EBUSY,
       [&](VekClient&, int run) {
         cluster.CreateVolume("v" + std::to_string(run), "/t/mount");
         cluster.Put("/t/mount/file", "");
       }},
      {"a volume link back up into the tree", ELOOP,
       [&](VekClient& client, int run) {
         const std::string volume = "w" + std::to_string(run);
         cluster.CreateVolume(volume, "/t/mount");
         cluster.Put("/t/mount/file", "");
         const Fid sub = cluster.MakeDir("/t/mount/sub");
         ASSERT_EQ(client.createVolLink(volume, sub, "up", /*writeable=*/true, false), 0);
       },
       "/t/mount/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tree[2], asked[2];
    int err[2];
    for (const int run : {0, 1}) {
      if (cluster.Exists("/t")) cluster.Remove("/t");
      Plant("/t");
      TestClient client(cluster);
      if (c.arm) c.arm(*client, run);
      cluster.ClearCalls();
      const Fid emptied = c.emptied ? FidOf(c.emptied) : Fid();
      if (run == 0) {
        err[run] = c.emptied ? client->Rmdirs(emptied) : client->Rmdirs(root, "t");
      } else {
        Completions done;
        err[run] = done.Run(
            clock, c.emptied ? client->RmdirsAsync(emptied) : client->RmdirsAsync(root, "t"));
      }
      cluster.ClearRules();
      tree[run] = Tree();
      asked[run] = Asked();
    }
    EXPECT_EQ(err[0], c.err);
    EXPECT_EQ(err[1], err[0]);
    EXPECT_EQ(tree[1], tree[0]);
    EXPECT_EQ(asked[1], asked[0]);
    EXPECT_NE(tree[0].find("/outside/kept\n"), std::string::npos);
  }
}

TEST_F(AsyncTreeRemovalTest, RefusesANameThatIsNotOneComponent) {
  Plant("/t");
  TestClient client(cluster);
  Completions done;
  for (const char* name : {"", ".", "..", "../outside", "t/sub"}) {
    EXPECT_EQ(done.Run(clock, client->RmdirsAsync(root, name)), EINVAL) << name;
  }
  EXPECT_TRUE(cluster.Exists("/t/sub/deep/3"));
}

// One level of the walk holds a frame of its own; a second removal as deep needs no new ones. The
// work-area pool is there only once it is set up for such a process.
TEST_F(AsyncTreeRemovalTest, ADeepTreeGivesBackEveryWorkArea) {
  TestClient client(cluster);
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled);
    if (pooled) g_asyncWASlabs.Init(AsyncWASlabs::Client::POSIX_CLIENT_FUSE);
    std::string path = "/deep";
    for (int level = 0; level < 24; ++level, path += "/d") cluster.Put(path + "/file", "");
    const uint64_t frames = FramesFromHeap();
    Completions done;
    Async removal = client->RmdirsAsync(root, "deep");
    std::move(removal).Start(Completions::Done, &done, WAPool::kRmdirs);
    EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] { return done.count > 0; }));
    EXPECT_EQ(done.count.load(), 1);
    EXPECT_EQ(done.result, 0);
    EXPECT_FALSE(cluster.Exists("/deep"));
    if (pooled) {
      EXPECT_EQ(FramesFromHeap(), frames);
      const CWASlab::Counts counts = g_asyncWASlabs.pool(WAPool::kRmdirs)->counts();
      EXPECT_EQ(counts.active, 0u);
      EXPECT_EQ(counts.totalAllocCnt, 1u);
    }
  }
}

// Operations of two users, started from a plain thread and from a work queue, each end once and
// send every request as their user. The two volumes live on servers of their own, so the server
// tells whose a request was.
TEST_F(AsyncTreeRemovalTest, UsersOnAnyThreadEachEndOnceAsThemselves) {
  constexpr uint32_t kUids[] = {1001, 1002};
  const char* const kServers[] = {"fsrv2", "fsrv3"};
  CredentialsMsg given;  // For the second user, whose operations say so.
  given.set_uid(kUids[1]);
  given.add_gids(kUids[1]);
  for (const int user : {0, 1}) {
    const std::string top = "/u" + std::to_string(user);
    cluster.Place(cluster.CreateVolume("u" + std::to_string(user), top).cid(), {kServers[user]});
    for (const char* tree : {"/plain", "/queued"}) Plant(top + tree, Mode(0777));
    cluster.MakeDir(top + "/list", Mode(0777));
    for (int i = 0; i < 40; ++i) cluster.Put(top + "/list/" + std::to_string(i), "", Mode(0777));
  }
  TestClient client(cluster);
  client.SoftMount();
  cluster.ClearCalls();

  // The completion frees what the operation wrote to.
  struct Job {
    DirRecords records;
    std::atomic<int>* ends;
    size_t* listed;
    int* result;
  };
  constexpr size_t kJobs = 8;
  std::array<std::atomic<int>, kJobs> ends{};
  std::array<size_t, kJobs> listed{};
  std::array<int, kJobs> results{};
  const auto done = [](void* arg, int err) {
    auto* job = static_cast<Job*>(arg);
    *job->listed = job->records.size();
    *job->result = err;
    std::atomic<int>* ends = job->ends;
    delete job;
    ends->fetch_add(1);
  };
  struct FromQueue {
    static Async Run(uint32_t queue, Async operation) {
      co_await OnQueue(queue);
      co_return co_await std::move(operation);
    }
  };

  std::vector<std::jthread> threads;
  for (size_t i = 0; i < kJobs; ++i) {
    const int user = static_cast<int>(i % 2);
    const bool queued = i / 2 % 2 == 1;
    const bool listing = i >= 4;
    threads.emplace_back([&, i, user, queued, listing] {
      const std::string top = "/u" + std::to_string(user);
      const CredentialsMsg* creds = user == 1 ? &given : nullptr;
      const uint32_t gids[] = {kUids[0]};
      // The second user's thread is someone else, whom the given credentials override.
      ThreadUser::Set(user == 0 ? kUids[0] : 4444, gids);
      auto* job = new Job{{}, &ends[i], &listed[i], &results[i]};
      const auto make = [&]() -> Async {
        if (listing) {
          return client->ReaddirAsync(FidOf(top + "/list"), top + "/list", &job->records, {},
                                      nullptr, creds);
        }
        return client->RmdirsAsync(FidOf(top), queued ? "queued" : "plain", creds);
      };
      Async operation =
          queued ? FromQueue::Run(GetFsrvCpuQid(static_cast<uint32_t>(i)), make()) : make();
      std::move(operation).Start(done, job);
      ThreadUser::Clear();
    });
  }
  threads.clear();
  EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] {
    return std::ranges::all_of(ends, [](auto& count) { return count.load() > 0; });
  }));
  for (size_t i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ends[i].load(), 1);
    EXPECT_EQ(results[i], 0);
    EXPECT_EQ(listed[i], i >= 4 ? 40u : 0u);
  }
  for (const int user : {0, 1}) {
    EXPECT_EQ(cluster.List("/u" + std::to_string(user)), Names{"list"});
  }
  size_t asked[2] = {};
  for (const auto& call : cluster.Calls()) {
    if (call.program != FileServerProgramId) continue;
    for (const int user : {0, 1}) {
      if (call.node != kServers[user]) continue;
      ++asked[user];
      EXPECT_EQ(call.creds.uid(), kUids[user]) << call.node << " " << call.procedure;
    }
  }
  EXPECT_GT(asked[0], 20u);
  EXPECT_EQ(asked[1], asked[0]);
}

}  // namespace
}  // namespace vekt::fs
