/*
 * Runs compression, checksum, serialisation and encryption steps through a Compression pool and
 * checks both their results and the thread they ran on. A step takes a callback, its argument and
 * a work area; the callback lands in a Completion, whose Wait hands the error back to the test.
 * The pool is shared by the fixture's tests, so each sets it up again with the number of workers
 * it needs. The step tests run once without workers and once with two, since the results must not
 * depend on that.
 */
#include "compress/compression.h"

#include <gmock/gmock.h>

#include <atomic>

#include "base/sync_wrapper.h"
#include "compress/compressor.h"
#include "dispatch/dispatch.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"
#include "security/security.h"
#include "tests/compress/sample_blocks.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Eventually;
using test::SampleData;
using testing::ElementsAre;
using Type = CompressionType;

// Where a step completed, and how.
struct Completion {
  static void Done(void* arg, int err) {
    auto* self = static_cast<Completion*>(arg);
    self->err = err;
    self->queueWord = GetMyQueueWord();
    // Set last, because the waiting thread reads err and queueWord as soon as it sees this flag.
    self->done = true;
  }

  // Serves the calling thread's queue meanwhile, if it has one.
  int Wait() {
    EXPECT_TRUE(Eventually([this] {
      // A step started from a thread with a queue answers on that queue, so the callback would
      // never run if this thread only waited.
      if (GetMyQid() != 0) GlobalDispatch::Dispatch(false);
      // Clearing the flag as it is read makes the object ready for the next step, but it can
      // follow only one step at a time.
      return done.exchange(false);
    }));
    return err;
  }

  int err = -1;
  uint64_t queueWord = 0;
  std::atomic<bool> done = false;
};

class CompressionTest : public testing::Test {
 protected:
  static constexpr CallbackFunc* kDone = Completion::Done;

  static void NoteQueue(void* arg, void* /*scratch*/) {
    static_cast<std::vector<int>*>(arg)->push_back(GetMyQid());
  }

  static inline Compression pool;
  CompressionWA wa;
  Completion completion;
  std::vector<int> queues;
};

// The same steps, on a pool with and without workers.
class CompressionStepTest : public CompressionTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override { pool.Initialize(GetParam(), "test", 0, false); }
};
INSTANTIATE_TEST_SUITE_P(Workers, CompressionStepTest, testing::Values(0, 2));

// Compress reports errors as negative numbers, the decompressing calls as positive ones. The two
// failing calls come first, so that block, len and crc hold the good block for the rest of the
// test.
TEST_P(CompressionStepTest, ChecksEveryPieceBeforeDecompressing) {
  const Bytes input = SampleData(1);
  Bytes block(8192), out(8192);
  iovec whole{block.data(), block.size()};
  uint16_t len;
  uint32_t crc;
  const auto compress = [&](uint32_t type, const Bytes& data) {
    pool.Compress(type, data.data(), data.size(), &whole, 1, &len, &crc, kDone, &completion, &wa);
    return completion.Wait();
  };
  EXPECT_EQ(compress(Type::OFF, input), -EINVAL);
  EXPECT_EQ(compress(Type::LZ4, test::Noise(8192)), -E2BIG);
  ASSERT_EQ(compress(Type::LZ4, input), 0);

  // The block is split at 101 and 101 + 202 = 303, and the last piece takes the remaining len -
  // 303 bytes.
  const iovec pieces[] = {{&block[0], 101}, {&block[101], 202}, {&block[303], len - 303u}};
  const auto verify = [&](uint32_t type) {
    pool.DecompressAndVerifyCRC(type, pieces, 3, out.data(), 8192, crc, kDone, &completion, &wa);
    return completion.Wait();
  };
  // The damaged byte lies in the last piece, so the checksum has to cover that piece too, and the
  // output must still be zeros afterwards. An LZ4 block ends in literals, so the same damage still
  // decodes without an error when no checksum is given.
  block[len - 1] ^= 1;
  EXPECT_EQ(verify(Type::LZ4), EBADE);
  EXPECT_EQ(out, Bytes(8192));
  pool.Decompress(Type::LZ4, pieces, 3, out.data(), 8192, kDone, &completion, &wa);
  EXPECT_EQ(completion.Wait(), 0) << "no checksum was asked for";
  // Flipping the same bit again restores the block.
  block[len - 1] ^= 1;
  EXPECT_EQ(verify(Type::OFF), EINVAL);
  EXPECT_EQ(verify(Type::LZ4), 0);
  EXPECT_EQ(out, input);
}

TEST_P(CompressionStepTest, SerialisesOrTellsTheSizeNeeded) {
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(16);
  const std::string expected = fid.SerializeAsString();
  // One byte too few leaves the buffer untouched, yet the size needed is reported, so a caller can
  // come back with enough room.
  for (size_t room : {expected.size() - 1, expected.size()}) {
    std::string out(room, '-');
    uint32_t size = 0;
    pool.SerializeResponse(&fid, reinterpret_cast<int8_t*>(out.data()), room, &size, kDone,
                           &completion, &wa);
    const bool fits = room == expected.size();
    EXPECT_EQ(completion.Wait(), fits ? 0 : ENOMEM);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(out, fits ? expected : std::string(room, '-'));
  }
}

// Sealing adds 32 bytes: 100 become 132, and room for 131 is refused with ENOSPC. When opening,
// the cut falls at half the plain size, giving pieces of 50 and 82 bytes.
TEST_P(CompressionStepTest, SealsABufferAndOpensItFromPieces) {
  Security* security = Security::GetSecurityInstance();
  Key key;
  key.set_key(std::string(32, 'k'));
  SecurityWA job;
  for (int size : {100, 20'000}) {
    const Bytes plain = SampleData(1, size);
    Bytes sealed(size + 32), opened(size);
    int len = 0;
    const auto seal = [&](uint8_t* out, int room) {
      pool.EncryptDecryptCommon(true, security, &key, plain.data(), size, nullptr, 0, out, room,
                                nullptr, 0, &len, kDone, &completion, &job);
      return completion.Wait();
    };
    EXPECT_EQ(seal(nullptr, size + 32), EINVAL);
    EXPECT_EQ(seal(sealed.data(), size + 31), ENOSPC);
    ASSERT_EQ(seal(sealed.data(), size + 32), 0);
    EXPECT_EQ(len, size + 32);

    iovec in[] = {{&sealed[0], size / 2u}, {&sealed[size / 2], size / 2u + 32}};
    iovec out{opened.data(), opened.size()};
    pool.EncryptDecryptCommon(false, security, &key, nullptr, 0, in, 2, nullptr, 0, &out, 1, &len,
                              kDone, &completion, &job);
    EXPECT_EQ(completion.Wait(), 0);
    // Only the 20000 bytes exceed 16384 and go to a worker, if there is one. The 100 bytes are
    // handled in the calling thread, whose queue word is zero.
    EXPECT_EQ(completion.queueWord != 0, GetParam() > 0 && size > 16384) << "ran on a worker";
    EXPECT_EQ(len, size);
    EXPECT_EQ(opened, plain);
  }
}

TEST_P(CompressionStepTest, PassesOnAFunctionsError) {
  // The function has no return value; it reports failure by writing err in the work area, which is
  // why that area is also its argument.
  const auto fail = [](void* arg, void*) { static_cast<CompressionWA*>(arg)->err = EIO; };
  pool.RunWorker(&wa, fail, kDone, &completion, &wa);
  EXPECT_EQ(completion.Wait(), EIO);
}

TEST_P(CompressionStepTest, ThreadsCompressSmallBlocksSideBySide) {
  std::jthread threads[4];
  for (uint32_t t = 0; t < 4; ++t) {
    threads[t] = std::jthread([t] {
      const Bytes input = SampleData(t);
      Bytes block(8192), out(8192);
      // A work area belongs to one step until its callback has run, so each thread brings its own
      // and waits before using it again.
      CompressionWA own;
      SyncWrapper sync;
      for (uint32_t round = 0; round < 60; ++round) {
        iovec piece{block.data(), block.size()};
        uint16_t len = 0;
        pool.Compress(round % 4, input.data(), 8192, &piece, 1, &len, nullptr, SyncWrapper::Signal,
                      &sync, &own);
        ASSERT_EQ(sync.Wait(), 0);
        // The piece still spans the whole buffer, and has to shrink to the block before it can
        // serve as input.
        piece.iov_len = len;
        pool.Decompress(round % 4, &piece, 1, out.data(), 8192, SyncWrapper::Signal, &sync, &own);
        ASSERT_EQ(sync.Wait(), 0);
        ASSERT_EQ(out, input);
      }
    });
  }
}

// The turn starts at the second of the three workers and wraps round, giving 16, 17, 15, 16, 17.
// It belongs to the pool, so a caller from another instance simply takes the next one.
TEST_F(CompressionTest, WorkersTakeTurnsAndAnswerOnTheCallersQueue) {
  pool.Initialize(3, nullptr, 2, /*isFsrv=*/true);
  EXPECT_THAT(test::ThreadNames("Compr"),
              ElementsAre("fsrv2.Compr0", "fsrv2.Compr1", "fsrv2.Compr2"));
  for (int instance : {2, 2, 2, 0, 5}) {
    SetMyCpuQid(CpuQ_FS, instance);
    pool.RunWorker(&queues, NoteQueue, kDone, &completion, &wa);
    EXPECT_EQ(completion.Wait(), 0);
    EXPECT_EQ(completion.queueWord, GetMyQueueWord());
  }
  EXPECT_THAT(queues, ElementsAre(16, 17, 15, 16, 17));
  EXPECT_EQ(pool.InFlightOps(), 0u);
}

// Seven workers are asked for and five are started. Up to 16384 bytes the step stays in the
// calling thread; one byte more sends it to a worker, and the first turn falls to the second one.
TEST_F(CompressionTest, OnlyLargeInputsAreWorthAWorker) {
  pool.Initialize(7, "client", 0, /*isFsrv=*/false);
  EXPECT_EQ(test::ThreadNames("clientCompr").size(), 5u);
  Bytes block(16384);
  iovec piece{block.data(), block.size()};
  for (size_t size : {16384, 16385}) {
    const Bytes input = SampleData(1, size);
    pool.Compress(Type::LZF, input.data(), size, &piece, 1, nullptr, nullptr, kDone, &completion,
                  &wa);
    EXPECT_EQ(completion.Wait(), 0);
    EXPECT_EQ(completion.queueWord, size == 16384 ? 0u : CpuQ_Compress2);
  }
}

TEST_F(CompressionTest, ADelayedStepWaitsOnAWorkerAndNeedsOne) {
  ManualClock clock;
  Compression bare;
  bare.Initialize(0, nullptr, 0, false);
  bare.AddTimed(500, &queues, NoteQueue, kDone, &completion, &wa);
  EXPECT_EQ(completion.Wait(), EINVAL);

  pool.Initialize(1, nullptr, 0, false);
  pool.AddTimed(500, &queues, NoteQueue, kDone, &completion, &wa);
  // The clock may move only once the worker sleeps on it, or the step might be timed from the
  // later moment and never come due.
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(pool.InFlightOps(), 1u);
  // A timer is due only after its millisecond has passed, so 500 would not be enough.
  clock.Advance(501ms);
  EXPECT_EQ(completion.Wait(), 0);
  // A single entry also shows that the pool without workers refused the step without running it.
  EXPECT_THAT(queues, ElementsAre(CpuQ_Compress1));
}

}  // namespace
}  // namespace vekt::fs
