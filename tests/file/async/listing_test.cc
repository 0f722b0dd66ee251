/*
 * Holds the asynchronous directory listing to the blocking one. Most checks run both against the
 * same cluster, each with a new client, and compare the error, the records as text, the end flag,
 * the requests as sent and the paths left in the cache. The blocking result is first checked
 * against fixed expectations, so that two equal failures do not pass for agreement. Further tests
 * hold or change a reply on its way, to see that a slow volume lookup leaves the directory's queue
 * free and that an old page caches no forgotten path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/cluster/call/async_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Everything a listing says of each entry, in order.
std::string Describe(const DirRecords& records) {
  std::ostringstream text;
  for (const auto& r : records) {
    text << r->name << " " << FidToString(r->fid) << " @" << r->offset << " type " << r->fileType
         << " mode " << r->mode << " uid " << r->uid << " size " << r->fileSize << " mtime "
         << r->mtime << " valid " << r->valid;
    if (r->volAttr) {
      text << " volume " << r->volAttr->volName << " " << r->volAttr->volLinkAttrType << " "
           << FidToString(r->volAttr->link);
    }
    // One newline for each record, which lets the failure test count records by counting lines.
    text << "\n";
  }
  return text.str();
}

struct Listed {
  int err = -1;
  std::string records;
  bool eod = false;
  std::vector<std::string> requests;  // As sent.
  // A default Fid stands for a path that was not in the cache.
  std::vector<Fid> cached;            // Of `kProbed`, by the fid cache of the client that listed.
};

void ExpectSame(const Listed& async, const Listed& blocking) {
  EXPECT_EQ(async.err, blocking.err);
  EXPECT_EQ(async.records, blocking.records);
  EXPECT_EQ(async.eod, blocking.eod);
  // EXPECT_TRUE keeps the raw request bytes out of the failure message.
  EXPECT_TRUE(async.requests == blocking.requests);
  EXPECT_EQ(async.cached, blocking.cached);
}

// The order matters: the results are stored in it, and a test reads places 0, 3 and 4 as the
// subdirectory, the link and the mount.
const char* const kProbed[] = {"/d/sub", "/d/file", "/d/entry-000007", "/d/link", "/d/mount"};

// Ends once, on the directory's queue.
struct Ending {
  static void Done(void* arg, int err) {
    auto* self = static_cast<Ending*>(arg);
    self->queue = CurrentWorkQueue();
    self->result = err;
    // The plain fields are written before the count goes up, so whoever sees a count above 0 may
    // read them. Raised first, the count would let the waiting test read a result not yet stored.
    self->count.fetch_add(1);
  }
  std::atomic<int> count = 0;
  uint32_t queue = 0;
  int result = -1;
};

Async VisitListing(uint32_t queue) {
  co_await OnQueue(queue);
  co_return 0;
}

class AsyncListingTest : public testing::Test {
 protected:
  AsyncListingTest() {
    clock.SkipSleeps();
    dir = cluster.MakeDir("/d");
    CreateRequest request;
    dir.CopyTo(request.mutable_parent());
    // With the subdirectory, the file, the link and the mount made below, these bring the
    // directory to 304 entries. The expected page and record counts depend on that number.
    for (int i = 0; i < 300; ++i) {
      request.set_name(StringPrintf("entry-%06d", i));
      EXPECT_EQ(cluster.Execute<CreateResponse>(CreateProc, request).status(), 0);
    }
    cluster.MakeDir("/d/sub");
    cluster.Put("/d/file", "contents");
    cluster.Symlink("/d/link", "file");
    volume = cluster.CreateVolume("v", "/d/mount");
  }

  // One listing by a client of its own; in paging mode, page after page until the end if `whole`.
  Listed List(bool async, ReaddirOptions options, bool whole = true) {
    // A new client starts with empty caches, so neither driver gains from what the other has
    // learned, and the cached paths read at the end come from this listing.
    TestClient client(cluster);
    cluster.ClearCalls();
    DirRecords records;
    Listed listed;
    do {
      // A page goes on from the last record's offset, or from 0 at the start. `options` is a copy,
      // so the caller's cookie stays as it was. Outside paging mode the loop body runs once.
      if (options.page) options.page->cookie = records.empty() ? 0 : records.back()->offset;
      if (!async) {
        listed.err = client->Readdir(dir, "/d", &records, options, &listed.eod);
      } else {
        Ending ending;
        client->ReaddirAsync(dir, "/d", &records, options, &listed.eod)
            .Start(Ending::Done, &ending);
        // Time stands still, so that both clients' caches age alike.
        EXPECT_TRUE(clock.AdvanceUntil(0ms, [&] { return ending.count > 0; }));
        // The callback must come exactly once, and on the queue that belongs to the directory,
        // wherever the listing waited in between.
        EXPECT_EQ(ending.count.load(), 1);
        EXPECT_EQ(ending.queue, QueueOf(dir));
        listed.err = ending.result;
      }
    } while (whole && options.page && listed.err == 0 && !listed.eod);
    listed.records = Describe(records);
    for (const auto& call : cluster.Calls(ReaddirProc)) listed.requests.push_back(call.request);
    for (const char* path : kProbed) {
      Fid fid;
      listed.cached.push_back(client->GetFidFromCache(path, &fid) ? fid : Fid());
    }
    return listed;
  }

  ManualClock clock;
  MiniCluster cluster;
  Fid dir;
  Fid volume;
};

TEST_F(AsyncListingTest, AgreesWithTheBlockingListingPageByPage) {
  const struct {
    const char* name;
    ReaddirOptions options;
    // The number of requests expected, or 0 where it is not checked. At 32 a page, nine requests
    // bring at most 288 of the 304 entries, so a tenth is needed; at 100 a page, three bring at
    // most 300, so a fourth is.
    size_t pages;
  } cases[] = {
      {"whole", {}, 1},
      {"32 a page, links shown", {.showVols = true, .numEntries = 32}, 10},
      {"without attributes or the fid cache",
       {.dontCacheFids = true, .needsChildAttrs = false, .numEntries = 100},
       4},
      {"hidden ones too", {.showHidden = true}, 1},
      {"paging mode", {.page = ReaddirPage{0, 4096}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Listed blocking = List(false, c.options);
    ASSERT_EQ(blocking.err, 0);
    EXPECT_TRUE(blocking.eod);
    if (c.pages != 0) {
      EXPECT_EQ(blocking.requests.size(), c.pages);
    }
    ExpectSame(List(true, c.options), blocking);
  }
  // What the comparisons rest on.
  const Listed whole = List(false, {.showVols = true});
  // The text puts the fid right after the name, so this finds the mount only if it shows the
  // volume's fid. The cache checks below show that the subdirectory's path is stored, but not
  // those of the link and the mount.
  EXPECT_NE(whole.records.find("mount " + FidToString(volume)), std::string::npos);
  EXPECT_NE(whole.records.find(" volume v "), std::string::npos);
  EXPECT_EQ(whole.cached[0], cluster.Stat("/d/sub").fid);
  EXPECT_EQ(whole.cached[3], Fid());
  EXPECT_EQ(whole.cached[4], Fid());
}

TEST_F(AsyncListingTest, FailsAsTheBlockingListingDoes) {
  const auto lines = [](const std::string& text) { return std::ranges::count(text, '\n'); };
  const struct {
    const char* name;
    std::function<void()> arm;
    ReaddirOptions options;
    int err;
    // How many records are left in spite of the fault. A refused second page keeps what the first
    // one brought, 48 records for the 50 entries asked for. A volume that is not found costs only
    // its own entry: 304 less the mount is 303, and the listing still succeeds.
    long records;
    bool eod = false;
  } cases[] = {
      {"a page that leads nowhere",
       [&] {
         // An empty page that is not the end gives no offset to go on from, so the listing has to
         // fail rather than ask for the same page for ever.
         cluster.On(ReaddirProc).EditReply<ReaddirResponse>([](auto& reply) {
           reply.clear_ent();
           reply.set_eod(false);
         });
       },
       {},
       EIO,
       0},
      {"the same in paging mode",
       [&] {
         cluster.On(ReaddirProc).EditReply<ReaddirResponse>([](auto& reply) {
           reply.set_eod(false);
         });
       },
       {.page = ReaddirPage{0, 1 << 20}},
       0,
       306},
      {"the second page refused",
       [&] { cluster.On(ReaddirProc).After(1).Fail(EACCES); },
       {.numEntries = 50},
       EACCES,
       48},
      {"a volume that cannot be found",
       [&] {
         cluster.On(ReaddirProc).EditReply<ReaddirResponse>([](auto& reply) {
           for (auto& entry : *reply.mutable_ent()) {
             if (entry.name() == "mount") entry.mutable_attr()->set_volname("no such volume");
           }
         });
       },
       {},
       0,
       303,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listed listed[2];
    for (const bool async : {false, true}) {
      // Armed again for each driver, because the rules are cleared after each run and `After(1)`
      // has to count from the start of the listing.
      c.arm();
      // One page only: the rule of the paging case denies the end in each reply, so a loop that
      // waits for `eod` could not stop on it.
      listed[async] = List(async, c.options, /*whole=*/false);
      cluster.ClearRules();
    }
    EXPECT_EQ(listed[0].err, c.err);
    EXPECT_EQ(lines(listed[0].records), c.records);
    EXPECT_EQ(listed[0].eod, c.eod);
    ExpectSame(listed[1], listed[0]);
  }
}

// Finding a volume waits for ZIVU, and meanwhile the directory's queue serves others. Each request
// of the listing is made for the user that it was given.
TEST_F(AsyncListingTest, WaitsForAVolumeOffTheQueue) {
  TestClient client(cluster);
  CredentialsMsg someone;
  someone.set_uid(4321);
  someone.add_gids(4321);
  cluster.ClearCalls();
  const auto forV = [](const zivu::ContainerRootLookupRequest& r) { return r.rootpath() == "v"; };
  minicluster::Gate gate =
      cluster.On(zivu::ContainerRootLookupProc).If<zivu::ContainerRootLookupRequest>(forV).Hold();
  DirRecords records;
  Ending listing;
  client->ReaddirAsync(dir, "/d", &records, {}, nullptr, &someone).Start(Ending::Done, &listing);
  // Without this wait the visit below might run before the listing has asked for the volume, and
  // would prove nothing.
  gate.WaitFor(1);
  Completions other;
  // The visit can end only if the queue is free while the lookup is still held.
  EXPECT_EQ(other.Run(clock, VisitListing(QueueOf(dir))), 0);
  EXPECT_EQ(listing.count.load(), 0);
  gate.Open();
  EXPECT_TRUE(clock.AdvanceUntil(100ms, [&] { return listing.count > 0; }));
  EXPECT_EQ(listing.result, 0);
  const auto mount = std::ranges::find_if(records, [](auto& r) { return r->name == "mount"s; });
  ASSERT_NE(mount, records.end());
  EXPECT_EQ((*mount)->fid, volume);
  EXPECT_TRUE((*mount)->isDirectory());

  size_t asked = 0;
  for (const auto& call : cluster.Calls()) {
    const bool volumeLookup =
        call.Is(zivu::ContainerRootLookupProc) && forV(call.As<zivu::ContainerRootLookupRequest>());
    // Only requests to the file server and the lookup of "v" are checked for the user; other calls
    // are passed over.
    if (call.program != FileServerProgramId && !volumeLookup) continue;
    ++asked;
    EXPECT_EQ(call.creds.uid(), 4321u) << call.program << "." << call.procedure;
  }
  EXPECT_GE(asked, 3u);  // The listing, the volume and its root's attributes.
}

// Neither driver caches a path that no lookup could be given.
TEST_F(AsyncListingTest, CachesNoPathTooLongToName) {
  cluster.Put("/d/sub/a", "");
  cluster.Put("/d/sub/ab", "");
  // The directory is found by its fid, so this name serves only to build the cache paths. "/ab"
  // makes 4096 characters, one too many.
  const std::string dirname = "/" + std::string(4092, 'x');  // Then "/a" makes 4095 characters.
  for (const bool async : {false, true}) {
    TestClient client(cluster);
    DirRecords records;
    const Fid sub = cluster.Stat("/d/sub").fid;
    if (async) {
      Completions done;
      EXPECT_EQ(done.Run(clock, client->ReaddirAsync(sub, dirname, &records)), 0);
    } else {
      EXPECT_EQ(client->Readdir(sub, dirname, &records), 0);
    }
    // A path that is too long costs the cache entry, not the record.
    ASSERT_EQ(records.size(), 2u);
    Fid fid;
    EXPECT_TRUE(client->GetFidFromCache(dirname + "/a", &fid));
    EXPECT_EQ(fid, records[0]->fid);
    EXPECT_FALSE(client->GetFidFromCache(dirname + "/ab", &fid));
  }
}

// A page is on its way when a file in it is replaced and its path forgotten: either driver shows
// the file that was there, but leaves no path to it in the cache. A listing asked for after the
// forget stores the path as before.
TEST_F(AsyncListingTest, APageOlderThanAForgetLeavesNoPath) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    TestClient client(cluster);
    const Fid old = cluster.Stat("/d/file").fid;
    // Runs once the page with the old file is made but before the client reads it. The cluster is
    // changed behind the client's back, so it is the forget that tells the client not to store the
    // path from this page.
    cluster.On(ReaddirProc).Once().EditBytes([&](std::string&, std::string&) {
      cluster.Remove("/d/file");
      cluster.Put("/d/file", "replaced");
      client->DeletePathFromCache("/d/file");
    });
    const auto list = [&] {
      DirRecords records;
      if (async) {
        Completions done;
        EXPECT_EQ(done.Run(clock, client->ReaddirAsync(dir, "/d", &records)), 0);
      } else {
        EXPECT_EQ(client->Readdir(dir, "/d", &records), 0);
      }
      const auto file = std::ranges::find_if(records, [](auto& r) { return r->name == "file"s; });
      return file == records.end() ? Fid() : (*file)->fid;
    };
    EXPECT_EQ(list(), old);
    Fid fid;
    EXPECT_FALSE(client->GetFidFromCache("/d/file", &fid));

    const Fid now = cluster.Stat("/d/file").fid;
    ASSERT_NE(now, old);
    // The rule was good for one reply, so this page arrives untouched.
    EXPECT_EQ(list(), now);
    EXPECT_TRUE(client->GetFidFromCache("/d/file", &fid));
    EXPECT_EQ(fid, now);
  }
}

}  // namespace
}  // namespace vekt::fs
