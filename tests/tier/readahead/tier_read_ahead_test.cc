#include "tier/readahead/tier_read_ahead.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/paths/set_attributes.h"
#include "cluster/call/frame_pool.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/dispatch_workers.h"
#include "file/data/read_args.h"
#include "file/handle/ra_runner.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "minicluster/control/control.pb.h"
#include "proto/ferrygateway.pb.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"
#include "tier/read/chunk_read.h"
#include "tier/read/tiered_reader.h"
#include "tier/readahead/fragment_advice.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_fetch.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kScan(FileServerProgramId, FileClusterScanProc);
const MiniCluster::Proc kAdvise(FileServerProgramId, AdviseFileProc);
const MiniCluster::Proc kGetattr(FileServerProgramId, GetattrProc);
const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId, ferrygateway::VcdDataReadProc);

constexpr uint64_t kMegabyte = 1 << 20;
constexpr uint32_t kRead = 128 << 10;

// A file of a volume on an erasure-coded tier, offloaded whole, kept in its primary fid, which is
// chunk 0 of the tiered reads.
class ReadAheadRig : public testing::Test {
 protected:
  void SetUp() override {
    cluster_.CreateVolume("cold", "/cold");
    const MiniCluster::Node gateway = cluster_.StartGateway("gateway");
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id));
    IPAddress& ip = *info.add_serveraddresses();
    ip.set_host(static_cast<int32_t>(gateway.ip));
    ip.set_port(gateway.port);
    info.set_port(gateway.port);
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    cluster_.SetVolumeTier("cold", tier);
    SetattrMsg whole;
    whole.set_chunksize(0);
    whole.set_datainprimaryfid(true);
    cluster_.SetAttr("/cold", whole);
    Offloaded("/cold/file");
    if (g_RARunner().numThreads() == 0) {
      ASSERT_EQ(g_RARunner().init(4), 0);
    }
  }

  // Makes such a file the rig's file.
  void Offloaded(const std::string& path) {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    fid_ = cluster_.Put(path, bytes);
    minicluster::OffloadCommand offload;
    auto& range = *offload.add_purge();
    range.set_offset(0);
    range.set_length(kSize);
    offload.set_stripeletsize(kMegabyte);
    offload.set_ctype(FCT_OFF);  // Stored plain, so that every stripelet is whole.
    cluster_.Offload(path, offload);
  }

  InodeRef Open() {
    VekClntFileAttr fattr;
    EXPECT_EQ(client_->GetAttr(Fid(fid_), &fattr), 0);
    return client_->GetInodeTable().GetInodeWithRef2(Fid(fid_), fattr);
  }

  // The holds on the file, but for the one that finding it takes, once the pieces still under
  // way have ended: a piece gives its hold back last of all.
  uint32_t Holds() {
    uint32_t holds = 0;
    for (int i = 0; i < 3000; ++i) {
      {
        const InodeRef found = client_->GetInodeTable().Find(Fid(fid_));
        holds = found ? found->refCount() - 1 : 0;
      }
      if (holds == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds;
  }

  int Read(Inode& inode, uint64_t offset, uint32_t length) {
    std::vector<char> buffer(length);
    const iovec iov = {buffer.data(), buffer.size()};
    bool eof = false;
    uint64_t bytes = 0;
    return client_->chunkReads().TieredChunkRead(inode, fid_, 0, offset, length, {&iov, 1}, &eof,
                                                 &bytes);
  }

  // A piece of the held `inode`, with the hold and the count that a hand-off takes.
  TierReadAheadPiece Piece(Inode& inode, uint64_t offset, uint64_t length, bool tokensOnly) {
    return {.inode = &inode,
            .hold = ReadAheadHold(inode),
            .fid = fid_,
            .uid = client_->GetThreadLocalUserId(),
            .offset = offset,
            .length = length,
            .ecStripeletSize = kMegabyte,
            .tokensOnly = tokensOnly,
            .user = ThreadUser::Capture()};
  }

  // The backend fragment that holds the file's first MiB.
  FidMsg FirstStripelet(Inode& inode) {
    std::vector<StripeletTokenParam> tokens(1);
    bool compressed = false, secure = false;
    EXPECT_EQ(FetchTieredTokens(*client_, false, inode, fid_, client_->GetThreadLocalUserId(), 0, 0,
                                65536, tokens, &compressed, &secure),
              0);
    return tokens[0].frags[0].fid;
  }

  static constexpr uint64_t kSize = 6 * kMegabyte;
  MiniCluster cluster_;
  TestClient client_{cluster_};
  FidMsg fid_;
};

// A reader's first read is followed by advice for the MiB ahead of it (its clusters lie back to
// back in one stripelet, so their tokens merge into one advice), and the reads after it by more;
// every request goes out as that reader, and once it lets go no hold of the read-ahead is left.
TEST_F(ReadAheadRig, ASequentialReaderIsReadAheadOfAsItself) {
  {
    const ScopedUser reader(UserInfo{4321, 4321});
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    ASSERT_EQ(Read(*inode, 0, kRead), static_cast<int>(kRead));
    cluster_.WaitForCalls(kAdvise, 1);
    const auto first = cluster_.Requests<AdviseFileRequest>(kAdvise);
    EXPECT_EQ(first[0].offset(), 0u);
    EXPECT_EQ(first[0].count(), kMegabyte);
    for (uint64_t off = kRead; off < 2 * kMegabyte; off += kRead) {
      ASSERT_EQ(Read(*inode, off, kRead), static_cast<int>(kRead));
    }
    cluster_.WaitForCalls(kAdvise, 3);
  }
  EXPECT_EQ(Holds(), 0u);
  const auto advice = cluster_.Requests<AdviseFileRequest>(kAdvise);
  ASSERT_GE(advice.size(), 3u);
  for (const AdviseFileRequest& request : advice) {
    EXPECT_EQ(request.creds().uid(), 4321u);
    EXPECT_EQ(request.type(), ADVISE_FILE_WILLNEED);
    EXPECT_FALSE(request.tieredaccesstoken().empty());
  }
  for (const ScanFileClustersRequest& request : cluster_.Requests<ScanFileClustersRequest>(kScan)) {
    EXPECT_EQ(request.creds().uid(), 4321u);
  }
}

// Random reads, and closes while read-ahead may still run: no close waits forever, and no piece
// keeps a hold.
TEST_F(ReadAheadRig, ClosesWhileReadAheadRunsLeaveNoHold) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (int round = 0; round < 6; ++round) {
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    uint64_t at = random() % kSize;
    for (int i = 0, n = 1 + static_cast<int>(random() % 12); i < n; ++i) {
      at = random() % 4 == 0 ? random() % kSize : (at + kRead) % kSize;
      const uint32_t length = std::min<uint64_t>(kRead, kSize - at);
      ASSERT_EQ(Read(*inode, at, length), static_cast<int>(length));
    }
    inode.reset();
    EXPECT_EQ(Holds(), 0u) << round;
  }
}

// Read-ahead that is still out when its reader closes the file holds the file a while longer, but
// that hold is no open: a cut of the file goes ahead at once, and the piece gives its hold back.
TEST_F(ReadAheadRig, ReadAheadThatOutlivesTheCloseKeepsNoCutOut) {
  const minicluster::Gate advice = cluster_.On(kAdvise).Once().Hold();
  {
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    ASSERT_EQ(Read(*inode, 0, kRead), static_cast<int>(kRead));
    advice.WaitFor();
  }
  EXPECT_GT(client_->GetInodeTable().RefCount(Fid(fid_)), 0u) << "no read-ahead under way";
  EXPECT_EQ(truncate(client_.get(), "/cold/file", kSize - 1), 0);
  advice.Open();
  EXPECT_EQ(Holds(), 0u);
  EXPECT_EQ(cluster_.Stat("/cold/file").attr.size(), kSize - 1);
}

// A piece that outlives every open of a file removed meanwhile ends it, which may block (the
// removal is sent then) and so goes to a thread kept for such ends. Without one, as when no thread
// can be started, the piece still gives its hold and its count back as it ends.
TEST_F(ReadAheadRig, APieceThatCannotHandItsEndOffStillGivesItsHoldBack) {
  InodeRef inode = Open();
  ASSERT_TRUE(inode);
  TierReadAheadPiece piece = Piece(*inode, 2 * kMegabyte, kMegabyte, false);
  (void)client_->GetInodeTable().MarkDelete(Fid(fid_), Fid(fid_));
  inode.reset();
  // The queues run, as they do once a read has gone out; only the thread for the end is lacking.
  ASSERT_EQ(StartDispatchWorkers(WorkerRole::kFileServer), 0);
  {
    const test::FailThreadStarts noThreads;
    EXPECT_EQ(client_->readAheads().RunPieceAsync(std::move(piece)).Wait(), 0);
  }
  EXPECT_EQ(client_->GetInodeTable().RefCount(Fid(fid_)), 0u);
}

// Memory that runs out for any frame that the asynchronous trigger asks for on the reader's thread
// (its own, its pieces', their work's) leaves the file as it was: each piece's hold and its count
// go back once, however far the piece got, and the close returns. Only the trigger's own frames
// can fail it: whatever its pieces meet, it ends with 0, as a spill's hand-off on a blocking
// thread must, where nothing would catch what it threw.
TEST_F(ReadAheadRig, AFrameThatCannotBeHadLeavesEveryHoldGivenBackOnce) {
  bool fired = true;
  int piecesCut = 0;
  for (uint32_t nth = 1; fired; ++nth) {
    SCOPED_TRACE("frame " + std::to_string(nth));
    ASSERT_LE(nth, 64u) << "the trigger asks for ever more frames";
    // A file of its own, which no earlier round's fault can touch.
    Offloaded("/cold/round" + std::to_string(nth));
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    auto trigger = std::async(std::launch::async, [&]() -> std::optional<int> {
      (void)FailFrameAllocationForTest(nth);
      std::optional<int> err;  // None if the trigger itself could not be had.
      try {
        err = client_->readAheads().UpdateTierReadAheadAsync(*inode, fid_, 0, 0, kRead, 0).Wait();
      } catch (const std::bad_alloc&) {
      }
      fired = FailFrameAllocationForTest(0) == 0;
      return err;
    });
    test::AwaitOrEnd(trigger, std::chrono::seconds(30), "the read-ahead trigger");
    const std::optional<int> err = trigger.get();
    EXPECT_TRUE(err || fired);
    EXPECT_EQ(err.value_or(0), 0);
    piecesCut += fired && err;
    auto close = std::async(std::launch::async, [&] { inode.reset(); });
    test::AwaitOrEnd(close, std::chrono::seconds(30), "the file's close");
    EXPECT_EQ(Holds(), 0u);
  }
  // Those that a piece met end the piece alone.
  EXPECT_GE(piecesCut, 2) << "one for the tokens, one for the advice";
}

// A read-ahead thread whose piece cannot have its frame goes on to the next piece, the hold given
// back.
TEST_F(ReadAheadRig, APieceOnAReadAheadThreadWithoutItsFrameGivesItsHoldBack) {
  InodeRef inode = Open();
  ASSERT_TRUE(inode);
  TierReadAheadPiece piece = Piece(*inode, 0, kMegabyte, false);
  (void)FailFrameAllocationForTest(1);
  client_->readAheads().RunPiece(std::move(piece));
  EXPECT_EQ(FailFrameAllocationForTest(0), 0u) << "no frame was asked for";
  EXPECT_EQ(cluster_.Count(kScan), 0u);
  inode.reset();
  EXPECT_EQ(Holds(), 0u);
}

// The asynchronous chunk read's trigger makes the same decisions and hands off the same pieces,
// which act as the reader that set them off.
TEST_F(ReadAheadRig, TheAsynchronousTriggerReadsAheadAsTheReader) {
  {
    const ScopedUser reader(UserInfo{4322, 4322});
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    EXPECT_EQ(client_->readAheads().UpdateTierReadAheadAsync(*inode, fid_, 0, 0, kRead, 0).Wait(),
              0);
    cluster_.WaitForCalls(kAdvise, 1);
    // The same block again grants nothing.
    EXPECT_EQ(
        client_->readAheads().UpdateTierReadAheadAsync(*inode, fid_, 0, 1000, kRead, 0).Wait(), 0);
  }
  EXPECT_EQ(Holds(), 0u);
  const auto advice = cluster_.Requests<AdviseFileRequest>(kAdvise);
  ASSERT_EQ(advice.size(), 1u);
  EXPECT_EQ(advice[0].creds().uid(), 4322u);
  EXPECT_EQ(advice[0].count(), kMegabyte);
}

// One advice piece of the file's first MiB, whose clusters merge into one fragment of one
// stripelet: advice while its container is thought up, a read-ahead through the gateway once it is
// known to be down. The read-ahead thread's form also reads ahead a fragment whose advice has just
// found its container down; the asynchronous form moves on.
TEST_F(ReadAheadRig, APieceAdvisesOrReadsAheadThroughTheGatewayByTheOfflineMark) {
  const struct {
    const char* name;
    bool threadForm, markedOffline, attrsFail;
    size_t advice, objectReads;
  } kCases[] = {
      {"async, up", false, false, false, 1, 0},
      {"async, marked down", false, true, false, 0, 1},
      {"async, found down", false, false, true, 0, 0},
      {"thread, up", true, false, false, 1, 0},
      {"thread, marked down", true, true, false, 0, 1},
      {"thread, found down", true, false, true, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    const FidMsg stripelet = FirstStripelet(*inode);
    if (c.markedOffline) TierState::Of(*inode).offlineCids().MarkContainerOffline(stripelet.cid());
    cluster_.ClearCalls();
    cluster_.ClearRules();
    if (c.attrsFail) {
      cluster_.On(kGetattr)
          .If<GetattrRequest>([&](const GetattrRequest& r) {
            return r.node().cinum() == stripelet.cinum() && r.node().cid() == stripelet.cid();
          })
          .Fail(EIO);
    }
    TierReadAheadPiece piece = Piece(*inode, 0, kMegabyte, false);
    if (c.threadForm) {
      client_->readAheads().RunPiece(std::move(piece));
    } else {
      EXPECT_EQ(client_->readAheads().RunPieceAsync(std::move(piece)).Wait(), 0);
    }
    EXPECT_EQ(cluster_.Count(kAdvise), c.advice);
    const auto reads = cluster_.Requests<ferrygateway::VcdDataReadRequest>(kGatewayRead);
    EXPECT_EQ(reads.size(), c.objectReads);
    for (const auto& read : reads) {
      EXPECT_TRUE(read.isreadahead());
      EXPECT_EQ(read.objlen(), kMegabyte);
    }
    cluster_.ClearRules();
    inode.reset();
    EXPECT_EQ(Holds(), 0u);
  }
}

// A token piece fetches its tokens and nothing else, and a piece whose file every reader has
// closed does nothing at all; both give back their hold and their count.
TEST_F(ReadAheadRig, APieceOfTokensOrOfAClosedFileSendsNoAdvice) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "tokens");
    cluster_.ClearCalls();
    InodeRef inode = Open();
    ASSERT_TRUE(inode);
    TierReadAheadPiece piece = Piece(*inode, 2 * kMegabyte, kMegabyte, !closed);
    if (closed) inode.reset();
    EXPECT_EQ(client_->readAheads().RunPieceAsync(std::move(piece)).Wait(), 0);
    EXPECT_EQ(cluster_.Count(kScan), closed ? 0u : 1u);
    EXPECT_EQ(cluster_.Count(kAdvise), 0u);
    EXPECT_EQ(cluster_.Count(kGatewayRead), 0u);
    inode.reset();
    EXPECT_EQ(Holds(), 0u);
  }
}

// Files none of whose clusters is purged: a token entry of such a group serves one lookup, so
// read-ahead there would only scan the group again beside the reader, once for each cluster. It
// asks a group it has not seen for one token, and then passes the group by: a cold reader with
// read-ahead makes the scans of one without, but for those probes.
TEST(ReadAheadOfResidentGroups, AddsNoScansToTheReaders) {
  MiniCluster cluster;
  TestClient client(cluster);
  if (g_RARunner().numThreads() == 0) {
    ASSERT_EQ(g_RARunner().init(4), 0);
  }
  constexpr uint64_t kFileSize = 4 * kMegabyte;  // One group of 64 clusters.
  std::vector<char> buffer(kRead);
  iovec iov = {buffer.data(), buffer.size()};
  size_t scans[2] = {};
  for (const bool on : {false, true}) {
    const FidMsg fid = cluster.Put(on ? "/with" : "/without", std::string(kFileSize, 'r'));
    VekClntFileAttr fattr;
    ASSERT_EQ(client->GetAttr(Fid(fid), &fattr), 0);
    InodeRef inode = client->GetInodeTable().GetInodeWithRef2(Fid(fid), fattr);
    ASSERT_TRUE(inode);
    client->readAheads().set_enabled(on);
    cluster.ClearCalls();
    for (uint64_t off = 0; off < kFileSize; off += kRead) {
      ASSERT_EQ(client->tieredReads().TieredReadRPC(
                    {.inode = inode.get(), .startOff = off, .reqLength = kRead, .iov = {&iov, 1}}),
                static_cast<int>(kRead));
    }
    // Pieces still under way hold the file.
    for (int i = 0; i < 3000 && inode->refCount() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    scans[on] = cluster.Count(kScan);
  }
  client->readAheads().set_enabled(true);
  EXPECT_GT(scans[0], 0u);
  // A token piece and an advice piece may both probe before the first fill is known.
  EXPECT_LE(scans[1], scans[0] + 2)
      << "scans per MiB with read-ahead " << scans[1] * kMegabyte / kFileSize << ", without "
      << scans[0] * kMegabyte / kFileSize;
}

// The advice of one backend fragment without a waiting thread, and of a whole stripelet.
TEST_F(ReadAheadRig, AFragmentsAdviceChecksItAndRemembersOfflineContainers) {
  InodeRef inode = Open();
  ASSERT_TRUE(inode);
  const FidMsg stripelet = FirstStripelet(*inode);
  // A stripelet piece advises the stripelet without a token, and ends whatever the advice met.
  const auto stripeletPiece = [&] {
    cluster_.ClearCalls();
    TierReadAheadPiece piece = Piece(*inode, 0, kMegabyte, false);
    piece.fid = stripelet;
    piece.isStripelet = true;
    EXPECT_EQ(client_->readAheads().RunPieceAsync(std::move(piece)).Wait(), 0);
    return cluster_.Requests<AdviseFileRequest>(kAdvise);
  };
  const auto whole = stripeletPiece();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(whole[0].has_tieredaccesstoken());
  EXPECT_EQ(whole[0].count(), kMegabyte);

  const std::string token = "opens it";
  FidMsg missing = stripelet;
  missing.set_cinum(stripelet.cinum() + 1000);
  const struct {
    const char* name;
    FidMsg fid;
    uint64_t stripeletSize;
    int result;
    size_t sent;
  } kCases[] = {
      {"smaller than a stripelet", stripelet, 2 * kMegabyte, -ENOENT, 0},
      {"a whole stripelet", stripelet, kMegabyte, 0, 1},
      {"no such fragment", missing, 0, -ESTALE, 0},
      {"its container now marked down", stripelet, 0, -ENODEV, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearCalls();
    int result = 1;
    EXPECT_EQ(client_->fragmentAdvice()
                  .TieredFragAdvise(*inode, c.fid, 8192, 65536, &token, 5, c.stripeletSize, &result)
                  .Wait(),
              0);
    EXPECT_EQ(result, c.result);
    const auto sent = cluster_.Requests<AdviseFileRequest>(kAdvise);
    ASSERT_EQ(sent.size(), c.sent);
    for (const AdviseFileRequest& request : sent) {
      EXPECT_EQ(request.tieredaccesstoken(), token);
      EXPECT_EQ(request.tieredtokenexpirytime(), 5u);
      EXPECT_EQ(request.offset(), 8192u);
      EXPECT_EQ(request.count(), 65536u);
    }
  }
  EXPECT_EQ(cluster_.Calls().size(), 0u);  // The last case sent nothing at all.
  EXPECT_TRUE(stripeletPiece().empty());
  inode.reset();
  EXPECT_EQ(Holds(), 0u);
}

TEST_F(ReadAheadRig, ReadAheadThatIsOffIssuesNothing) {
  client_->readAheads().set_enabled(false);
  InodeRef inode = Open();
  ASSERT_TRUE(inode);
  for (uint64_t off = 0; off < kMegabyte; off += kRead) {
    ASSERT_EQ(Read(*inode, off, kRead), static_cast<int>(kRead));
  }
  inode.reset();
  EXPECT_EQ(cluster_.Count(kAdvise), 0u);
  client_->readAheads().set_enabled(true);
}

}  // namespace
}  // namespace vekt::fs
