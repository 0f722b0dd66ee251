// The chunked buffers behind family streams and the key index, and the process-wide pool that
// keeps their freed memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <memory>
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

// Pooled chunks or not, every chunk but the last is full, and an emptied buffer fills again.
TEST(SpillBuffers, ChunkLayoutAndReuse) {
  for (const uint64_t chunk : {uint64_t{512}, uint64_t{3000}, uint64_t{chunk_pool::kChunkSize}}) {
    SCOPED_TRACE(chunk);
    FixedIOVWriter fiov(chunk);
    const std::string bytes = Pattern(3 * kMiB + 123, static_cast<unsigned>(chunk));
    FillAndCheck(fiov, bytes);
    fiov.ReleaseMem();
    EXPECT_EQ(fiov.NVecsUsed(), 0);
    EXPECT_EQ(fiov.CurrentOffset(), 0u);
    FillAndCheck(fiov, Pattern(kMiB, 1));
  }
}

TEST(SpillBuffers, ThePoolKeepsNoMoreThanItsLimit) {
  EXPECT_EQ(chunk_pool::Limit(), chunk_pool::kDefaultLimit);
  const size_t limit = 2 * kMiB + 3 * chunk_pool::kChunkSize;
  chunk_pool::SetLimit(limit);
  const std::string bytes = Pattern(5 * kMiB, 7);
  {
    FixedIOVWriter fiov(chunk_pool::kChunkSize);
    FillAndCheck(fiov, bytes);
  }
  EXPECT_EQ(chunk_pool::KeptBytes(), limit);
  {
    // The next buffer takes them back, and reads nothing left by the first.
    FixedIOVWriter fiov(chunk_pool::kChunkSize);
    FillAndCheck(fiov, Pattern(3 * kMiB, 8));
    EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
    // Chunks of another size are not the pool's.
    FixedIOVWriter other(4096);
    FillAndCheck(other, Pattern(kMiB, 9));
  }
  EXPECT_EQ(chunk_pool::KeptBytes(), limit);

  // Several threads fill and empty buffers at once; the bound holds throughout. In each round all
  // four hold their buffers at the same time, more than the limit together, so once they have given
  // them back the pool keeps exactly the limit, whatever the order they ran in.
  constexpr unsigned kThreads = 4;
  chunk_pool::SetLimit(3 * kMiB);
  std::barrier allHold(kThreads), allGaveBack(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &allHold, &allGaveBack] {
      const std::string mine = Pattern(2 * kMiB + t * 10'000, t);
      for (int round = 0; round < 5; ++round) {
        {
          FixedIOVWriter fiov(chunk_pool::kChunkSize);
          FillAndCheck(fiov, mine);
          EXPECT_LE(chunk_pool::KeptBytes(), 3 * kMiB);
          allHold.arrive_and_wait();
        }
        EXPECT_LE(chunk_pool::KeptBytes(), 3 * kMiB);
        allGaveBack.arrive_and_wait();
        EXPECT_EQ(chunk_pool::KeptBytes(), 3 * kMiB);
        allHold.arrive_and_wait();  // Nobody takes again before all have looked.
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(chunk_pool::KeptBytes(), 3 * kMiB);

  // Lowering the limit gives back what is kept beyond it; with none, nothing is kept.
  chunk_pool::SetLimit(kMiB);
  EXPECT_EQ(chunk_pool::KeptBytes(), kMiB);
  chunk_pool::SetLimit(0);
  EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
  {
    FixedIOVWriter fiov(chunk_pool::kChunkSize);
    FillAndCheck(fiov, bytes);
  }
  EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
}

// A reservation raises the bound for as long as it lives, reservations add up, and the end of one
// gives back what the pool keeps beyond the bound left.
TEST(SpillBuffers, AReservationRaisesTheLimitWhileItLives) {
  chunk_pool::SetLimit(kMiB);
  const auto fillAndFree = [](size_t bytes) {
    FixedIOVWriter fiov(chunk_pool::kChunkSize);
    FillAndCheck(fiov, Pattern(bytes, 3));
  };
  {
    chunk_pool::Reservation load(2 * kMiB);
    EXPECT_EQ(chunk_pool::Limit(), 3 * kMiB);
    {
      chunk_pool::Reservation other(kMiB);
      EXPECT_EQ(chunk_pool::Limit(), 4 * kMiB);
      fillAndFree(6 * kMiB);
      EXPECT_EQ(chunk_pool::KeptBytes(), 4 * kMiB);
    }
    EXPECT_EQ(chunk_pool::Limit(), 3 * kMiB);
    EXPECT_EQ(chunk_pool::KeptBytes(), 3 * kMiB);
    // Setting the limit keeps the reservation on top of it.
    chunk_pool::SetLimit(0);
    EXPECT_EQ(chunk_pool::Limit(), 2 * kMiB);
    EXPECT_EQ(chunk_pool::KeptBytes(), 2 * kMiB);
    chunk_pool::SetLimit(kMiB);
  }
  EXPECT_EQ(chunk_pool::Limit(), kMiB);
  EXPECT_EQ(chunk_pool::KeptBytes(), kMiB);
  chunk_pool::SetLimit(chunk_pool::kDefaultLimit);
}

// Under a reservation the chunks come from the pool's own blocks. What it gives back, whole blocks
// or single chunks' memory, is never what a buffer still holds, and the bound holds as before.
TEST(SpillBuffers, ReservedChunksComeFromBlocksGivenBackWhenFree) {
  chunk_pool::SetLimit(0);
  chunk_pool::SetLimit(kMiB);
  const std::string heldBytes = Pattern(2 * kMiB + 5000, 11);
  auto held = std::make_unique<FixedIOVWriter>(chunk_pool::kChunkSize);
  {
    chunk_pool::Reservation load(2 * kMiB);
    {
      // Two buffers filled in turn share their blocks.
      FixedIOVWriter other(chunk_pool::kChunkSize);
      const std::string otherBytes = Pattern(5 * kMiB, 12);
      for (size_t at = 0; at < otherBytes.size(); at += 1000) {
        if (at < heldBytes.size()) {
          held->CopyIn(heldBytes.data() + at, std::min<size_t>(1000, heldBytes.size() - at));
        }
        other.CopyIn(otherBytes.data() + at, std::min<size_t>(1000, otherBytes.size() - at));
      }
      EXPECT_GE(chunk_pool::BlockBytes(), 7 * kMiB);
    }
    // Kept up to the bound; the rest given back, its blocks being shared with the held buffer.
    EXPECT_EQ(chunk_pool::KeptBytes(), 3 * kMiB);
    // The next buffer takes kept, fresh and given-back chunks alike.
    FixedIOVWriter again(chunk_pool::kChunkSize);
    FillAndCheck(again, Pattern(6 * kMiB, 13));
    EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
  }
  EXPECT_EQ(chunk_pool::KeptBytes(), kMiB);
  std::string gathered;
  for (int i = 0; i < held->NVecsUsed(); ++i) {
    gathered.append(static_cast<const char*>(held->vecs()[i].iov_base), held->vecs()[i].iov_len);
  }
  EXPECT_TRUE(gathered == heldBytes);
  held.reset();
  EXPECT_EQ(chunk_pool::KeptBytes(), kMiB);

  // Threads take and give back chunks of the same blocks at once, beyond a small bound.
  {
    chunk_pool::Reservation load(kMiB);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        const std::string mine = Pattern(kMiB + t * 30'000, 20 + t);
        for (int round = 0; round < 6; ++round) {
          FixedIOVWriter fiov(chunk_pool::kChunkSize);
          FillAndCheck(fiov, mine);
          EXPECT_LE(chunk_pool::KeptBytes(), 2 * kMiB);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(chunk_pool::KeptBytes(), kMiB);
  chunk_pool::SetLimit(chunk_pool::kDefaultLimit);
}

// A load's wholly free blocks stay mapped as spares, within the largest reservation, and the next
// load carves its chunks from them rather than mapping more.
TEST(SpillBuffers, TheNextLoadTakesTheSpareBlocks) {
  chunk_pool::SetLimit(0);
  // Larger than any reservation before it, so that it sets the spares' bound.
  constexpr size_t kReserved = 16 * kMiB;
  const auto load = [] {
    chunk_pool::Reservation reservation(kReserved);
    FixedIOVWriter fiov(chunk_pool::kChunkSize);
    FillAndCheck(fiov, Pattern(kReserved + 4 * kMiB, 30));
  };
  load();
  EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
  EXPECT_EQ(chunk_pool::BlockBytes(), kReserved);
  load();
  EXPECT_EQ(chunk_pool::BlockBytes(), kReserved);
  chunk_pool::SetLimit(chunk_pool::kDefaultLimit);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer a chunk the pool keeps, of a block or of the heap, is out of bounds
// until it is handed out again; one handed out again is not.
TEST(SpillBuffers, AChunkWrittenAfterItIsGivenBackIsCaught) {
  chunk_pool::Reservation load(kMiB);
  char* const carved = chunk_pool::AllocateChunk();
  carved[0] = 'a';
  chunk_pool::FreeChunk(carved);
  EXPECT_DEATH(*static_cast<volatile char*>(carved + chunk_pool::kChunkSize / 2) = 'b',
               "use-after-poison");
  char* const again = chunk_pool::AllocateChunk();
  EXPECT_EQ(again, carved);
  again[chunk_pool::kChunkSize - 1] = 'c';
  chunk_pool::FreeChunk(again);
}
#endif

// The arena's pieces never overlap, aligned ones are aligned, and its chunks, but not the memory
// of large requests, go back to the pool for the next arena.
TEST(SpillBuffers, AnArenaHandsItsChunksToTheNext) {
  chunk_pool::SetLimit(kMiB);
  chunk_pool::SetLimit(0);
  chunk_pool::SetLimit(kMiB);
  std::vector<std::pair<char*, std::string>> pieces;
  {
    ChunkArena arena;
    EXPECT_EQ(arena.Allocate(0), nullptr);
    for (unsigned i = 0; i < 3000; ++i) {
      // Mostly small, now and then more than a quarter of a chunk.
      const size_t length = i % 97 == 0 ? 3000 : 1 + i % 61;
      char* piece = i % 3 == 0 ? arena.AllocateAligned(length) : arena.Allocate(length);
      if (i % 3 == 0) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(piece) % 8, 0u) << i;
      }
      pieces.emplace_back(piece, Pattern(length, i));
      std::copy_n(pieces.back().second.data(), length, piece);
    }
    for (const auto& [piece, bytes] : pieces) {
      ASSERT_EQ(std::string(piece, bytes.size()), bytes);
    }
    EXPECT_EQ(chunk_pool::KeptBytes(), 0u);
  }
  const size_t kept = chunk_pool::KeptBytes();
  // About 100 KiB of small pieces, in whole chunks.
  EXPECT_GE(kept, 12 * chunk_pool::kChunkSize);
  EXPECT_LE(kept, 20 * chunk_pool::kChunkSize);
  {
    ChunkArena arena;
    for (int i = 0; i < 1000; ++i) arena.Allocate(100);
    EXPECT_EQ(chunk_pool::KeptBytes(), kept - 13 * chunk_pool::kChunkSize);
  }
  chunk_pool::SetLimit(chunk_pool::kDefaultLimit);
}

}  // namespace
}  // namespace vekt::fs
