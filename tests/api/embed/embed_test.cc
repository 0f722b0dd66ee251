// An embedding server of our own drives the library through its tables against a mini cluster.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/stats.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/zivu.pb.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// 16 MiB of large pages: 128 pages of 128 KiB.
constexpr const char* kPages = "VEKT_CLIENT_ADDITIONAL_SHMEM=16777216";

// What the server printed. It must also end well: under a sanitizer a report changes only that.
std::string Serve(const std::string& arguments) {
  std::string command = kPages;
  command.append(" \"$0\" \"$1\" ").append(arguments);
  const test::ProgramResult result =
      test::RunProgram({"sh", "-c", command, test::BuildDir() + "/bin/embed_server",
                        test::BuildDir() + "/lib/libvektclient.so"});
  EXPECT_EQ(result.status, 0) << arguments;
  return result.output;
}

TEST(Embedding, WithoutExecutorThreadsEveryRequestEndsAtOnceWithEsrch) {
  MiniCluster cluster;
  EXPECT_EQ(Serve("noexec"), "ok\n");
}

TEST(Embedding, RefusesBadHandlesPointersAndValuesOnTheCallersThread) {
  MiniCluster cluster;
  EXPECT_EQ(Serve("refusals"), "ok\n");
}

// A 0 handle opens by path in the cluster that the path names and stats no file, on an executor
// thread as any open or stat by path; every other entry refuses it before it returns.
TEST(Embedding, AZeroHandleIsTheClusterOfAnOpensPathNoFileForAStatAndRefusedElsewhere) {
  MiniCluster cluster;
  EXPECT_EQ(Serve("zero " + cluster.name()), "ok\n");
}

// Seeded: a failure prints the seed that repeats it.
TEST(Embedding, ARandomMixOfEntriesAgreesWithTheServersModel) {
  MiniCluster cluster;
  for (const char* seed : {"1", "2", "3"}) {
    SCOPED_TRACE(seed);
    std::string arguments = "mix ";
    arguments.append(seed).append(" 300");
    EXPECT_EQ(Serve(arguments), "ok\n");
  }
}

// A close that races calls on the same handle from another thread waits for those that found the
// handle open; the others are refused with EBADF. Each ends with one callback, and no call touches
// the file once closed: under the sanitizers a use after the close fails the run.
TEST(Embedding, ACloseRacingCallsOnItsHandleNeitherFreesThemNorLosesTheirCallbacks) {
  MiniCluster cluster;
  for (const char* seed : {"1", "2"}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(Serve(std::string("race ").append(seed).append(" 40")), "ok\n");
  }
}

// With a single executor thread, a close waits for a sync of its handle without holding that
// thread, which the sync's flush needs once its write lands.
TEST(Embedding, ACloseDuringASyncOfItsHandleLeavesTheExecutorToTheSync) {
  MiniCluster cluster;
  const MiniCluster::Gate held = cluster.On(FileWriteMCProc).HoldReply();
  const std::string mark = test::HomeDir() + "/issued";
  auto server = std::async(std::launch::async, [&] { return Serve("closing " + mark); });
  held.WaitFor(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Room for the close to reach the executor before the write lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.Open();
  EXPECT_EQ(server.get(), "ok\n");
}

// The write requests are held until every write has been handed over, so that the callbacks
// beyond the limit must wait for the file's writes to drain; the file is then synced and
// confirmed, and outlives its time.
TEST(Embedding, HandedOverWritesBeyondTheLimitWaitLandAndAreKeptOnceConfirmed) {
  MiniCluster cluster;
  const MiniCluster::Gate held = cluster.On(FileWriteMCProc).HoldReply();
  const std::string mark = test::HomeDir() + "/issued";
  auto server = std::async(std::launch::async, [&] { return Serve("burst " + mark); });
  held.WaitFor(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.Open();
  ASSERT_EQ(server.get(), "ok\n");
  // Past their time the server keeps the confirmed file and drops the other.
  cluster.AdvanceTime(7201);
  EXPECT_EQ(Serve("after " + mark + ".fids"), "ok\n");
}

// A file of three chunks is synced chunk by chunk and then through its primary fid, which alone
// carries the confirmation; the run reports 0 only when that last request was answered 0, and a
// file whose buffered data failed to go out is never confirmed. The sizes of the replies add up to
// the file's, less a chunk that was found gone.
TEST(Embedding, SyncAndConfirmReportsSuccessOnlyWhenThePrimaryFidWasSynced) {
  const auto isPrimary = [](const SyncFileAndConfirmRequest& request) {
    return request.has_confirmcreate();
  };
  const auto isChunk = [](const SyncFileAndConfirmRequest& request) {
    return !request.has_confirmcreate();
  };
  enum Fault { kNone, kChunkGone, kChunkFails, kPrimaryGone, kWriteFails, kHandedOverRefused };
  const struct {
    Fault fault;
    const char* output;
    size_t primaries;  // Requests to the primary fid, the confirmation's included.
  } kCases[] = {
      {kNone, "sync 0\nsize whole\nconfirm 0\nclose 0\n", 4},
      {kChunkGone, "sync 0\nsize short\nconfirm 0\nclose 0\n", 2},
      {kChunkFails, "sync 5\nconfirm 0\nclose 0\n", 1},
      {kPrimaryGone, "sync 2\nconfirm 0\nclose 0\n", 2},
      {kWriteFails, "sync 28\nconfirm 28\nclose 28\n", 0},
      // Refused by the write path after its callback said 0: EFBIG.
      {kHandedOverRefused, "sync 27\nconfirm 27\nclose 27\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    MiniCluster cluster;
    switch (c.fault) {
      case kNone:
        break;
      case kChunkGone:
        cluster.On(SyncFileAndConfirmProc)
            .If<SyncFileAndConfirmRequest>(isChunk)
            .Once()
            .Fail(ENOENT);
        break;
      case kChunkFails:
        cluster.On(SyncFileAndConfirmProc).If<SyncFileAndConfirmRequest>(isChunk).Once().Fail(EIO);
        break;
      case kPrimaryGone:
        cluster.On(SyncFileAndConfirmProc)
            .If<SyncFileAndConfirmRequest>(isPrimary)
            .Once()
            .Fail(ENOENT);
        break;
      case kWriteFails:
        cluster.On(FileWriteMCProc).Fail(ENOSPC);
        break;
      case kHandedOverRefused:
        break;
    }
    EXPECT_EQ(Serve(c.fault == kHandedOverRefused ? "syncfar 3" : "sync 3"), c.output);
    if (c.fault == kNone) {
      EXPECT_EQ(Serve("sync 1"), c.output);
    }
    size_t primaries = 0;
    for (const auto& request :
         cluster.Requests<SyncFileAndConfirmRequest>(SyncFileAndConfirmProc)) {
      primaries += isPrimary(request) ? 1 : 0;
    }
    EXPECT_EQ(primaries, c.primaries);
  }
}

// A seeded run over files of 0 to 12 chunks, whose primary fid holds a whole chunk or only the
// first bytes of one, each with one fault or none; what the file servers were asked is the oracle.
// Every chunk's fid is synced, in batches, before the primary's, and the sync reports 0 only once
// the primary's request was answered 0; the confirmation that follows sends the primary alone.
TEST(Embedding, SyncAndConfirmOfFilesOfAnySizeUnderSeededFaults) {
  const auto isPrimary = [](const SyncFileAndConfirmRequest& request) {
    return request.has_confirmcreate();
  };
  const auto isChunk = [](const SyncFileAndConfirmRequest& request) {
    return !request.has_confirmcreate();
  };
  enum Fault { kNone, kChunkGone, kChunkFails, kChunkDropped, kPrimaryGone, kWriteFails, kFaults };
  std::mt19937 random(75);
  for (int round = 0; round < 2 * kFaults; ++round) {
    const auto fault = static_cast<Fault>(round % kFaults);
    const int chunks = std::uniform_int_distribution(0, 12)(random);
    // 0: the primary fid holds a whole chunk; 1: the first bytes of one; 2: none. Each fault meets
    // two of them.
    const int layout = (round + round / kFaults) % 3;
    const bool primaryHoldsAChunk = layout == 0;
    const bool dataInPrimary = layout != 2;
    const long chunkSize = primaryHoldsAChunk ? 65536 : 1 << 20;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << chunks << " chunks of "
                                    << chunkSize << ", layout " << layout << ", fault " << fault);
    MiniCluster cluster;
    if (!dataInPrimary) {
      SetattrMsg apart;
      apart.set_datainprimaryfid(false);
      cluster.SetAttr("/", apart);
    }
    switch (fault) {
      case kChunkGone:
        cluster.On(SyncFileAndConfirmProc)
            .If<SyncFileAndConfirmRequest>(isChunk)
            .Once()
            .Fail(ENOENT);
        break;
      case kChunkFails:
        cluster.On(SyncFileAndConfirmProc).If<SyncFileAndConfirmRequest>(isChunk).Once().Fail(EIO);
        break;
      case kChunkDropped:
        cluster.On(SyncFileAndConfirmProc)
            .If<SyncFileAndConfirmRequest>(isChunk)
            .Once()
            .DropReply();
        break;
      case kPrimaryGone:
        cluster.On(SyncFileAndConfirmProc)
            .If<SyncFileAndConfirmRequest>(isPrimary)
            .Once()
            .Fail(ENOENT);
        break;
      case kWriteFails:
        cluster.On(FileWriteMCProc).Fail(ENOSPC);
        break;
      default:
        break;
    }
    const std::string output =
        Serve("syncsize " + std::to_string(chunks) + " " + std::to_string(chunkSize));
    // A dropped connection sends again every request that was in flight on it: the chunks are
    // counted by their fids.
    size_t primaries = 0;
    std::set<std::string> chunkFids;
    for (const auto& request :
         cluster.Requests<SyncFileAndConfirmRequest>(SyncFileAndConfirmProc)) {
      if (isPrimary(request)) {
        ++primaries;
        // A primary fid without data has no attributes worth asking for.
        EXPECT_EQ(request.needrespattrs(), dataInPrimary);
      } else {
        chunkFids.insert(request.fid().SerializeAsString());
      }
    }
    // The fids beside the primary: one a chunk, but for the first when the primary holds it.
    const size_t fids = chunks == 0 ? 0 : primaryHoldsAChunk ? chunks - 1 : chunks;
    const bool written = chunks > 0;
    int sync = 0;
    int confirm = 0;
    size_t expectedPrimaries = 2;
    size_t expectedChunks = fids;
    switch (fault) {
      case kChunkFails:
        if (fids > 0) {
          sync = EIO;
          expectedPrimaries = 1;
          // The batch of the failed one ends; no later batch starts.
          expectedChunks = std::min<size_t>(fids, 4);
        }
        break;
      case kPrimaryGone:
        sync = ENOENT;
        break;
      case kWriteFails:
        if (written) {
          sync = confirm = ENOSPC;
          expectedPrimaries = 0;
          expectedChunks = 0;
        }
        break;
      default:
        break;
    }
    EXPECT_THAT(output, testing::StartsWith("sync " + std::to_string(sync) + "\n"));
    EXPECT_THAT(output, testing::HasSubstr("\nconfirm " + std::to_string(confirm) + "\n"));
    EXPECT_EQ(primaries, expectedPrimaries) << output;
    EXPECT_EQ(chunkFids.size(), expectedChunks) << output;
  }
}

// Every write and sync request of a file opened with credentials of its own carries them: the
// access that the servers check is the opener's.
TEST(Embedding, WritesAndSyncsCarryTheCredentialsTheirFileWasOpenedWith) {
  MiniCluster cluster;
  EXPECT_EQ(Serve("syncas 4242"), "sync 0\nok\n");
  const auto syncs = cluster.Requests<SyncFileAndConfirmRequest>(SyncFileAndConfirmProc);
  EXPECT_GE(syncs.size(), 2u);
  for (const auto& request : syncs) {
    EXPECT_THAT(request.creds().gids(), testing::Contains(4242u));
  }
  const auto writes = cluster.Requests<WriteFileRequest>(FileWriteMCProc);
  EXPECT_FALSE(writes.empty());
  for (const auto& request : writes) {
    EXPECT_THAT(request.creds().gids(), testing::Contains(4242u));
  }
}

// A file whose first bytes lie in its primary fid, with chunks as small as that share, so that the
// primary fid holds a whole chunk of its own. The primary's size counts only when no chunk gave
// one, and the first chunk's answers for the primary's share too; the block counts of every fid,
// the primary's included, add up to the file's, which confirms it.
TEST(Embedding, SyncOfAPrimaryHoldingAWholeChunkAddsUpTheChunksSizesAndEveryFidsBlocks) {
  MiniCluster cluster;
  EXPECT_EQ(Serve("sync 3 65536"), "sync 0\nsize whole\nblocks 0\nconfirm 0\nclose 0\n");
  EXPECT_EQ(Serve("sync 1 65536"), "sync 0\nsize whole\nblocks 0\nconfirm 0\nclose 0\n");
  // Chunks larger than the primary's share: the first chunk's fid answers for the bytes from 0.
  EXPECT_EQ(Serve("sync 3 1048576"), "sync 0\nsize whole\nblocks 0\nconfirm 0\nclose 0\n");
}

// The size that a sync reports is the file's, by handle and by fid, whatever the chunk size and
// wherever the bytes lie: all in the primary fid, a primary holding a whole chunk or a part of one,
// whole chunks never written, or nothing written before the file's last bytes.
TEST(Embedding, ASyncReportsTheSizeThatTheFilesStatReports) {
  MiniCluster cluster;
  for (const long chunkSize : {0L, 64L << 10, 128L << 10, 192L << 10, 1L << 20, 64L << 20}) {
    for (const char* layout : {"dense", "holes", "tail"}) {
      SCOPED_TRACE(testing::Message() << chunkSize << " " << layout);
      const std::string output = Serve("syncpieces " + std::to_string(chunkSize) + " " + layout);
      std::istringstream words(output);
      std::string handle, fid, stat;
      uint64_t byHandle = 0, byFid = 0, size = 0;
      ASSERT_TRUE(words >> handle >> byHandle >> fid >> byFid >> stat >> size) << output;
      EXPECT_EQ(size, 2u << 20);
      EXPECT_EQ(byHandle, size);
      EXPECT_EQ(byFid, size);
    }
  }
}

// A file of four chunks lists them by index; a reply that carries more fids than were asked for
// fills no more than that.
TEST(Embedding, FetchFidsFillsAtMostWhatWasAskedAndAdviceNamesItsKind) {
  MiniCluster cluster;
  EXPECT_EQ(Serve("chunks 6"),
            "fetch 0: fid fid fid fid 0 0 (next untouched)\nadvise 0\nadvise 0\n");
  std::vector<int> kinds;
  for (const auto& advice : cluster.Requests<AdviseFileRequest>(AdviseFileProc)) {
    kinds.push_back(advice.type());
  }
  EXPECT_THAT(kinds, testing::ElementsAre(ADVISE_FILE_WILLNEED, ADVISE_FILE_DONTNEED));

  cluster.On(GetFidMapProc).EditReply<GetFidMapResponse>([](GetFidMapResponse& reply) {
    for (int i = 0; i < 40; ++i) *reply.add_fid() = reply.fid(0);
  });
  EXPECT_EQ(Serve("chunks 2"), "fetch 0: fid fid (next untouched)\nadvise 0\nadvise 0\n");
}

// The server's counters live in the node's statistics segment, where another process finds them.
TEST(Embedding, TheServersCountersAreInTheNodesStatisticsSegment) {
  SKIP_UNLESS_ISOLATED();
  MiniCluster cluster;
  // The library says on standard output that it looked for a segment before it made one.
  ASSERT_THAT(Serve("stats 12345"), testing::EndsWith("ok\n"));
  const int shmid = shmget(Stats::GetFsrvPort(), 0, 0);
  ASSERT_GE(shmid, 0);
  shmid_ds description{};
  ASSERT_EQ(shmctl(shmid, IPC_STAT, &description), 0);
  EXPECT_EQ(description.shm_segsz, 212872);
  EXPECT_EQ(description.shm_perm.mode & 0777, 0644);
  void* segment = shmat(shmid, nullptr, SHM_RDONLY);
  ASSERT_NE(segment, reinterpret_cast<void*>(-1));
  uint64_t counted = 0;
  std::memcpy(&counted, static_cast<const char*>(segment) + 6256, sizeof counted);
  EXPECT_EQ(counted, 12345);
  shmdt(segment);
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const unsigned char byte : bytes) {
    const char digits[] = "0123456789abcdef";
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// "label address/prefix" of each IPv4 address that iproute2 reports of this host, sorted.
std::vector<std::string> HostAddresses() {
  const test::ProgramResult listed = test::RunProgram(
      {"sh", "-c",
       "ip -j -4 addr | jq -r '.[].addr_info[] | \"\\(.label) \\(.local)/\\(.prefixlen)\"'"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> lines;
  std::istringstream in(listed.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

// "name address/prefix" of each IPv4 entry of a list, sorted.
std::vector<std::string> Listed(const ListInterfaceInfo& list) {
  std::vector<std::string> lines;
  for (const InterfaceInfo& device : list.devices()) {
    in_addr address{htonl(static_cast<uint32_t>(device.ip()))};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    const int prefix = std::popcount(static_cast<uint32_t>(device.netmask()));
    lines.push_back(device.devicename() + " " + text + "/" + std::to_string(prefix));
  }
  std::ranges::sort(lines);
  return lines;
}

// Each list reaches the server as bytes, once, before the callback and on the caller's thread, and
// agrees with what iproute2 reports of this private network: the virtual addresses are those of
// the aliases named with ":~mc", the interfaces the devices' own addresses that are neither
// loopback nor link-local.
TEST(Embedding, InterfaceListsComeAsBytesBeforeTheirCallbackAndAgreeWithTheHost) {
  SKIP_UNLESS_ISOLATED();
  ASSERT_EQ(test::AddLocalAlias("lo:~mc1", "10.9.0.21"), 0);
  ASSERT_EQ(test::AddLocalAlias("lo:~mc2", "10.9.0.22"), 0);
  ASSERT_EQ(test::AddLocalAlias("lo:7", "10.9.0.23"), 0);
  MiniCluster cluster;
  const std::string output = Serve("interfaces");
  std::map<std::string, ListInterfaceInfo> lists;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line) && line != "ok";) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << output;
    ASSERT_TRUE(lists[line.substr(0, space)].ParseFromString(Unhex(line.substr(space + 1))));
  }
  ASSERT_EQ(lists.size(), 2u) << output;
  EXPECT_THAT(output, testing::EndsWith("\nok\n"));
  std::vector<std::string> interfaces, vips;
  for (const std::string& line : HostAddresses()) {
    const std::string label = line.substr(0, line.find(' '));
    const bool local =
        line.find(" 127.") != std::string::npos || line.find(" 169.254.") != std::string::npos;
    // An alias is no device of its own, with neither carrier nor hardware address.
    if (!local && label.find(':') == std::string::npos) interfaces.push_back(line);
    if (label.find(":~mc") != std::string::npos) vips.push_back(line);
  }
  ASSERT_THAT(interfaces, testing::ElementsAre("lo 10.9.0.1/24"));
  ASSERT_THAT(vips, testing::ElementsAre("lo:~mc1 10.9.0.21/8", "lo:~mc2 10.9.0.22/8"));
  EXPECT_EQ(Listed(lists["interfaces"]), interfaces);
  EXPECT_EQ(Listed(lists["vip"]), vips);
  for (const InterfaceInfo& vip : lists["vip"].devices()) EXPECT_TRUE(vip.alias());
}

// The server serializes a request itself and decodes the reply's bytes itself; the status is only
// inside them. An empty reply is no answer.
TEST(Embedding, ARawRequestCarriesTheServersBytesBothWays) {
  MiniCluster cluster;
  cluster.Put("/raw/f", "data");
  const FidMsg fid = cluster.Stat("/raw/f").fid;
  GetattrRequest request;
  *request.mutable_node() = fid;
  request.mutable_creds()->set_uid(getuid());
  request.mutable_creds()->add_gids(getgid());
  const std::string arguments = "raw " + std::to_string(fid.cid()) + "." +
                                std::to_string(fid.cinum()) + "." + std::to_string(fid.uniq()) +
                                " " + Hex(request.SerializeAsString());
  const std::string output = Serve(arguments);
  ASSERT_THAT(output, testing::StartsWith("code 0\nreply "));
  GetattrResponse reply;
  ASSERT_TRUE(reply.ParseFromString(Unhex(output.substr(strlen("code 0\nreply ")))));
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(reply.attr().size(), 4);

  cluster.On(GetattrProc).AnswerBytes([](const auto&) { return std::string(); });
  EXPECT_EQ(Serve(arguments), "code 71\nreply \n");

  zivu::ContainerLookupRequest lookup;
  lookup.add_containerid(static_cast<int32_t>(fid.cid()));
  lookup.mutable_creds()->set_uid(getuid());
  lookup.mutable_creds()->add_gids(getgid());
  const std::string toZivu = "zivu 4 " + Hex(lookup.SerializeAsString());
  const std::string found = Serve(toZivu);
  ASSERT_THAT(found, testing::StartsWith("code 0\nreply "));
  zivu::ContainerLookupResponse located;
  ASSERT_TRUE(located.ParseFromString(Unhex(found.substr(strlen("code 0\nreply ")))));
  EXPECT_EQ(located.status(), 0);
  cluster.On(zivu::ContainerLookupProc).AnswerBytes([](const auto&) { return std::string(); });
  EXPECT_EQ(Serve(toZivu), "code 71\nreply \n");
}

// A bucket's rename makes the library forget the paths of the fids it names, so the next path of
// such a fid is asked of the file server again; a rename that the server refuses forgets nothing.
TEST(Embedding, ABucketRenameForgetsThePathsOfTheFidsItNames) {
  MiniCluster cluster;
  cluster.Put("/buckets/b/o", "data");
  const FidMsg bucket = cluster.Stat("/buckets/b").fid;
  FidMsg gone = bucket;
  gone.set_uniq(bucket.uniq() + 1000);
  const std::string target = std::to_string(bucket.cid()) + "." + std::to_string(bucket.cinum()) +
                             "." + std::to_string(bucket.uniq());
  const struct {
    const FidMsg& named;
    const char* output;
    size_t asked;  // Paths asked of the server.
  } kCases[] = {
      {bucket, "path 0 /buckets/b\npath 0 /buckets/b\nrename 0\npath 0 /buckets/b\n", 2},
      {gone, "path 0 /buckets/b\npath 0 /buckets/b\nrename 116\npath 0 /buckets/b\n", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.named.uniq());
    S3BucketRenameRequest rename;
    *rename.add_clientinvalfids() = c.named;
    cluster.ClearCalls();
    EXPECT_EQ(Serve("rename " + target + " " + Hex(rename.SerializeAsString())), c.output);
    EXPECT_EQ(cluster.Count(GetPathForFidProc), c.asked);
  }
}

// The assignment's reply reaches the server serialized, its status only inside it; an address of
// no family stands for this host.
TEST(Embedding, AContainerAssignmentHandsOverItsReplyAsBytes) {
  MiniCluster cluster;
  const uint32_t cid = cluster.CreateVolume("assigned", "/assigned").cid();
  zivu::ContainerLookupRequest lookup;
  lookup.add_containerid(static_cast<int32_t>(cid));
  const auto found =
      cluster.Execute<zivu::ContainerLookupResponse>(zivu::ContainerLookupProc, lookup);
  ASSERT_EQ(found.containers_size(), 1);
  // The rule runs on the cluster's observer thread, so it keeps a copy of its own.
  cluster.On(zivu::ContainerAssignProc)
      .Answer<zivu::ContainerAssignRequest, zivu::ContainerAssignResponse>(
          [container = found.containers(0)](const auto&, auto& answer) {
            answer.set_status(ENOSPC);
            *answer.add_containers() = container;
          });
  const std::string output = Serve("assign 7");
  ASSERT_THAT(output, testing::MatchesRegex("code 0\nreply [0-9a-f]+\ncode 0\n"));
  zivu::ContainerAssignResponse reply;
  const size_t from = strlen("code 0\nreply ");
  ASSERT_TRUE(reply.ParseFromString(Unhex(output.substr(from, output.find('\n', from) - from))));
  EXPECT_EQ(reply.status(), ENOSPC);
  EXPECT_EQ(reply.containers_size(), 1);
  const auto sent = cluster.Requests<zivu::ContainerAssignRequest>(zivu::ContainerAssignProc);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].volumeid(), 7);
  EXPECT_TRUE(sent[0].needmetacontainers());
  EXPECT_TRUE(sent[0].has_client());
  EXPECT_EQ(sent[0].client().port(), 0u);
  EXPECT_FALSE(sent[1].needmetacontainers());
}

// Files become the chunks of another from the last down, one at a time, and the file then reads
// them through its open handle. A refused chunk ends the import; what came before it stays.
TEST(Embedding, ImportedFilesBecomeChunksFromTheLastDown) {
  const auto indexes = [](MiniCluster& cluster) {
    std::vector<uint64_t> sent;
    for (const auto& request : cluster.Requests<AllocateFidRequest>(ImportFileChunkProc)) {
      sent.push_back(request.chunkindex());
    }
    return sent;
  };
  {
    MiniCluster cluster;
    EXPECT_EQ(Serve("import 3 -1"), "import 0\nread as imported\n");
    EXPECT_THAT(indexes(cluster), testing::ElementsAre(2, 1, 0));
  }
  {
    MiniCluster cluster;
    EXPECT_EQ(Serve("import 4 1"), "import 22\nread as imported\n");
    EXPECT_THAT(indexes(cluster), testing::ElementsAre(3, 2, 1));
  }
  {
    // Chunks made for their index, with no file to hold them yet, open, take bytes and read them
    // back as files of their own, and then become another file's.
    MiniCluster cluster;
    EXPECT_EQ(Serve("filelets"), "chunks read back\nimport 0\nread as imported\n");
    EXPECT_THAT(indexes(cluster), testing::ElementsAre(2, 1, 0));
  }
  {
    // A file that keeps another chunk size takes no chunk, and the last source is left alone.
    MiniCluster cluster;
    for (const FSProg proc : {SetattrProc, SetattrSUProc}) {
      cluster.On(proc).Once().EditReply<SetattrResponse>(
          [](SetattrResponse& reply) { reply.mutable_attr()->set_chunksize(4096); });
    }
    EXPECT_EQ(Serve("import 2 -1"), "import 1\nread as imported\n");
    EXPECT_THAT(indexes(cluster), testing::IsEmpty());
    EXPECT_EQ(cluster.Count(SetattrProc) + cluster.Count(SetattrSUProc), 1u);
  }
}

// The server serves a program of its own and calls it through a binding, with and without
// waiting; requests it cannot send are refused by their result. Each reply is the request's bytes
// backwards.
TEST(Embedding, TheServersOwnProgramAnswersThroughTheLibrarysRpc) {
  SKIP_UNLESS_ISOLATED();
  MiniCluster cluster;
  EXPECT_EQ(Serve("rpc 5701"),
            "cluster " + cluster.name() + "\nwaited 0 cba 1\nqueued 0 olleh 1\nrefused " +
                std::to_string(EINVAL) + " " + std::to_string(EBADF) + " " +
                std::to_string(EOPNOTSUPP) + " " + std::to_string(EINVAL) + "\n");
}

// On a secure cluster a client's ticket file must load: a path too long to take is refused as
// such, and a missing file as missing; the cluster is named either way. A server's set-up without
// the server ticket file is -1, and only the line on standard error gives the error number.
TEST(Embedding, TheSecuritySetUpRefusesATicketFileItCannotLoad) {
  MiniCluster cluster({.secure = true});
  EXPECT_EQ(Serve("security"),
            "long " + std::to_string(ENOSPC) + "\nmissing " + std::to_string(ENOENT) + "\nnamed " +
                cluster.name() +
                "\nserver -1\nFailed to set the server ticket file "
                "$VEKT_HOME/conf/vektserverticket, err (2) No such file or directory\n");
}

// A server's set-up derives the file servers' utilities ticket from the metadata service's ticket
// of its cluster in the server ticket file, and installs the cluster's server ticket from there:
// without the first it is -1 (the reason only on standard error), without the second ENOENT.
TEST(Embedding, AServersSecuritySetUpNeedsBothTicketsOfItsClusterInTheServerTicketFile) {
  MiniCluster cluster({.secure = true});
  const std::string zivu = cluster.IssueTicket({.keyType = ZivuKey});
  const std::string server = cluster.IssueTicket({.keyType = ServerKey});
  const struct {
    std::string file;
    std::string said;
  } kCases[] = {
      {server, "server -1\nCould not find ticketandkey entry err (2) No such file or directory\n"},
      {zivu, "server " + std::to_string(ENOENT) + "\n"},
      {zivu + server, "server 0\n"},
  };
  const std::string path = std::string(getenv("VEKT_HOME")) + "/conf/vektserverticket";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.said);
    test::PutFile(path, c.file);
    EXPECT_EQ(Serve("server-security"), c.said);
  }
}

}  // namespace
}  // namespace vekt::fs
