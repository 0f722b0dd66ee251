#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <tuple>
#include <vector>

#include "base/sync_wrapper.h"
#include "cluster/identity/thread_user.h"
#include "file/async/async_chunk_fids.h"
#include "tests/file/data/data_fixture.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kChunk = 64 * KiB;

class AsyncChunkFidsTest : public DataTest {
 protected:
  // What the operations run on must outlive them.
  AsyncChunkFids& Fids() {
    if (!fids_) fids_.emplace(*client, client->fidmap());
    return *fids_;
  }
  FidLookup LookupFor(uint64_t offset, bool isUpdate = false) {
    return ChunkFids::LookupFor(*file, offset, isUpdate);
  }

 private:
  std::optional<AsyncChunkFids> fids_;
};

using Answer = std::tuple<int, Fid, bool>;

TEST_F(AsyncChunkFidsTest, AgreesWithTheBlockingLookupOnChunksHolesAndTheEnd) {
  Connect();
  MakeFile({.chunkSize = kChunk, .dataInPrimaryFid = false}, MixedBytes(5 * kChunk + 7));
  ASSERT_EQ(Write(70 * kChunk + 3, "x"), 0);
  ASSERT_EQ(Flush(), 0);
  cluster->ClearCalls();
  client->fidmap().ClearAllEntriesForFid(file->primaryFid());

  const std::vector<uint64_t> offsets = {0,           kChunk - 1,      kChunk,      5 * kChunk + 6,
                                         6 * kChunk,  65 * kChunk + 9, 70 * kChunk, 71 * kChunk,
                                         200 * kChunk};
  std::vector<Answer> answers;
  for (const uint64_t offset : offsets) {
    FidLookup lookup = LookupFor(offset);
    const int err = Fids().GetFidForOffsetAsync(&lookup).Wait();
    answers.emplace_back(err, lookup.fid, lookup.eof);
  }
  const size_t fetches = cluster->Count(GetFidMapProc);
  EXPECT_NE(std::get<1>(answers[0]).cid, 0u);
  EXPECT_NE(std::get<1>(answers[0]), std::get<1>(answers[2]));
  EXPECT_EQ(std::get<1>(answers[4]).cid, 0u);  // A hole.
  EXPECT_EQ(std::get<1>(answers[5]).cid, 0u);
  EXPECT_NE(std::get<1>(answers[6]).cid, 0u);
  EXPECT_TRUE(std::get<2>(answers[8]));

  client->fidmap().ClearAllEntriesForFid(file->primaryFid());
  for (size_t i = 0; i < offsets.size(); ++i) {
    FidLookup lookup = LookupFor(offsets[i]);
    const int err = client->GetFidForOffset(lookup);
    EXPECT_EQ(Answer(err, lookup.fid, lookup.eof), answers[i]) << "at " << offsets[i];
  }
  EXPECT_EQ(cluster->Count(GetFidMapProc), 2 * fetches);
}

TEST_F(AsyncChunkFidsTest, ChunksByIndexEndWhereTheFileDoes) {
  Connect();
  MakeFile({.chunkSize = kChunk, .dataInPrimaryFid = false}, MixedBytes(70 * kChunk + 1));
  const std::vector<uint64_t> indexes = {0, 1, 6, 64, 70, 71, 1000, UINT64_MAX / 2, UINT64_MAX};
  for (const uint64_t idx : indexes) {
    Fid fid = {};
    const int err = Fids().GetFidForIndexAsync(file.get(), idx, &fid).Wait();
    EXPECT_EQ(err, idx <= 70 ? 0 : ENOENT) << idx;
    Fid expected = {};
    EXPECT_EQ(err, client->GetIdxFid(*file, idx, &expected)) << idx;
    if (err == 0) {
      EXPECT_EQ(fid, expected) << idx;
      EXPECT_NE(fid.cid, 0u) << idx;
    }
  }
}

TEST_F(AsyncChunkFidsTest, ABlockingFetchWakesAsynchronousWaiters) {
  Connect();
  MakeFile({.chunkSize = kChunk, .dataInPrimaryFid = false}, MixedBytes(40 * kChunk));
  const minicluster::Gate gate = cluster->On(GetFidMapProc).Once().Hold();

  // The blocking lookup takes the entry; the others find it filling before Start returns.
  auto blocking = std::async(std::launch::async, [&] {
    FidLookup lookup = LookupFor(39 * kChunk);
    const int err = client->GetFidForOffset(lookup);
    return std::pair(err, lookup.fid);
  });
  gate.WaitFor(1);
  constexpr int kLookups = 8;
  std::vector<FidLookup> lookups;
  for (int i = 0; i < kLookups; ++i) lookups.push_back(LookupFor(i * 5 * kChunk + i));
  std::vector<SyncWrapper> ended(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    Fids().GetFidForOffsetAsync(&lookups[i]).Start(SyncWrapper::Signal, &ended[i]);
  }
  gate.Open();
  for (int i = 0; i < kLookups; ++i) {
    EXPECT_EQ(ended[i].Wait(), 0);
    EXPECT_NE(lookups[i].fid.cid, 0u) << i;
  }
  const auto [err, fid] = blocking.get();
  EXPECT_EQ(err, 0);
  EXPECT_NE(fid.cid, 0u);
  EXPECT_EQ(cluster->Count(GetFidMapProc), 1);
}

TEST_F(AsyncChunkFidsTest, AllocatesAMissingChunkAsTheStartingThreadsUser) {
  Connect();
  MakeFile({.chunkSize = kChunk, .dataInPrimaryFid = false}, MixedBytes(kChunk));
  const std::vector<uint32_t> gids = {1234};
  ThreadUser::Set(1234, gids);
  FidLookup update = LookupFor(9 * kChunk, /*isUpdate=*/true);
  const int err = Fids().GetFidForOffsetAsync(&update).Wait();
  ThreadUser::Clear();
  ASSERT_EQ(err, 0);
  EXPECT_NE(update.fid.cid, 0u);
  const std::vector<minicluster::ObservedCall> calls = cluster->Calls(AllocateFidProc);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].creds.uid(), 1234u);

  FidLookup read = LookupFor(9 * kChunk + 100);
  EXPECT_EQ(Fids().GetFidForOffsetAsync(&read).Wait(), 0);
  EXPECT_EQ(read.fid, update.fid);
  EXPECT_EQ(cluster->Count(GetFidMapProc) + cluster->Count(AllocateFidProc), 1u);
}

}  // namespace
}  // namespace vekt::fs
