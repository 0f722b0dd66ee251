// The blocking and the asynchronous tiered reads, run side by side on the same offloaded files:
// the strategies that faults force, the descriptions that must never be read as data, the fills
// that readers share, and the user that every request carries.
#include "tests/tier/read/tiered_drivers.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/paths/open_create.h"
#include "cluster/identity/thread_user.h"
#include "cluster/identity/user_info.h"
#include "dispatch/task_executor.h"
#include "file/async/start_and_wait.h"
#include "file/data/read_args.h"
#include "file/handle/inode_plus.h"
#include "file/handle/page_cache.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "minicluster/control/control.pb.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/rpc/wire/wire_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"
#include "tier/async/async_tiered_reads.h"
#include "tier/read/gateway_reads.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// Each fault on the way forces the next strategy, with the waits that the mount calls for, and
// the read still gives the bytes or, where no strategy can, EIO.
TEST_P(TieredDrivers, FaultsChooseTheStrategies) {
  clock.SkipSleeps();
  const int kRebuild = 10033;  // The gateway cannot rebuild the erasure-coded data.
  const struct {
    const char* name;
    bool softMount;
    std::function<void(TieredDrivers&)> fault;
    int result;  // 0: the bytes.
    MiniCluster::Proc counted;
    size_t count;  // Calls of `counted`.
    std::vector<std::chrono::microseconds> waits;
  } kCases[] = {
      // Nothing goes through the gateway that the stripelets give.
      {"nothing wrong", false, [](TieredDrivers&) {}, 0, kGatewayRead, 0, {}},
      // A down container is not asked again: the gateway reads its stripelets' objects.
      {"container down",
       false,
       [](TieredDrivers& t) {
         t.cluster.On(kGetattr)
             .If<GetattrRequest>(
                 [&t](const GetattrRequest& request) { return t.IsStripelet(request.node()); })
             .Fail(EIO);
       },
       0,
       kRead,
       0,
       {}},
      // Refused stripelet reads fetch the tokens again, once per refusal.
      {"refused twice",
       false,
       [](TieredDrivers& t) { t.cluster.On(kRead).If(t.StripeletRead()).Times(2).Fail(EACCES); },
       0,
       kScan,
       3,
       {}},
      // The gateway cannot rebuild at first: 1, 2 and 3 seconds on a hard mount, then it can.
      {"unrebuildable, hard mount",
       false,
       [kRebuild](TieredDrivers& t) {
         t.cluster.On(kRead).If(t.StripeletRead()).Fail(EIO);
         t.cluster.On(kGatewayRead).Times(3).Fail(kRebuild);
       },
       0,
       kGatewayRead,
       4,
       {1s, 2s, 3s}},
      // On a soft mount two waits of a second, then EIO.
      {"unrebuildable, soft mount",
       true,
       [kRebuild](TieredDrivers& t) {
         t.cluster.On(kRead).If(t.StripeletRead()).Fail(EIO);
         t.cluster.On(kGatewayRead).Fail(kRebuild);
       },
       -EIO,
       kGatewayRead,
       4,
       {1s, 1s}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile("modes" + std::to_string(n++), 3 * kCluster);
    ASSERT_TRUE(inode);
    if (c.softMount) client.SoftMount();
    const size_t waited = Backoffs().size();
    c.fault(*this);
    cluster.ClearCalls();
    std::string got;
    // Within the file's first 64 KiB, which are one piece: one chunk read.
    const int result = Read(*inode, 1000, 50000, &got);
    if (c.result == 0) {
      EXPECT_EQ(result, 50000);
      EXPECT_TRUE(got == bytes.substr(1000, 50000)) << "other bytes than were written";
    } else {
      EXPECT_EQ(result, c.result);
    }
    const std::vector<ReadFileRequest> reads = cluster.Requests<ReadFileRequest>(kRead);
    if (c.counted.procedure == FileReadMCProc) {
      EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                              [this](const auto& r) { return IsStripelet(r.fid()); }),
                static_cast<long>(c.count))
          << "stripelets read";
    } else {
      EXPECT_EQ(cluster.Count(c.counted), c.count);
    }
    const std::vector<std::chrono::microseconds> waits = Backoffs();
    EXPECT_EQ(std::vector<std::chrono::microseconds>(waits.begin() + waited, waits.end()), c.waits);
    cluster.ClearRules();
    client->GetCidCache().setHardMount(true);
  }
}

// What the scan, the gateway or its data say wrongly is never read as data: each gives EIO.
TEST_P(TieredDrivers, UntrustworthyDescriptionsGiveEio) {
  using Locations = ferrygateway::GetVcdLocationsResponse;
  const struct {
    const char* name;
    std::function<void(TieredDrivers&)> fault;
  } kCases[] = {
      {"corrupted VCD",
       [](TieredDrivers& t) {
         t.cluster.On(kLocations).EditReply<Locations>([](Locations& reply) {
           for (auto& location : *reply.mutable_vcdlocationinfo())
             location.set_isvcdcorrupted(true);
         });
       }},
      {"missing location",
       [](TieredDrivers& t) {
         t.cluster.On(kLocations).EditReply<Locations>([](Locations& reply) {
           reply.mutable_vcdlocationinfo()->RemoveLast();
         });
       }},
      {"token index out of range",
       [](TieredDrivers& t) {
         t.cluster.On(kLocations).EditReply<Locations>([](Locations& reply) {
           for (auto& location : *reply.mutable_vcdlocationinfo()) {
             location.mutable_firstfrag()->set_tokenidx(99);
           }
         });
       }},
      {"clusters out of order",
       [](TieredDrivers& t) {
         t.cluster.On(kScan).EditReply<ScanFileClustersResponse>([](auto& reply) {
           if (reply.clusters_size() > 1) reply.mutable_clusters()->SwapElements(0, 1);
         });
       }},
      {"a cluster listed twice",
       [](TieredDrivers& t) {
         t.cluster.On(kScan).EditReply<ScanFileClustersResponse>([](auto& reply) {
           if (reply.clusters_size() > 1) *reply.mutable_clusters(1) = reply.clusters(0);
         });
       }},
      {"short gateway data",
       [](TieredDrivers& t) {
         t.cluster.On(kRead).If(t.StripeletRead()).Fail(EIO);
         t.cluster.On(kGatewayRead).EditBytes([](std::string&, std::string& data) {
           if (!data.empty()) data.pop_back();
         });
       }},
      {"long gateway data",
       [](TieredDrivers& t) {
         t.cluster.On(kRead).If(t.StripeletRead()).Fail(EIO);
         t.cluster.On(kGatewayRead).EditBytes([](std::string&, std::string& data) { data += "x"; });
       }},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile("eio" + std::to_string(n++), 3 * kCluster);
    ASSERT_TRUE(inode);
    c.fault(*this);
    std::string got;
    EXPECT_EQ(Read(*inode, kCluster + 100, 1000, &got), -EIO);
    cluster.ClearRules();
  }
}

// The wire names an object's offset in 32 bits: a read from 4 GiB on would read another range, so
// it is refused unsent; the last offset that fits goes out as it is.
TEST_P(TieredDrivers, ObjectReadsFrom4GiBOnAreRefusedUnsent) {
  const InodeRef inode = MakeFile("far", kCluster);
  ASSERT_TRUE(inode);
  FidMsg fid;
  inode->primaryFid().CopyTo(&fid);
  const std::string token = "not a token the gateway issued";
  char byte = 0;
  const iovec iov = {&byte, 1};
  for (const uint64_t offset :
       {uint64_t{1} << 32, (uint64_t{1} << 32) + 10, ~uint64_t{0}, (uint64_t{1} << 32) - 1}) {
    SCOPED_TRACE(offset);
    cluster.ClearCalls();
    const GatewayDataRead read =
        GatewayDataRead::Object(fid, offset, 1, {&iov, 1}, {}, &token, 0, /*isReadAhead=*/false);
    int result = 0;
    if (async()) {
      ASSERT_EQ(StartAndWait(client->asyncTieredReads().GatewayReadAsync(read, &result)), 0);
    } else {
      result = client->gatewayReads().Read(read);
    }
    const auto sent = cluster.Requests<ferrygateway::VcdDataReadRequest>(kGatewayRead);
    if (offset >> 32 != 0) {
      EXPECT_EQ(result, -EINVAL);
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].objoffset(), offset);
    }
  }
}

// A tier with wire security has the gateway seal what it sends; the reads open it and give the
// bytes written. Sealed data that does not open, that claims another length, or that comes where
// the locations promised it in the clear, is never data.
TEST_P(TieredDrivers, SealedGatewayDataOpensOrIsNeverData) {
  clock.SkipSleeps();
  minicluster::VolumeTierRecord tier = EcTier(gateway.id, gateway.ip, gateway.port);
  tier.set_wiresecurity(true);
  MakeVolume("sealed", tier);
  using Reply = ferrygateway::VcdDataReadResponse;
  std::mutex mutex;
  size_t sealed = 0, clear = 0;
  const struct {
    const char* name;
    std::function<void()> fault;
    int result;                // 0: the bytes.
    bool checkedCopy = false;  // Some of them from the gateway's checked copy.
  } kCases[] = {
      {"as sent",
       [&] {
         cluster.On(kGatewayRead).EditBytes([&](std::string& message, std::string& data) {
           Reply reply;
           reply.ParsePartialFromString(message);
           std::lock_guard lock(mutex);
           ++(reply.isdataencrypted() && !data.empty() ? sealed : clear);
         });
       },
       0},
      {"a changed byte once", [&] { cluster.On(kGatewayRead).Once().DamageData(); }, 0, true},
      {"a changed byte always", [&] { cluster.On(kGatewayRead).DamageData(); }, -EIO},
      {"a longer plain length",
       [&] {
         cluster.On(kGatewayRead).EditReply<Reply>([](Reply& reply) {
           reply.set_totaldatalen(reply.totaldatalen() + 1);
         });
       },
       -EIO},
      // The reply says it is sealed and carries its key, so it opens (and is checked) all the same.
      {"promised in the clear",
       [&] {
         cluster.On(kLocations).EditReply<ferrygateway::GetVcdLocationsResponse>([](auto& reply) {
           reply.set_wiresecurityenabled(false);
         });
       },
       0},
      {"promised in the clear, a changed byte",
       [&] {
         cluster.On(kLocations).EditReply<ferrygateway::GetVcdLocationsResponse>([](auto& reply) {
           reply.set_wiresecurityenabled(false);
         });
         cluster.On(kGatewayRead).DamageData();
       },
       -EIO},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile("sealed" + std::to_string(n++), 3 * kCluster);
    ASSERT_TRUE(inode);
    cluster.On(kRead).If(StripeletRead()).Fail(EIO);
    c.fault();
    cluster.ClearCalls();
    // The first piece alone, then one across the next two clusters.
    for (const auto& [offset, length] :
         {std::pair<uint64_t, uint32_t>{1000, 50000}, {kCluster + 100, 2 * kCluster - 200}}) {
      std::string got;
      const int result = Read(*inode, offset, length, &got);
      if (c.result != 0) {
        EXPECT_EQ(result, c.result);
        continue;
      }
      EXPECT_EQ(result, static_cast<int>(length));
      EXPECT_TRUE(got == bytes.substr(offset, length)) << "other bytes than were written";
    }
    if (c.result == 0) {
      const auto sent = cluster.Requests<ferrygateway::VcdDataReadRequest>(kGatewayRead);
      EXPECT_EQ(
          std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.has_objtoken(); }) !=
              static_cast<long>(sent.size()),
          c.checkedCopy);
    }
    cluster.ClearRules();
  }
  EXPECT_GE(sealed, 2u);
  EXPECT_EQ(clear, 0u);
}

// A gateway whose reply claims far more data than the read asked for, and sends none of it: the
// read fails with EIO at once, with no room made for the claim and the request not sent again,
// and the connection, which would wait for the claim, is closed.
TEST_P(TieredDrivers, AReplyClaimingMoreDataThanAskedIsRefused) {
  clock.SkipSleeps();
  std::optional<test::WireListener> liar(std::in_place, "127.0.0.1");
  MakeVolume("liar", EcTier(999, 0x7f000001, liar->port()));
  const FidMsg fid = cluster.Put("/liar/f", "x");

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  size_t requests = 0;
  bool closed = false;
  std::thread peer([&] {
    test::WireSocket socket = liar->Accept();
    const test::WireFrame request = socket.ReadFrame();
    {
      std::lock_guard lock(mutex);
      ++requests;
    }
    ferrygateway::VcdDataReadResponse reply;
    reply.set_totaldatalen(1000);
    std::string frame = request.Reply(reply.SerializeAsString()).Encode();
    // The frame's length leads it, high byte first: it now claims 1 GiB of data.
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(frame[i]);
    length += 1u << 30;
    for (int i = 3; i >= 0; --i, length >>= 8) frame[i] = static_cast<char>(length & 0xff);
    socket.Send(frame);
    closed = socket.AwaitClose();
    // A client that waits for the claimed bytes is let go in the end: the gateway is gone.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return finished; });
    socket.Close();
    liar.reset();
  });

  std::string buffer(1000, '\0');
  const iovec iov = {buffer.data(), buffer.size()};
  const std::string token = "object";
  const GatewayDataRead read =
      GatewayDataRead::Object(fid, 0, 1000, {&iov, 1}, {}, &token, 0, /*isReadAhead=*/false);
  int result = 0;
  if (async()) {
    EXPECT_EQ(StartAndWait(client->asyncTieredReads().GatewayReadAsync(read, &result)), 0);
  } else {
    result = client->gatewayReads().Read(read);
  }
  EXPECT_EQ(result, -EIO);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests, 1u);
    finished = true;
  }
  changed.notify_all();
  peer.join();
  EXPECT_TRUE(closed);
}

// A read that had a file's tokens marks the file offloaded, so that the data path's later reads
// go to the tier at once rather than to its chunk first, which the file server refuses.
TEST_P(TieredDrivers, AReadThatHadTokensSendsLaterReadsToTheTier) {
  const InodeRef inode = MakeFile("marked", 2 * kCluster);
  ASSERT_TRUE(inode);
  std::string got;
  ASSERT_EQ(Read(*inode, 100, kCluster, &got), static_cast<int>(kCluster));
  EXPECT_TRUE(inode->isOffloaded);
  cluster.ClearCalls();
  std::string again(kCluster, '\0');
  iovec iov{again.data(), again.size()};
  bool eof = false;
  ASSERT_EQ(client->ReadRPC({.inode = inode.get(),
                             .startOff = 100,
                             .reqLength = static_cast<uint32_t>(kCluster),
                             .iov = {&iov, 1},
                             .eofp = &eof}),
            static_cast<int>(kCluster));
  EXPECT_TRUE(again == bytes.substr(100, kCluster)) << "other bytes than were written";
  const auto reads = cluster.Requests<ReadFileRequest>(kRead);
  EXPECT_FALSE(reads.empty());
  for (const auto& request : reads) {
    EXPECT_TRUE(IsStripelet(request.fid())) << "a read of the file's own chunk";
  }
}

// Another client's write brings the cluster it changes back from the tier, whose stored bytes of
// it then are stale. A reader that still holds the inode, and the tokens that opened those bytes,
// reads the new ones at once, whether the cluster was read through the stripelets or the gateway,
// by its stripelet's token or, on a cache tier, by its location token; a stream that kept its pages
// shows them once its pages' lifetime is over, as for any file.
TEST_P(TieredDrivers, AnotherClientsWriteShowsAtOnce) {
  constexpr uint64_t kAt = 2 * kCluster + 12345, kWritten = 613;
  constexpr uint64_t kFrom = kAt / 8192 * 8192 - 8192;
  constexpr uint32_t kLength = 4 * 8192;
  const struct {
    const char* name;
    bool throughGateway;
    bool ecTier = true;  // Else the gateway reads the cluster's stored bytes by its VCD token.
  } kCases[] = {{"stripelets", false}, {"gateway", true}, {"gateway of a cache tier", true, false}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.ecTier) {
      minicluster::VolumeTierRecord cache = EcTier(gateway.id, gateway.ip, gateway.port);
      cache.set_ectier(false);
      MakeVolume("cache", cache);
    }
    const std::string name = "written" + std::to_string(n++);
    const InodeRef inode = MakeFile(name, 5 * kCluster);
    ASSERT_TRUE(inode);
    if (c.throughGateway) cluster.On(kRead).If(StripeletRead()).Fail(EIO);
    std::string got;
    ASSERT_EQ(Read(*inode, 0, static_cast<uint32_t>(bytes.size()), &got),
              static_cast<int>(bytes.size()));
    ASSERT_TRUE(got == bytes);
    const std::string path = root_ + name;
    const std::unique_ptr<InodePlus> kept = open(client.get(), INPUT_STREAM, path.c_str(), nullptr);
    ASSERT_TRUE(kept != nullptr && kept->createRACache(kept->getCacheSize()) == 0);
    std::string paged(kLength, '\0');
    ASSERT_EQ(kept->read(paged.data(), kFrom, kLength), static_cast<tSize>(kLength));
    ASSERT_TRUE(paged == bytes.substr(kFrom, kLength));

    TestClient other{cluster};
    const std::string patch = Noise(kWritten, 107);
    {
      const std::unique_ptr<InodePlus> out =
          open(other.get(), OUTPUT_STREAM, path.c_str(), nullptr);
      ASSERT_TRUE(out != nullptr && out->createRACache(out->getCacheSize()) == 0);
      ASSERT_EQ(out->write(true, patch.data(), kAt, static_cast<tSize>(kWritten)),
                static_cast<tSize>(kWritten));
      ASSERT_EQ(out->closeFile(true), 0);
    }
    bytes.replace(kAt, kWritten, patch);
    const std::string expected = bytes.substr(kFrom, kLength);

    cluster.ClearCalls();
    EXPECT_EQ(Read(*inode, kFrom, kLength, &got), static_cast<int>(kLength));
    EXPECT_TRUE(got == expected) << "the tier's old bytes";
    // The refusal of the old tokens made the reader ask where the cluster is now.
    EXPECT_GT(cluster.Count(kScan), 0u);
    clock.Advance(std::chrono::seconds(Page::kLifetimeSeconds + 1));
    std::fill(paged.begin(), paged.end(), '\0');
    EXPECT_EQ(kept->read(paged.data(), kFrom, kLength), static_cast<tSize>(kLength));
    EXPECT_TRUE(paged == expected) << "the stream's pages outlived their lifetime";
    EXPECT_EQ(kept->closeFile(false), 0);
    cluster.ClearRules();
  }
}

// Another client writes into a cluster that held nothing when this reader fetched its tokens, and
// the reader learns the file's new size. Past the end that the tokens were fetched for, they
// cannot tell what is there: the bytes read at once. In a hole within it they may read as zeros
// as a chunk's hole does, for no longer than a minute, though the tokens serve for ten.
TEST_P(TieredDrivers, AnotherClientsBytesWhereTheTokensSawNothing) {
  constexpr uint64_t kWritten = 5000, kAt = kChunk + 2 * kCluster + 500;
  const struct {
    const char* name;
    uint64_t fileSize;  // With holes past the bytes written; 0 for none.
    bool atOnce;
  } kCases[] = {{"past the end", 0, true},
                {"past the end, in the hole that ends the file", kAt - 400, true},
                {"in a hole", 2 * kChunk, false}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode =
        MakeFile("unseen" + std::to_string(n++), kChunk + 1000, FCT_LZ4, c.fileSize);
    ASSERT_TRUE(inode);
    std::string file = bytes;
    file.resize(std::max<uint64_t>(bytes.size(), c.fileSize), '\0');
    std::string got;
    ASSERT_EQ(Read(*inode, 0, static_cast<uint32_t>(file.size()), &got),
              static_cast<int>(file.size()));
    ASSERT_TRUE(got == file);

    TestClient other{cluster};
    const std::string patch = Noise(kWritten, 113);
    {
      const std::unique_ptr<InodePlus> out = open(
          other.get(), OUTPUT_STREAM, (root_ + "unseen" + std::to_string(n - 1)).c_str(), nullptr);
      ASSERT_TRUE(out != nullptr && out->createRACache(out->getCacheSize()) == 0);
      ASSERT_EQ(out->write(true, patch.data(), kAt, static_cast<tSize>(kWritten)),
                static_cast<tSize>(kWritten));
      ASSERT_EQ(out->closeFile(true), 0);
    }
    Refresh(*inode);
    ASSERT_EQ(inode->fileSize(), std::max(kAt + kWritten, c.fileSize));
    if (c.atOnce) {
      EXPECT_EQ(Read(*inode, kAt, kWritten, &got), static_cast<int>(kWritten));
      EXPECT_TRUE(got == patch) << "zeros in place of another client's bytes";
    }
    clock.Advance(std::chrono::seconds(kTokenHoleLifeSecs + 1));
    EXPECT_EQ(Read(*inode, kAt, kWritten, &got), static_cast<int>(kWritten));
    EXPECT_TRUE(got == patch) << "zeros in place of another client's bytes, a minute on";
  }
}

// A file whose end lies inside a cluster that held nothing: its last block is read padded to whole
// blocks, past that end. Nothing past the end is wanted, so the tokens that the first read fetched
// serve the reads after it, which ask the gateway nothing.
TEST_P(TieredDrivers, RepeatedReadsOfATailInAnEmptyClusterFetchItsTokensOnce) {
  const uint64_t kSize = kChunk + 2 * kCluster + 3000;  // Not a whole block.
  const InodeRef inode = MakeFile("tail", kChunk + 1000, FCT_LZ4, kSize);
  ASSERT_TRUE(inode);
  std::string got;
  for (int read = 0; read < 4; ++read) {
    SCOPED_TRACE(read);
    if (read == 1) cluster.ClearCalls();
    ASSERT_EQ(Read(*inode, kSize - 100, 100, &got), 100);
    EXPECT_EQ(got, std::string(100, '\0'));
  }
  EXPECT_EQ(cluster.Count(kScan), 0u);
}

// Another client empties an offloaded file and writes it anew: the chunks that the reader knew
// are gone, and their fids stale. The reader drops them and reads the new bytes at once, as a read
// of the file servers does; in a chunk of two groups of clusters, the tokens of the second, which
// were the old chunk's, are not taken for the new one's (there the old chunk had a hole).
TEST_P(TieredDrivers, AnotherClientsRewriteReadsAtOnce) {
  const struct {
    const char* name;
    uint64_t chunkSize;  // 0: the volume's.
    uint64_t size, fileSize;
  } kCases[] = {{"chunks of one group", 0, 3 * kChunk, 0},
                {"a chunk of two groups", 128 * kCluster, 129 * kCluster, 256 * kCluster}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.chunkSize != 0) UseChunks(c.chunkSize);
    const std::string name = "rewritten" + std::to_string(n++);
    const InodeRef inode = MakeFile(name, c.size, FCT_LZ4, c.fileSize);
    ASSERT_TRUE(inode);
    const uint64_t size = std::max(c.size, c.fileSize);
    std::string got;
    ASSERT_EQ(Read(*inode, 0, static_cast<uint32_t>(size), &got), static_cast<int>(size));

    TestClient other{cluster};
    const std::string anew = Noise(size, 127);
    {
      int err = 0;
      const std::unique_ptr<InodePlus> out =
          create(other.get(), (root_ + dir_ + name).c_str(), {.overwrite = true}, &err);
      ASSERT_TRUE(out != nullptr && out->createRACache(out->getCacheSize()) == 0) << err;
      ASSERT_EQ(out->write(true, anew.data(), 0, static_cast<tSize>(size)),
                static_cast<tSize>(size));
      ASSERT_EQ(out->closeFile(true), 0);
    }
    Refresh(*inode);
    // A group at a time: the first read finds the chunk stale, and the next has its new fid.
    constexpr uint64_t kGroup = kClustersPerAccessGroup * kCluster;
    for (uint64_t at = 0; at < size; at += kGroup) {
      SCOPED_TRACE(at);
      const auto length = static_cast<uint32_t>(std::min(kGroup, size - at));
      EXPECT_EQ(Read(*inode, at, length, &got), static_cast<int>(length));
      EXPECT_TRUE(got == anew.substr(at, length)) << "not the other client's bytes";
    }
  }
}

// Readers of several threads and two users share one scan and one location request per group
// and user. A fill that finds the file stale is tried again: four times in all without a thread,
// three by a blocking reader; and once all have, the read looks the chunk up afresh and fills
// again.
TEST_P(TieredDrivers, ReadersShareFillsAndRideOutStaleScans) {
  const InodeRef inode = MakeFile("shared", 2 * kChunk);
  ASSERT_TRUE(inode);
  cluster.ClearCalls();
  std::vector<std::thread> readers;
  std::vector<int> results(8, 0);
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      const ScopedUser user = As(r % 2 == 0 ? 1001 : 1002);
      std::string got;
      results[r] = Read(*inode, kChunk + 100 + 1000 * r, 3 * kCluster, &got);
      if (got.compare(0, 3 * kCluster, bytes, kChunk + 100 + 1000 * r, 3 * kCluster) != 0) {
        results[r] = -1;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const int result : results) EXPECT_EQ(result, static_cast<int>(3 * kCluster));
  // One group of one chunk, for each of two users.
  EXPECT_EQ(cluster.Count(kScan), 2u);
  EXPECT_EQ(cluster.Count(kLocations), 2u);

  // A read whose fills all find it stale looks its chunk up afresh and fills once more.
  const int attempts = async() ? 4 : 3;
  for (const int stale : {attempts - 1, attempts, 2 * attempts - 1, 2 * attempts}) {
    SCOPED_TRACE(stale);
    const InodeRef file = MakeFile("stale" + std::to_string(stale), kCluster);
    cluster.On(kLocations).Times(stale).Fail(ESTALE);
    cluster.ClearCalls();
    std::string got;
    EXPECT_EQ(Read(*file, 100, 1000, &got), stale < 2 * attempts ? 1000 : -ESTALE);
    EXPECT_EQ(cluster.Count(kLocations), static_cast<size_t>(std::min(stale + 1, 2 * attempts)));
    cluster.ClearRules();
  }
}

// Every request of a read carries its reader's user, also those sent after a lookup that had to
// wait for the cluster.
TEST_P(TieredDrivers, EveryRequestCarriesTheReadersUser) {
  // The reader is the thread's user, or the one whom the read's credentials name, as a daemon's
  // reads carry them for the user of each request while its threads act for themselves.
  CredentialsMsg given;
  {
    const ScopedUser user = As(4321);
    ASSERT_EQ(client->AddCredentials(&given), 0);
  }
  const struct {
    const char* name;
    const CredentialsMsg* creds;
    uint32_t uid;
  } kCases[] = {{"the thread's user", nullptr, 1234}, {"the read's credentials", &given, 4321}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile(std::string("user") + std::to_string(c.uid), 2 * kCluster);
    ASSERT_TRUE(inode);
    client->GetCidCache().RemoveEntryForCid(inode->primaryFid().cid);
    cluster.ClearCalls();
    {
      const ScopedUser user = As(1234);
      std::string got;
      ASSERT_EQ(Read(*inode, 5000, kCluster, &got, {}, c.creds), static_cast<int>(kCluster));
    }
    const auto check = [&c](const char* what, const auto& requests) {
      EXPECT_FALSE(requests.empty()) << what;
      for (const auto& request : requests) EXPECT_EQ(request.creds().uid(), c.uid) << what;
    };
    check("scans", cluster.Requests<ScanFileClustersRequest>(kScan));
    check("locations", cluster.Requests<ferrygateway::GetVcdLocationsRequest>(kLocations));
    check("reads", cluster.Requests<ReadFileRequest>(kRead));
  }
}

// Reads longer than one fetch of tokens may cover, from unaligned starts, into buffers cut at
// random (129 of them for 1 MiB, as a daemon's unaligned read gives), or into one aligned 64 KiB
// buffer, of compressed and plain stored blocks: the bytes written.
TEST_P(TieredDrivers, LongReadsAndAnyBuffersGiveTheBytes) {
  UseChunks(64 << 20);
  const struct {
    FileCompressionType ctype;
    size_t size;
    uint64_t offset;
    uint32_t length;
    std::vector<size_t> cuts;
  } kCases[] = {
      {FCT_ZLIB,
       (34 << 20) + 77,
       1000,
       (33 << 20) + 5,
       {8192 - 1000, 8192, 8192, 8191, 8193, 100, 65536}},
      {FCT_LZ4, 3 << 20, 4096 + 7, 1 << 20, {8192 - 7 - 4096, 8192}},
      {FCT_LZ4, 1 << 20, 3 * kCluster, 65536, {}},
      {FCT_OFF, 1 << 20, 3 * kCluster, 65536, {}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(n);
    const InodeRef inode = MakeFile("long" + std::to_string(n++), c.size, c.ctype);
    ASSERT_TRUE(inode);
    std::string got;
    ASSERT_EQ(Read(*inode, c.offset, c.length, &got, c.cuts), static_cast<int>(c.length));
    EXPECT_TRUE(got == bytes.substr(c.offset, c.length)) << "other bytes than were written";
  }
}

// Chunks that the file never wrote have no fid: their pieces read as zeros, over whatever the
// buffers held, beside the bytes of the chunk before them, and send nothing to the tier.
TEST_P(TieredDrivers, HolesReadAsZeros) {
  const InodeRef inode = MakeFile("sparse", kChunk, FCT_LZ4, 3 * kChunk);
  ASSERT_TRUE(inode);
  ASSERT_EQ(inode->fileSize(), 3 * kChunk);
  const struct {
    uint64_t offset;
    uint32_t length;
    std::vector<size_t> cuts;
  } kCases[] = {
      {kChunk, 1000, {}},
      {kChunk + 5, static_cast<uint32_t>(2 * kChunk - 5), {7, 4096, 65536}},
      {kChunk - 100, static_cast<uint32_t>(kChunk + 200), {}},
      {3 * kChunk - 10, 100, {}},  // Clipped at the end of the file.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    const uint64_t end = std::min(c.offset + c.length, 3 * kChunk);
    std::string want(end - c.offset, '\0');
    if (c.offset < kChunk) want.replace(0, kChunk - c.offset, bytes.substr(c.offset));
    cluster.ClearCalls();
    std::string got;
    ASSERT_EQ(Read(*inode, c.offset, c.length, &got, c.cuts), static_cast<int>(want.size()));
    EXPECT_TRUE(got.substr(0, want.size()) == want) << "other bytes than zeros after the data";
    if (c.offset >= kChunk) {
      EXPECT_EQ(cluster.Count(kScan), 0u);
    }
  }
}

// A stripelet whose attributes give fewer blocks than a stripelet holds is not read: its bytes
// come from the gateway, and the trace gives the blocks, the size and the stripelet's length.
TEST_P(TieredDrivers, AShortStripeletIsNotRead) {
  clock.SkipSleeps();
  TraceCapture trace;
  GT().SetLevel(Module::Client, TraceLevel::Debug);
  const InodeRef inode = MakeFile("short", 3 * kCluster);
  ASSERT_TRUE(inode);
  cluster.On(kGetattr)
      .If<GetattrRequest>(
          [this](const GetattrRequest& request) { return IsStripelet(request.node()); })
      .EditReply<GetattrResponse>([](GetattrResponse& reply) {
        reply.mutable_attr()->set_nblocks(3);
        reply.mutable_attr()->set_size(20000);
      });
  cluster.ClearCalls();
  (void)trace.Take();
  std::string got;
  EXPECT_EQ(Read(*inode, 1000, 50000, &got), 50000);
  EXPECT_TRUE(got == bytes.substr(1000, 50000)) << "other bytes than were written";
  const std::vector<ReadFileRequest> reads = cluster.Requests<ReadFileRequest>(kRead);
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                          [this](const auto& r) { return IsStripelet(r.fid()); }),
            0)
      << "stripelets read";
  EXPECT_GT(cluster.Count(kGatewayRead), 0u);
  EXPECT_NE(trace.Take().find("nblocks 3 actual 20000 expected 1048576"), std::string::npos);
  GT().SetLevel(Module::Client, TraceLevel::Total);
}

// A stripelet shorter than the tier's stripelets means the cached layout is stale: the read fails
// with EFAULT, which the data path answers by reading again, after the file's attributes were
// fetched afresh and cached; a refresh that fails gives its own error.
TEST_P(TieredDrivers, AStaleLayoutRefreshesTheAttributes) {
  const struct {
    const char* name;
    int getattrErr;
    int result;
  } kCases[] = {
      {"refreshed", 0, -EFAULT},
      {"refresh fails", EACCES, -EACCES},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile("stale" + std::to_string(n++), 3 * kCluster);
    ASSERT_TRUE(inode);
    // The stripelets' servers report them a block long.
    cluster.On(kRead).If(StripeletRead()).EditReply<ReadFileResponse>([](ReadFileResponse& reply) {
      reply.set_lblocks(1);
    });
    FidMsg primary;
    inode->primaryFid().CopyTo(&primary);
    const auto isPrimary = [primary](const GetattrRequest& request) {
      return request.node().cid() == primary.cid() && request.node().cinum() == primary.cinum();
    };
    constexpr uint64_t kRefreshedSize = 3 * kCluster + 12345;
    if (c.getattrErr != 0) {
      cluster.On(kGetattr).If<GetattrRequest>(isPrimary).Fail(c.getattrErr);
    } else {
      // Marks the attributes that only the refresh can have brought.
      cluster.On(kGetattr).If<GetattrRequest>(isPrimary).EditReply<GetattrResponse>(
          [](GetattrResponse& reply) { reply.mutable_attr()->set_size(kRefreshedSize); });
    }
    cluster.ClearCalls();
    std::string got;
    EXPECT_EQ(Read(*inode, kCluster + 100, 1000, &got), c.result);
    size_t refreshes = 0;
    for (const auto& request : cluster.Requests<GetattrRequest>(kGetattr)) {
      refreshes += isPrimary(request) ? 1 : 0;
    }
    EXPECT_EQ(refreshes, 1u);
    if (c.getattrErr == 0) {
      EXPECT_EQ(inode->fileSize(), kRefreshedSize);
    }
    cluster.ClearRules();
  }
}

// Each driver names the strategies in its own lines: the blocking one by their numbers, the
// asynchronous one by their names, on the way in, on a failed read and after the tokens.
TEST_P(TieredDrivers, EachDriverWritesItsOwnStrategyLines) {
  const InodeRef inode = MakeFile("lines", 3 * kCluster);
  ASSERT_TRUE(inode);
  // The first strategy fails, the second reads.
  cluster.On(kRead).If(StripeletRead()).Once().Fail(EIO);
  GTrace::SetLevel(Module::Client, TraceLevel::Debug);
  std::string traced;
  {
    TraceCapture trace;
    std::string got;
    EXPECT_EQ(Read(*inode, kCluster + 100, 1000, &got), 1000);
    traced = trace.Take();
  }
  GTrace::SetLevel(Module::Client, TraceLevel::Err);
  const std::vector<std::string> blockingLines = {
      "TieredChunkRead: numToken 1 isCompressed 0 wireSecurityEnabled 0\n",
      "TieredChunkRead: state 0\n",
      "TieredChunkRead: TieredDataRead failed! state 0 err -5\n",
      "TieredChunkRead: state 1\n",
  };
  const std::vector<std::string> asyncLines = {
      "TieredChunkRead: FetchTieredTokensDone numToken 1 isCompressed 0 wireSecurityEnabled  0 "
      "chunkIdx ",
      "TieredChunkRead: Doing BackEndRead\n",
      "TieredChunkRead: TieredDataRead failed! BackendRead err -5\n",
      "TieredChunkRead: Doing BackendReadWithCrc\n",
  };
  for (const std::string& line : blockingLines) {
    EXPECT_EQ(traced.find(line) != std::string::npos, !async()) << line << traced;
  }
  for (const std::string& line : asyncLines) {
    EXPECT_EQ(traced.find(line) != std::string::npos, async()) << line << traced;
  }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, TieredDrivers, testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

// A process that never started the task executor: the asynchronous read's slow paths (container,
// volume and attribute lookups on a miss, the gateway after refused stripelets, a gateway that
// asks to be asked again) take no executor, so they end, with the bytes, and start none.
class WithoutExecutor : public TieredDrivers {};

TEST_P(WithoutExecutor, SlowPathsNeedNone) {
  static AsyncTask probe;  // Runs, and outlives the test, if something started an executor.
  probe.Init([](void*, int) {}, nullptr);
  if (AsyncTaskExecutor::SubmitTask(&probe) == 0) GTEST_SKIP() << "an executor runs already";
  clock.SkipSleeps();
  const struct {
    const char* name;
    std::function<void()> fault;
  } kCases[] = {
      {"cold caches", [] {}},
      {"stripelets refused", [this] { cluster.On(kRead).If(StripeletRead()).Fail(EIO); }},
      {"gateway busy",
       [this] {
         cluster.On(kRead).If(StripeletRead()).Fail(EIO);
         cluster.On(kGatewayRead).Times(2).Fail(EAGAIN);
       }},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InodeRef inode = MakeFile("alone" + std::to_string(n++), 2 * kCluster);
    ASSERT_TRUE(inode);
    client->GetCidCache().RemoveEntryForCid(inode->primaryFid().cid);
    c.fault();
    std::string got;
    EXPECT_EQ(Read(*inode, 5000, kCluster, &got), static_cast<int>(kCluster));
    EXPECT_TRUE(got == bytes.substr(5000, kCluster)) << "other bytes than were written";
    cluster.ClearRules();
  }
  EXPECT_NE(AsyncTaskExecutor::SubmitTask(&probe), 0) << "the reads started an executor";
}

INSTANTIATE_TEST_SUITE_P(Async, WithoutExecutor, testing::Values(true));

}  // namespace
}  // namespace vekt::fs
