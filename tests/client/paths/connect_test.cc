/*
 * Checks how a connect finds its cluster and options, and how long the client it yields is shared.
 * A connect to "default" goes by the site file that Configure writes, a table connect by a file of
 * its own, and connectPath by the path or URI it is given. Tests therefore put their files in
 * place before the connect that should see them. The sharing test then follows one client from
 * concurrent connects through its releases to the sweep, on a clock that it moves by hand. The
 * last test covers the plain text handling of paths and needs no cluster.
 */
#include "client/connect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "client/client_config.h"
#include "client/client_registry.h"
#include "client/paths/file_info.h"
#include "client/paths/open_create.h"
#include "client/paths/path_names.h"
#include "cluster/identity/id_names.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

std::string CoreSite() { return test::HomeDir() + "/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml"; }

// Writes a whole site file holding just these keys. Names and values are pasted in as they are, so
// they must not contain characters that XML reserves.
void Configure(std::initializer_list<std::pair<std::string, std::string>> keys) {
  std::string xml;
  for (const auto& [name, value] : keys) {
    xml += "<property><name>" + name + "</name><value>" + value + "</value></property>";
  }
  test::PutFile(CoreSite(), "<configuration>" + xml + "</configuration>");
}

TEST(Connect, StartsOnceTheConfigurationExists) {
  MiniCluster cluster;
  std::filesystem::remove(CoreSite());
  // The failure is not remembered: the same call succeeds below, once the file exists.
  EXPECT_EQ(connectCluster("default", 0, false), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // The umask is read as decimal: 63 is 077 in octal, so getModeBits turns 0777 into 0700.
  Configure({{"fs.vekt.rathreads", "3"},
             {"fs.vekt.aggregate.writes", "false"},
             {"dfs.umask", "63"},
             {"fs.vekt.working.dir", "data/$USERNAME"}});
  ASSERT_NE(connectCluster("default", 0, false), nullptr);
  EXPECT_TRUE(test::Eventually([] { return test::ThreadNames("ReadAhead").size() == 3; }));
  EXPECT_EQ(setWriterThreads(2), 64);
  EXPECT_EQ(getModeBits(0777), 0700);
  const std::string user = apiCommonGetUserName(getuid());
  // A relative working directory is placed under /user/NAME, and $USERNAME inside it is replaced:
  // for a user u, data/$USERNAME becomes /user/u/data/u.
  EXPECT_EQ(getWorkingDirectory(), "/user/" + user + "/data/" + user);
  EXPECT_EQ(setWorkingDirectory(std::string(4090, 'x').c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Connect, ATableConnectReadsItsOwnFile) {
  MiniCluster cluster;
  const std::string file = test::HomeDir() + "/conf/dbclient.conf";
  std::filesystem::remove(file);
  EXPECT_EQ(connectVektDBCluster("default"), nullptr);
  // Only the first two settings show up as written. The file asks for 3 pool threads and 2
  // read-ahead threads, yet 10 and 0 are expected, and the line without an equals sign does not
  // make the connect fail.
  test::PutFile(file,
                "fs.vekt.pool.batch.size=5000\nDB.vekt.table.threshold.sec=7\n"
                "fs.vekt.pool.threads = 3\nfs.vekt.rathreads=2\njunk\n");
  EXPECT_NE(connectVektDBCluster("default"), nullptr);
  const VekClientInitParams params = CurrentInitParams();
  EXPECT_EQ(std::tuple(params.maxThreadPoolBatchSize, params.tableOpenThresholdSec,
                       params.numThreadPoolThreads, params.maxRAThreads),
            std::tuple(5000, 7, 10, 0));
}

TEST(Connect, APathOrUriChoosesTheCluster) {
  MiniCluster cluster, other({.name = "other"});
  const MiniCluster::Node zivu = other.NodeNamed("zivu1");
  const std::string authority =
      "127.0.0." + std::to_string(zivu.ip & 0xff) + ":" + std::to_string(zivu.port);
  // An empty name stands for a null client. A plain path goes to the default cluster, mini, while
  // a /vekt/NAME prefix or an authority picks another. Doubled slashes and an upper-case scheme
  // are accepted; a missing cluster name, a foreign scheme and a relative path are not.
  const std::pair<std::string, std::string> kCases[] = {{"/a", "mini"},
                                                        {"/vekt//other/a", "other"},
                                                        {"REDUZA:///vekt/other/a", "other"},
                                                        {"reduza://" + authority + "/a b", "other"},
                                                        {"/vekt/", ""},
                                                        {"reduza:", ""},
                                                        {"file:///a", ""},
                                                        {"relative", ""},
                                                        {"", ""}};
  for (const auto& [uri, name] : kCases) {
    const VekClient* client = connectPath(uri.c_str());
    EXPECT_EQ(client != nullptr ? client->clusterName() : "", name) << uri;
  }
}

// The site file's cluster is one of its own, named HOST:PORT, whatever the list calls the cluster
// at that address: it takes the options and the ticket of that name.
class SiteFileCluster : public testing::TestWithParam<std::string_view> {};

TEST_P(SiteFileCluster, TakesTheOptionsAndTheTicketOfItsName) {
  const std::string_view setUp = GetParam();
  MiniCluster cluster({.secure = setUp == "ticket"});
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const std::string authority =
      "127.0.0." + std::to_string(zivu.ip & 0xff) + ":" + std::to_string(zivu.port);
  Configure({{"fs.default.name", "reduza://" + authority}});
  if (setUp == "line") {
    // Appends, so the line for mini stays. The new line uses the authority both as the cluster's
    // name and as its address.
    std::ofstream(test::HomeDir() + "/conf/vekt-clusters.conf", std::ios::app)
        << authority << " secure=false " << authority << "\n";
  } else if (setUp == "ticket") {
    std::string tickets;
    ASSERT_EQ(ReadSmallFile(MiniCluster::TicketFile(), &tickets), 0);
    ASSERT_TRUE(tickets.starts_with("mini "));
    // substr(4) cuts off "mini" but keeps the blank after it, so "mini XYZ" becomes the authority
    // followed by " XYZ".
    test::PutFile(MiniCluster::TicketFile(), authority + tickets.substr(4));
  }
  const VekClient* client = connectCluster("default", 0, false);
  // The cluster itself is not secure here, but the options listed for mini do not carry over to
  // the name HOST:PORT, so the connect fails.
  if (setUp == "nothing") {
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(errno, 20020);
  } else {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->clusterName(), authority);
  }
}

INSTANTIATE_TEST_SUITE_P(Connect, SiteFileCluster, testing::Values("nothing", "line", "ticket"),
                         [](const testing::TestParamInfo<std::string_view>& info) {
                           // The value becomes part of the test's name, where googletest allows
                           // only letters, digits and underscores.
                           return std::string(info.param);
                         });

TEST(Connect, SharesOneClientUntilTheSweepTakesIt) {
  MiniCluster cluster;
  Configure({{"fs.vekt.stale.client.cleanup.interval", "60"}});
  ManualClock clock;
  VekClient* clients[16] = {};
  {
    // Each thread writes its own slot, and the jthreads join at the end of this block, so the
    // slots can be read below without a lock.
    std::vector<std::jthread> threads;
    for (VekClient*& client : clients) {
      threads.emplace_back([&client] { client = connectCluster("mini"); });
    }
  }
  VekClient* const shared = clients[0];
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(std::ranges::count(clients, shared), 16);
  // Each connect counts as one user, also when it is handed an existing client, so 16 releases are
  // due.
  EXPECT_EQ(shared->numConnected(), 16);
  // With true as the last argument the caller gets a client apart from the shared one, and ends it
  // itself.
  VekClient* const own = connectCluster("mini", 0, true);
  EXPECT_NE(own, shared);
  EXPECT_EQ(RemoveAndPurgeClient(own), 0);

  for (VekClient* client : clients) ReleaseClient(client);
  const uint64_t released = MonotonicMillis();
  // Idleness is counted on the monotonic clock, whatever is done to the wall clock.
  clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + 72h);
  const FCClusterConfEntry* entry = ccp()->LookupCluster("mini");
  ASSERT_TRUE(clock.AdvanceUntil(5min, [&] { return entry->GetClient() == nullptr; }));
  // Had idleness followed the wall clock, the jump of 72 hours would have let the sweep take the
  // client well before these 3,600,000 ms had passed.
  EXPECT_GT(MonotonicMillis(), released + 3600 * 1000);
  VekClient* const fresh = connectCluster("mini");
  // A freed address may be handed out again, so it is a working lookup, not a comparison with the
  // old pointer, that shows the new client to be usable.
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(lookupattr(fresh, "/"), 0);
}

TEST(PathNames, ParseAndNormalize) {
  const std::pair<const char*, const char*> kUris[] = {
      {"/a://b", "/a://b"}, {"Reduza://h:1/a/b", "/a/b"}, {"reduza://h", nullptr},
      {"reduza:/a", "/a"},  {"file:///a", nullptr},       {"a/b", "a/b"}};
  // EXPECT_STREQ takes two null pointers as equal and a null and a string as different, so the
  // null rows are checked too.
  for (const auto& [uri, path] : kUris) EXPECT_STREQ(parsePath(uri), path);
  // normalize edits the buffer in place, hence the copy of each pair. The string's size() is not
  // updated, so the result is read through c_str() up to its new end. Dots are left alone, and a
  // path of slashes keeps one.
  for (auto [text, tidy] : {std::pair<std::string, const char*>{"//a///b/", "/a/b"},
                            {"//", "/"},
                            {"/a/./../c", "/a/./../c"}}) {
    EXPECT_EQ(normalize(text.data()), 0);
    EXPECT_STREQ(text.c_str(), tidy);
  }
}

}  // namespace
}  // namespace vekt::fs
