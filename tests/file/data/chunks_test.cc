/*
 * Checks how the client maps file offsets to the fids and servers that hold them, spreads advice
 * over those fids, and manages the life of dangling files. Connect comes first in each test
 * because it makes the cluster and the client. Rules on the cluster then fail a call or edit or
 * drop its reply, and its record of requests shows what was sent. MakeFile clears that record, so
 * counts start after setup.
 */
#include <gmock/gmock.h>

#include <future>
#include <tuple>

#include "tests/file/data/data_fixture.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;
using ChunksTest = DataTest;

TEST_F(ChunksTest, ReadersShareOneRequestForEverySixtyFourChunks) {
  Connect();
  const std::string contents = MixedBytes(70 * 64 * KiB, 1, /*noise=*/0);
  MakeFile({.chunkSize = 64 * KiB}, contents);
  const auto readAll = [&] { return SameBytes(Read(0, contents.size()), contents); };
  auto other = std::async(std::launch::async, readAll);
  EXPECT_TRUE(readAll());
  EXPECT_TRUE(other.get());
  // Seventy chunks at 64 a request make two requests, for chunks 0 to 63 and 64 to 69; readers
  // that did not share would send four.
  EXPECT_EQ(cluster->Count(GetFidMapProc), 2);
}

TEST_F(ChunksTest, DistrustsRepliesWithTooManyFidsOrNone) {
  Connect();
  MakeFile({}, MixedBytes(300 * KiB));
  // Offset 256 KiB opens the second chunk, so the read needs its fid from this reply, padded to
  // 500 entries.
  cluster->On(GetFidMapProc).Once().EditReply<GetFidMapResponse>([](auto& reply) {
    while (reply.fid_size() < 500) *reply.add_fid() = reply.fid(1);
  });
  EXPECT_EQ(Read(256 * KiB, 10).size(), 10);

  cluster->On(AllocateFidProc).Once().EditReply<AllocateFidResponse>([](auto& reply) {
    reply.clear_fid();
  });
  EXPECT_EQ(Write(20 * MiB, "x"), EIO);
  // The edit applied once, and the failed allocation must not stick to the file.
  EXPECT_EQ(Write(20 * MiB, "x"), 0);
}

TEST_F(ChunksTest, NamesTheServersOfAChunkAndNoneForAHole) {
  Connect();
  MakeFile();
  ASSERT_EQ(Write(MiB, "x", {.flushInline = true}), 0);
  // These fall in chunks 0, 2, 4 and 8. Chunk 0 has servers though nothing was written there, as
  // it begins in the primary fid; 2 was skipped and 8 lies past the end.
  for (const uint64_t offset : {0 * MiB, MiB / 2, MiB, 2 * MiB}) {
    std::vector<HostPort> hosts;
    HostPort master;
    Fid fid;
    ASSERT_EQ(client->GetFidMap(*file, offset, &hosts, &master, true, &fid), 0);
    if (offset == 0 || offset == MiB) {
      EXPECT_EQ(hosts.size(), cluster->ServersOf(fid.cid).size());
      EXPECT_EQ(master.port, cluster->NodeNamed(cluster->MasterOf(fid.cid)).port);
    } else {
      EXPECT_TRUE(hosts.empty());
    }
  }
}

TEST_F(ChunksTest, AdviceReachesEveryChunkWhateverFails) {
  Connect();
  MakeFile();
  ASSERT_EQ(Write(0, MixedBytes(256 * KiB)), 0);
  ASSERT_EQ(Write(512 * KiB, MixedBytes(100)), 0);
  ASSERT_EQ(Flush(), 0);
  cluster->On(AdviseFileProc).Once().Fail(EIO);
  EXPECT_EQ(client->AdviseFile(*file, ADVISE_FILE_DONTNEED, 10, 0), 0);
  EXPECT_EQ(client->AdviseFile(*file, ADVISE_FILE_WILLNEED, 10, UINT64_MAX, true), 0);
  EXPECT_EQ(client->AdviseFile(*file, ADVISE_FILE_WILLNEED, MiB, 5), 0);

  std::vector<std::tuple<bool, uint64_t, uint64_t>> advised;
  for (const auto& request : cluster->Requests<AdviseFileRequest>(AdviseFileProc)) {
    advised.emplace_back(Fid(request.fid()) == file->primaryFid(), request.offset(),
                         request.count());
  }
  using Piece = std::tuple<bool, uint64_t, uint64_t>;
  // The file ends at 512 KiB + 100, and a count of 0 runs to that end. The first call covers 64
  // KiB in the primary fid, the other 192 KiB of chunk 0 in a second fid, skips the hole at chunk
  // 1, and ends with 100 bytes of chunk 2, despite the EIO on its first piece. The second sends
  // one request, its count cut to the end; the third starts past it and sends none.
  EXPECT_THAT(advised,
              ElementsAre(Piece(true, 10, 64 * KiB - 10), Piece(false, 64 * KiB, 192 * KiB),
                          Piece(false, 0, 100), Piece(true, 10, 512 * KiB + 90)));
}

// An embedder builds the request; the library adds only the credentials and tries once.
TEST_F(ChunksTest, RangeAdviceIsOneRequestAndItsAnswer) {
  Connect();
  MakeFile();
  ASSERT_EQ(Write(0, MixedBytes(100)), 0);
  ASSERT_EQ(Flush(), 0);
  AdviseFileRequest request;
  file->primaryFid().CopyTo(request.mutable_fid());
  request.set_type(ADVISE_FILE_WILLNEED);
  for (const uint64_t offset : {0, 64}) {
    AdviseFileRange* range = request.add_ranges();
    range->set_offset(offset);
    range->set_count(10);
  }
  const uint32_t cid = file->primaryFid().cid;
  EXPECT_EQ(client->AdviseFidForRanges(cid, &request), 0);
  cluster->On(AdviseFileProc).Once().Fail(EIO);
  EXPECT_EQ(client->AdviseFidForRanges(cid, &request), EIO);
  EXPECT_NE(client->AdviseFidForRanges(cid + 1000, &request), 0);

  const auto sent = cluster->Requests<AdviseFileRequest>(AdviseFileProc);
  // Three calls left two requests: the EIO was not retried, and the unknown cid got none.
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(Fid(sent[0].fid()), file->primaryFid());
  EXPECT_TRUE(sent[0].has_creds());
  EXPECT_EQ(sent[0].ranges_size(), 2);
  EXPECT_EQ(sent[0].ranges(1).offset(), 64);
}

TEST_F(ChunksTest, ADanglingFileOutlivesItsTimeOnlyIfConfirmed) {
  Connect();
  Fid kept, expiring, deleted;
  for (Fid* fid : {&kept, &expiring, &deleted}) {
    ASSERT_EQ(client->CreateDanglingWithTimeout(client->rootCid(), 256 * KiB, fid), 0);
  }
  ASSERT_EQ(client->Open(kept, &file), 0);
  ASSERT_EQ(Write(0, "spill"), 0);
  EXPECT_EQ(client->CreateConfirm(kept), 0);
  // The deletion's answer is lost: the resend finds the file gone, which is its success.
  cluster->ClearCalls();
  cluster->On(DeleteDanglingProc).Once().DropReply();
  EXPECT_EQ(client->DeleteDangling(deleted, 0), 0);
  EXPECT_EQ(cluster->Count(DeleteDanglingProc), 2u);
  VekClntFileAttr fattr;
  EXPECT_EQ(client->DoGetAttr(deleted, &fattr), ESTALE);
  // Asked once, of a file that is gone, it is gone.
  EXPECT_EQ(client->DeleteDangling(deleted, 0), ESTALE);
  cluster->AdvanceTime(7201);
  EXPECT_EQ(client->DoGetAttr(expiring, &fattr), ESTALE);
  EXPECT_EQ(Read(0, 10), "spill");

  // A reply that lacks the child must become an error, or the caller would take an unset fid for a
  // new file.
  cluster->On(CreateDanglingWithTimeoutProc)
      .EditReply<CreateDanglingWithTimeoutResponse>([](auto& reply) { reply.clear_child(); });
  EXPECT_EQ(client->CreateDanglingWithTimeout(client->rootCid(), {}, FTRegular, FSTRegNoParent, 0,
                                              nullptr, &deleted),
            EIO);
}

}  // namespace
}  // namespace vekt::fs
