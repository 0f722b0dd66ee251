// Random writes, reads and flushes against the kernel's idea of a file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/unique_fd.h"
#include "tests/file/data/data_fixture.h"

namespace vekt::fs {
namespace {

// One way to run the test. The name becomes the suffix of the test's name, and inlineShare is the
// probability that a write asks to be flushed inline: 0.05 is about one write in twenty, 1 is all
// of them.
struct Mode {
  const char* name;
  bool secure = false;
  bool local = false;
  bool aggregate = true;
  bool flushUnaligned = false;
  double inlineShare = 0.05;
};

class ModelTest : public DataTest, public testing::WithParamInterface<Mode> {
 protected:
  // Checks each write request's limits, and stalls it for a while in which no overlapping one may
  // arrive.
  void WatchWrites() {
    cluster->On(FileWriteMCProc).Before([this](const MiniCluster::ObservedCall& call) {
      const auto request = call.As<WriteFileRequest>();
      size_t wireLength = 0;
      for (const auto& block : request.blockinfo()) wireLength += block.length();
      // Block lengths count bytes as sent, count() counts bytes of the file, so compressed data
      // may cover up to four times the wire limit.
      EXPECT_LE(wireLength, 128 * KiB);
      EXPECT_LE(request.count(), 512 * KiB);

      const Range range = {request.fid(), request.offset(), request.offset() + request.count()};
      std::unique_lock lock(mutex_);
      for (const Range& other : stalled_) {
        // The ranges are half-open: [0, 8192) and [8192, 16384) may be under way together, while a
        // single shared byte fails.
        EXPECT_FALSE(other.fid == range.fid && other.begin < range.end && range.begin < other.end);
      }
      const auto mine = stalled_.insert(stalled_.end(), range);
      // The lock is dropped during the stall, or a later call could not be compared with this
      // range while it is pending. The list iterator stays valid while other calls insert and
      // erase theirs.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(range.end * 7919 % 2000));
      lock.lock();
      stalled_.erase(mine);
    });
  }

  void Exercise(const Storage& storage, uint64_t seed) {
    MakeFile(storage);
    const UniqueFd reference(open(VektHome().c_str(), O_TMPFILE | O_RDWR, 0600));
    const auto expected = [&](uint64_t offset, size_t length) {
      std::string bytes(length, '\0');
      bytes.resize(pread(reference.get(), bytes.data(), length, offset));
      return bytes;
    };
    std::mt19937_64 random(seed);
    const std::string source = MixedBytes(700 * KiB, seed, seed % 2 * 0.3);
    uint64_t next = 0;
    for (int step = 0; step < 60; ++step) {
      const size_t unit = random() % 3 == 0 ? BlockSize : 1;
      const size_t length = (random() % std::min(2 << random() % 20, 600 << 10) / unit + 1) * unit;
      uint64_t offset = random() % (2 * MiB) / unit * unit;
      // Of the 20 actions, 0 to 4 write on from the end of the last write, 5 and 6 start up to
      // half the new length before it, 7 to 12 write at a random offset, 13 to 18 read, and 19
      // flushes.
      if (const uint64_t action = random() % 20; action < 13) {
        if (action < 7) offset = action < 5 ? next : next - std::min(next, length / 2);
        // The source is long enough for a full piece: at most 1023 bytes are skipped and 600 KiB
        // taken, out of 700 KiB.
        const auto bytes = std::string_view(source).substr(random() % KiB, length);
        const bool flushInline = std::bernoulli_distribution(GetParam().inlineShare)(random);
        ASSERT_EQ(client->WriteBuffered(*file, offset, length, CutAtRandom(bytes, random),
                                        {.flushInline = flushInline}),
                  length);
        ASSERT_EQ(pwrite(reference.get(), bytes.data(), length, offset), length);
        next = offset + length;
      } else if (action < 19) {
        ASSERT_TRUE(SameBytes(Read(offset, length), expected(offset, length))) << "step " << step;
      } else {
        ASSERT_EQ(file->FlushBuffers(random() % 2 * offset, random() % 2), 0);
      }
    }
    const std::string whole = expected(0, 8 * MiB);
    // The size has to include writes that are still buffered, so it is checked before the flush;
    // the cluster's copy is compared after it.
    EXPECT_EQ(file->fileSize(), whole.size());
    ASSERT_EQ(Flush(), 0);
    EXPECT_TRUE(SameBytes(cluster->Get(path), whole));
    EXPECT_TRUE(SameBytes(Read(0, 8 * MiB), whole));
  }

 private:
  struct Range {
    Fid fid;
    uint64_t begin, end;
  };

  std::mutex mutex_;
  std::list<Range> stalled_;
};

TEST_P(ModelTest, AgreesWithALocalFile) {
  const Mode& mode = GetParam();
  VekClientInitParams params;
  params.aggregateWrites = mode.aggregate;
  params.flushUnaligned = mode.flushUnaligned;
  Connect({.secure = mode.secure, .local = mode.local}, params);
  WatchWrites();

  uint64_t seed = 100 * static_cast<uint64_t>(testing::UnitTest::GetInstance()->random_seed());
  constexpr FileCompressionType kCompressors[] = {FCT_OFF, FCT_LZ4, FCT_LZF, FCT_ZLIB, FCT_LZ4};
  for (const uint64_t chunkSize : {0 * KiB, 64 * KiB, 256 * KiB, 1024 * KiB}) {
    for (const bool inPrimary : {true, false}) {
      // The eight files take successive seeds from a multiple of 100, so the index runs 1, 2, 3,
      // 4, 0, 1, 2, 3 and each mode meets every compressor.
      const FileCompressionType compressor = kCompressors[++seed % 5];
      SCOPED_TRACE(testing::Message() << "seed " << seed << " chunk " << chunkSize << " primary "
                                      << inPrimary << " compressor " << compressor);
      Exercise({chunkSize, inPrimary, compressor, mode.secure}, seed);
      for (const auto& request : cluster->Requests<WriteFileRequest>(FileWriteMCProc)) {
        ASSERT_EQ(request.has_datakey(), mode.secure);
      }
    }
  }
  // The rule's callback uses mutex_ and stalled_, which are destroyed before the members of the
  // DataTest base, so the rule has to go while they still exist.
  cluster->ClearRules();
}

INSTANTIATE_TEST_SUITE_P(, ModelTest,
                         testing::Values(Mode{"Remote"}, Mode{.name = "Local", .local = true},
                                         Mode{.name = "Encrypted", .secure = true},
                                         Mode{.name = "Unaggregated", .aggregate = false},
                                         Mode{.name = "Unaligned", .flushUnaligned = true},
                                         Mode{.name = "Inline", .inlineShare = 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vekt::fs
