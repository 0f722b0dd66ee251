/*
 * Reads a sparse file asynchronously, and once through the blocking form, and compares the result
 * with a string that models what the file should contain. Besides the bytes, the tests check the
 * returned count, the end-of-file flag, guard bytes behind the buffers and the uid that the read
 * requests carry. The thread's user is set only while the reads are started, so each operation has
 * to take it along. The last test takes the servers away and expects an error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sync_wrapper.h"
#include "cluster/identity/thread_user.h"
#include "tests/file/data/data_fixture.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

// Also the chunk size of the files with holes, so multiples of it fall on their chunk borders.
constexpr uint64_t kReadsChunk = 64 * KiB;

class AsyncReadTest : public DataTest {
 protected:
  // A file of several chunks with holes inside and at the end, and what it should read as.
  std::string MakeSparseFile(const Storage& storage) {
    std::string model = MixedBytes(5 * kReadsChunk + 100, 7);
    MakeFile(storage, model);
    const std::string tail = MixedBytes(kReadsChunk + 3, 8);
    // Starts one byte before chunk 9 and is one chunk and 3 bytes long, so it puts 1 byte into
    // chunk 8, fills chunk 9 and leaves 2 bytes in chunk 10. Chunks 6 and 7 are never written.
    EXPECT_EQ(Write(9 * kReadsChunk - 1, tail), 0);
    EXPECT_EQ(Flush(), 0);
    // The model follows each change to the file; a hole reads as zeros.
    model.resize(9 * kReadsChunk - 1, '\0');
    model += tail;
    VekClntFileAttr longer;
    longer.mask = TruncateBit;
    // Larger than the data, so this lengthens the file and leaves a hole at its end.
    longer.fileSize = 13 * kReadsChunk + 5;
    EXPECT_EQ(client->SetAttr(file->primaryFid(), longer, true, nullptr, true), 0);
    model.resize(longer.fileSize, '\0');
    // What the client's fid map learned while writing is dropped, and so are the calls recorded so
    // far, so that later checks see the reads alone.
    client->fidmap().ClearAllEntriesForFid(file->primaryFid());
    cluster->ClearCalls();
    return model;
  }

  // A read may go out through either procedure. The result is grouped by procedure, not by time.
  std::vector<minicluster::ObservedCall> ReadCalls() {
    std::vector<minicluster::ObservedCall> calls = cluster->Calls(FileReadMCProc);
    for (auto& call : cluster->Calls(FileReadProc)) calls.push_back(std::move(call));
    return calls;
  }
};

struct Range {
  uint64_t offset;
  size_t length;
};

// Each read is cut into buffers of its own, with guards behind them.
struct Buffers {
  Buffers(Range range, std::mt19937_64& random)
      : bytes(std::string(range.length, '?') + std::string(BlockSize, '#')),
        iov(CutAtRandom(std::string_view(bytes).substr(0, range.length), random)) {}

  // Must stay before iov, which is built from it and points into it. Moving keeps those pointers
  // good while the string is on the heap; a copy's iov would still point into the original.
  std::string bytes;
  std::vector<iovec> iov;
};

struct Road {
  const char* name;
  bool local;
  Storage storage;
};

class AsyncReads : public AsyncReadTest, public testing::WithParamInterface<Road> {};

TEST_P(AsyncReads, SixteenInFlightMatchTheModelAndActForTheirStarter) {
  const Road& road = GetParam();
  Connect({.secure = road.storage.encrypted, .local = road.local});
  const std::string model = MakeSparseFile(road.storage);

  // Taken from gtest, so a failing run can be repeated with the same seed.
  std::mt19937_64 random(testing::UnitTest::GetInstance()->random_seed());
  constexpr int kReads = 16;
  std::vector<Range> ranges;
  std::vector<Buffers> buffers;
  for (int i = 0; i < kReads; ++i) {
    // Offsets reach up to a chunk past the end of the file, so some reads may find nothing.
    // Lengths run from 1 byte to 3 chunks.
    ranges.push_back({random() % (model.size() + kReadsChunk), 1 + random() % (3 * kReadsChunk)});
    buffers.emplace_back(ranges.back(), random);
  }
  // Not a vector<bool>, whose elements have no address to hand out as a bool pointer.
  const std::unique_ptr<bool[]> eofs(new bool[kReads]);
  std::vector<int> nread(kReads);
  std::vector<SyncWrapper> ended(kReads);
  const std::vector<uint32_t> gids = {1234};
  // Cleared again before the first wait, so steps that run later cannot rely on this thread's
  // user.
  ThreadUser::Set(1234, gids);
  for (int i = 0; i < kReads; ++i) {
    const ReadArgs args = {.inode = file.get(),
                           .startOff = ranges[i].offset,
                           .reqLength = static_cast<uint32_t>(ranges[i].length),
                           .iov = buffers[i].iov,
                           .eofp = &eofs[i]};
    client->FileReadAsync(args, &nread[i]).Start(SyncWrapper::Signal, &ended[i]);
  }
  ThreadUser::Clear();

  for (int i = 0; i < kReads; ++i) {
    ASSERT_EQ(ended[i].Wait(), 0);
    const Range& range = ranges[i];
    SCOPED_TRACE(testing::Message() << range.offset << "+" << range.length);
    // substr throws for a start beyond the end, so the offset is capped at the size, which makes
    // the expected data empty and the count 0.
    const std::string expected =
        model.substr(std::min<size_t>(range.offset, model.size()), range.length);
    ASSERT_EQ(nread[i], static_cast<int>(expected.size()));
    // The flag is expected only for a read that comes up short: 5 bytes at 13 chunks end exactly
    // at the end of the file and leave it false, while 6 bytes set it.
    EXPECT_EQ(eofs[i], expected.size() < range.length);
    EXPECT_TRUE(SameBytes(buffers[i].bytes.substr(0, expected.size()), expected));
    EXPECT_TRUE(buffers[i].bytes.ends_with(std::string(BlockSize, '#')));
  }
  const std::vector<minicluster::ObservedCall> calls = ReadCalls();
  // Keeps the loop below from passing because there was hardly anything to check.
  EXPECT_GT(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.creds.uid(), 1234u);
}

INSTANTIATE_TEST_SUITE_P(
    , AsyncReads,
    testing::Values(
        Road{"RemotePlain", false, {.chunkSize = kReadsChunk, .dataInPrimaryFid = false}},
        Road{"RemoteLz4", false, {.chunkSize = kReadsChunk, .compressor = FCT_LZ4}},
        Road{"LocalPlain", true, {.chunkSize = kReadsChunk}},
        Road{"LocalLzf", true, {.chunkSize = kReadsChunk, .compressor = FCT_LZF}},
        Road{"EncryptedZlib",
             false,
             {.chunkSize = kReadsChunk, .compressor = FCT_ZLIB, .encrypted = true}}),
    [](const auto& info) { return info.param.name; });

// The blocking form acts for its caller, whichever threads the steps run on.
TEST_F(AsyncReadTest, TheBlockingFormActsForItsCaller) {
  Connect();
  const std::string model = MakeSparseFile({.chunkSize = kReadsChunk, .dataInPrimaryFid = false});
  // The file is 13 chunks and 5 bytes long, so a read of 14 chunks takes in all of it and runs
  // into the end.
  std::string bytes(14 * kReadsChunk, '?');
  const iovec iov = {bytes.data(), bytes.size()};
  bool eof = false;
  const std::vector<uint32_t> gids = {4321};
  ThreadUser::Set(4321, gids);
  // Returns the number of bytes read, where the asynchronous form stores it through a pointer.
  const int result = client->ReadRPCSyncWrapper({.inode = file.get(),
                                                 .startOff = 0,
                                                 .reqLength = 14 * kReadsChunk,
                                                 .iov = {const_cast<iovec*>(&iov), 1},
                                                 .eofp = &eof});
  ThreadUser::Clear();
  ASSERT_EQ(result, static_cast<int>(model.size()));
  EXPECT_TRUE(eof);
  EXPECT_TRUE(SameBytes(bytes.substr(0, result), model));
  const std::vector<minicluster::ObservedCall> calls = ReadCalls();
  EXPECT_GE(calls.size(), 8u);  // The chunks that hold data.
  for (const auto& call : calls) EXPECT_EQ(call.creds.uid(), 4321u);
}

// However the servers are given up, a read on a soft mount ends with an error and never as a
// success.
TEST_F(AsyncReadTest, AnUnreachableContainerOnASoftMountFailsTheRead) {
  Connect();
  connection->SoftMount();
  MakeFile({}, MixedBytes(100 * KiB));
  // Only after the data is written does every server of the file's container go away.
  for (const std::string& node : cluster->ServersOf(file->primaryFid().cid)) cluster->Kill(node);
  ManualClock clock;
  for (const bool forceSoftMount : {false, true}) {
    SCOPED_TRACE(forceSoftMount);
    std::string bytes(100 * KiB, '?');
    iovec iov = {bytes.data(), bytes.size()};
    int nread = 0;
    std::atomic<bool> ended = false;
    client
        ->FileReadAsync({.inode = file.get(),
                         .startOff = 0,
                         .reqLength = 100 * KiB,
                         .iov = {&iov, 1},
                         .forceSoftMount = forceSoftMount},
                        &nread)
        .Start(
            [](void* arg, int err) {
              auto* flag = static_cast<std::atomic<bool>*>(arg);
              // The operation itself ends with 0 even though the read failed; the failure is the
              // negative value in nread.
              EXPECT_EQ(err, 0);
              *flag = true;
            },
            &ended);
    // The buffer, the count and the flag are locals of this round, so the read has to end before
    // the round does.
    EXPECT_TRUE(clock.AdvanceUntil(std::chrono::milliseconds(500), [&] { return ended.load(); }));
    EXPECT_LT(nread, 0);
  }
}

}  // namespace
}  // namespace vekt::fs
