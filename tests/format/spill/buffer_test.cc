// The chunked buffers behind family streams and the key index, and the process-wide pool that
// keeps their freed memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "format/spill/key_index/chunk_pool.h"
#include "format/spill/key_index/fixed_iov_writer.h"

namespace vekt::fs {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Bytes that differ from one position to the next, so that a misplaced chunk shows.
std::string Pattern(size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

// Writes `bytes` in pieces of 1000 and checks the chunks and what reads back.
void FillAndCheck(FixedIOVWriter& fiov, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 1000) {
    fiov.CopyIn(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at));
  }
  const size_t chunk = fiov.ChunkSize();
  ASSERT_EQ(fiov.NVecsUsed(), static_cast<int>((bytes.size() + chunk - 1) / chunk));
  std::string gathered;
  for (int i = 0; i < fiov.NVecsUsed(); ++i) {
    const iovec& vec = fiov.vecs()[i];
    // Every chunk but the last is full, wherever its memory came from.
    if (i + 1 < fiov.NVecsUsed()) {
      ASSERT_EQ(vec.iov_len, chunk) << i;
    }
    gathered.append(static_cast<const char*>(vec.iov_base), vec.iov_len);
  }
  ASSERT_EQ(gathered, bytes);
  std::string middle(5000, '\0');
  fiov.CopyOut(bytes.size() / 2, middle.data(), middle.size());
  EXPECT_EQ(middle, bytes.substr(bytes.size() / 2, middle.size()));
}

// Buffers past the first 2 MiB take their chunks from extents; the layout stays the same for
// chunk sizes that divide an extent, that leave a remainder, and that never use one.
TEST(SpillBuffers, LargeBuffersKeepTheirChunkLayout) {
  for (const uint64_t chunk : {uint64_t{512}, uint64_t{3000}, uint64_t{8192}, 2 * kMiB}) {
    SCOPED_TRACE(chunk);
    FixedIOVWriter fiov(chunk);
    const std::string bytes = Pattern(7 * kMiB + 123, static_cast<unsigned>(chunk));
    FillAndCheck(fiov, bytes);
    fiov.ReleaseMem();
    EXPECT_EQ(fiov.NVecsUsed(), 0);
    EXPECT_EQ(fiov.CurrentOffset(), 0u);
    // Emptied, it fills again.
    FillAndCheck(fiov, bytes.substr(0, 3 * kMiB));
  }
}

TEST(SpillBuffers, ThePoolKeepsNoMoreThanItsLimit) {
  EXPECT_EQ(chunk_pool::Limit(), chunk_pool::kDefaultLimit);
  // Room for the separate chunks of one buffer and half an extent.
  const size_t limit = chunk_pool::kExtentSize + 64 * chunk_pool::kPooledChunkSize;
  chunk_pool::SetLimit(limit);
  const std::string bytes = Pattern(9 * kMiB, 7);
  {
    FixedIOVWriter fiov(chunk_pool::kPooledChunkSize);
    FillAndCheck(fiov, bytes);
  }
  // The 2 MiB of separate chunks are kept; no extent fits beside them.
  EXPECT_EQ(chunk_pool::KeptBytes(), chunk_pool::kExtentSize);
  {
    // The next buffer takes them back, and nothing it reads is left from the first.
    FixedIOVWriter fiov(chunk_pool::kPooledChunkSize);
    FillAndCheck(fiov, Pattern(3 * kMiB, 8));
    EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
  }
  EXPECT_LE(chunk_pool::KeptBytes(), limit);

  // Several threads fill and empty buffers at once; the bound holds throughout.
  chunk_pool::SetLimit(3 * kMiB);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string mine = Pattern(3 * kMiB + t * 10'000, t);
      for (int round = 0; round < 5; ++round) {
        FixedIOVWriter fiov(chunk_pool::kPooledChunkSize);
        FillAndCheck(fiov, mine);
        EXPECT_LE(chunk_pool::KeptBytes(), 3 * kMiB);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(chunk_pool::KeptBytes(), 3 * kMiB);
  EXPECT_GT(chunk_pool::KeptBytes(), 0u);

  // Lowering the limit gives back what is kept beyond it.
  chunk_pool::SetLimit(kMiB);
  EXPECT_LE(chunk_pool::KeptBytes(), kMiB);
  chunk_pool::SetLimit(0);
  EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
  {
    FixedIOVWriter fiov(chunk_pool::kPooledChunkSize);
    FillAndCheck(fiov, bytes);
  }
  EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
}

}  // namespace
}  // namespace vekt::fs
