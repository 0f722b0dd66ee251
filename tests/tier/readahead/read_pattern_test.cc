#include "tier/readahead/read_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vekt::fs {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlock = 128 << 10;

// The pattern written again the plain way: a set of read blocks by absolute MiB, signed
// arithmetic wide enough for any offset, and the grant tables as the ranges they are stated in.
class Reference {
 public:
  using Grant = TierReadPattern::Grant;

  void Init() { *this = Reference(); }

  void Track(uint64_t offset) {
    const __int128 cur = offset >> 20;
    const int block = static_cast<int>((offset >> 17) % 8);
    token_ = advice_ = false;
    if (window_ != 0 && cur < window_ - 1) {
      if (++misses_ > 3) Init();
      return;
    }
    bool restartCheck = true;
    if (cur == window_) {
      if (Read(0, block)) return;
      Mark(0, block);
      ++hits_;
      if (hits_ % 3 == 0 && misses_ > 0) --misses_;
      token_ = advice_ = true;
      int n = 0;
      while (FullMiB(0)) {
        for (int m = 0; m < 3; ++m) map_[m] = map_[m + 1];
        map_[3] = 0;
        ++window_;
        ++n;
      }
      if (n >= 2) {
        misses_ = 0;
        hits_ += 8 * (n - 1);
        restartCheck = false;
      }
    } else if (cur < window_ + 4) {
      if (cur > window_) Mark(static_cast<int>(cur - window_), block);
      token_ = advice_ = true;
    } else {
      ++misses_;
    }
    if (restartCheck && misses_ > 4) {
      Init();
      window_ = cur + 1;
    }
  }

  std::optional<Grant> TokenGrant() { return GrantOf(false); }
  std::optional<Grant> AdviceGrant() { return GrantOf(true); }

  uint64_t hits() const { return static_cast<uint64_t>(hits_); }
  uint64_t misses() const { return static_cast<uint64_t>(misses_); }
  uint64_t window() const { return static_cast<uint64_t>(window_); }

 private:
  bool Read(int mib, int block) const { return (map_[mib] >> block & 1) != 0; }
  void Mark(int mib, int block) { map_[mib] |= 1 << block; }
  bool FullMiB(int mib) const { return map_[mib] == 0xFF; }

  std::optional<Grant> GrantOf(bool isAdvice) {
    bool& wanted = isAdvice ? advice_ : token_;
    __int128& pos = isAdvice ? advicePos_ : tokenPos_;
    if (!wanted) return std::nullopt;
    __int128 lead;
    uint64_t size;
    const __int128 h = hits_;
    if (!isAdvice) {
      if (h <= 3)
        lead = 2, size = 1;
      else if (h <= 7)
        lead = 4, size = 2;
      else if (h <= 15)
        lead = 8, size = 4;
      else if (h <= 31)
        lead = 16, size = 8;
      else if (h <= 63)
        lead = 32, size = 16;
      else if (h <= 95)
        lead = 64, size = 48;
      else if (h <= 127)
        lead = 128, size = 48;
      else
        lead = 256, size = 48;
    } else {
      if (h <= 3)
        lead = 2, size = 1;
      else if (h <= 7)
        lead = 6, size = 1;
      else if (h <= 15)
        lead = 12, size = 2;
      else if (h <= 31)
        lead = 18, size = 3;
      else if (h <= 63)
        lead = 24, size = 4;
      else if (h <= 95)
        lead = 48, size = 6;
      else if (h <= 127)
        lead = 96, size = 12;
      else if (h <= 255)
        lead = 192, size = 24;
      else
        lead = 384, size = 48;
    }
    if ((pos >> 20) > window_ + lead) return std::nullopt;
    const Grant grant{static_cast<uint64_t>(pos), static_cast<uint32_t>(size * kMiB)};
    pos += size * kMiB;
    wanted = false;
    return grant;
  }

  __int128 tokenPos_ = 0, advicePos_ = 0, hits_ = 0, misses_ = 0, window_ = 0;
  int map_[4] = {};
  bool token_ = false, advice_ = false;
};

uint64_t Seed() {
  const char* given = std::getenv("VEKT_TEST_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device()();
}

// Offset streams of every shape a reader makes, each compared read by read with the reference.
TEST(TierReadPattern, GrantsWhatTheReferenceGrantsForEveryShapeOfReads) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto below = [&](uint64_t n) { return random() % n; };
  using Stream = std::vector<uint64_t>;
  const struct {
    const char* name;
    std::function<Stream()> make;
  } kShapes[] = {
      {"sequential",
       [&] {
         Stream s;
         const uint64_t step = (1 + below(4)) * 32768;
         for (uint64_t at = below(4) * kMiB; s.size() < 3000; at += step) s.push_back(at);
         return s;
       }},
      {"strided",
       [&] {
         Stream s;
         const uint64_t stride = (1 + below(40)) * kBlock;
         for (uint64_t at = 0; s.size() < 800; at += stride) s.push_back(at);
         return s;
       }},
      {"backward",
       [&] {
         Stream s;
         for (uint64_t at = 600 * kMiB; at >= kBlock && s.size() < 3000; at -= kBlock)
           s.push_back(at);
         return s;
       }},
      {"repeated",
       [&] {
         Stream s;
         for (int i = 0; i < 1000; ++i) s.push_back((i / 7) * kBlock + below(kBlock));
         return s;
       }},
      {"out of order within four MiB",
       [&] {
         Stream s;
         for (uint64_t base = 0; s.size() < 3000; base += 4 * kMiB) {
           std::vector<uint64_t> blocks;
           for (uint64_t b = 0; b < 32; ++b) blocks.push_back(base + b * kBlock);
           std::shuffle(blocks.begin(), blocks.end(), random);
           s.insert(s.end(), blocks.begin(), blocks.end());
         }
         return s;
       }},
      {"the MiB before the window",
       [&] {
         Stream s;
         for (uint64_t at = 0; s.size() < 3000; at += kBlock) {
           s.push_back(at);
           if (at >= 2 * kMiB && below(3) == 0) s.push_back(at - kMiB - below(kMiB / 2));
         }
         return s;
       }},
      {"random",
       [&] {
         Stream s;
         for (int i = 0; i < 3000; ++i) s.push_back(below(2) == 0 ? below(64 * kMiB) : random());
         return s;
       }},
  };
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    for (int round = 0; round < 20; ++round) {
      TierReadPattern pattern;
      Reference reference;
      const Stream stream = shape.make();
      for (size_t i = 0; i < stream.size(); ++i) {
        pattern.TrackRead(stream[i]);
        reference.Track(stream[i]);
        TierReadPattern::Grant got;
        const std::optional<TierReadPattern::Grant> token =
            pattern.GetTokenRAParams(&got) ? std::optional(got) : std::nullopt;
        const std::optional<TierReadPattern::Grant> advice =
            pattern.GetAdviseRAParams(&got) ? std::optional(got) : std::nullopt;
        ASSERT_EQ(token, reference.TokenGrant()) << "read " << i << " at " << stream[i];
        ASSERT_EQ(advice, reference.AdviceGrant()) << "read " << i << " at " << stream[i];
        ASSERT_EQ(pattern.hits(), reference.hits()) << "read " << i;
        ASSERT_EQ(pattern.misses(), reference.misses()) << "read " << i;
        ASSERT_EQ(pattern.window(), reference.window()) << "read " << i;
      }
    }
  }
}

// What a reader sees, step by step, for the cases that shape the pattern.
TEST(TierReadPattern, SequentialReadsGrowTheGrantsAndMissesResetThem) {
  TierReadPattern p;
  TierReadPattern::Grant g;
  p.TrackRead(0);
  ASSERT_TRUE(p.GetTokenRAParams(&g));
  EXPECT_EQ(g, (TierReadPattern::Grant{0, 1 << 20}));
  ASSERT_TRUE(p.GetAdviseRAParams(&g));
  EXPECT_EQ(g, (TierReadPattern::Grant{0, 1 << 20}));
  // The same block again changes nothing and grants nothing.
  p.TrackRead(1000);
  EXPECT_FALSE(p.GetTokenRAParams(&g));
  EXPECT_EQ(p.hits(), 1u);
  // Every eighth new block moves the window a MiB on.
  for (uint64_t b = 1; b < 8; ++b) p.TrackRead(b * kBlock);
  EXPECT_EQ(p.window(), 1u);
  // From 64 hits on, tokens go 48 MiB at a time, never more.
  TierReadPattern reader;
  uint32_t largest = 0;
  for (uint64_t b = 0; b < 2000; ++b) {
    reader.TrackRead(b * kBlock);
    if (reader.GetTokenRAParams(&g)) largest = std::max(largest, g.length);
  }
  EXPECT_GE(reader.hits(), 64u);
  EXPECT_EQ(largest, 48u << 20);

  // Five reads four MiB or more past the window: the fifth restarts at the MiB after it.
  TierReadPattern far;
  for (int i = 1; i <= 4; ++i) {
    far.TrackRead(100 * kMiB);
    EXPECT_FALSE(far.GetTokenRAParams(&g));
  }
  far.TrackRead(100 * kMiB);
  EXPECT_EQ(far.window(), 101u);
  EXPECT_EQ(far.misses(), 0u);

  // Four reads two MiB or more behind: back to window 0.
  TierReadPattern behind;
  behind.TrackRead(0);
  for (int i = 0; i < 5; ++i) behind.TrackRead(10 * kMiB);  // Window 11.
  ASSERT_EQ(behind.window(), 11u);
  for (int i = 0; i < 4; ++i) behind.TrackRead(kMiB);
  EXPECT_EQ(behind.window(), 0u);

  // Reads of the next MiB first: when the window's MiB fills, it jumps both at once.
  TierReadPattern ahead;
  for (uint64_t b = 8; b < 16; ++b) ahead.TrackRead(b * kBlock);
  EXPECT_EQ(ahead.hits(), 0u);
  for (uint64_t b = 0; b < 8; ++b) ahead.TrackRead(b * kBlock);
  EXPECT_EQ(ahead.window(), 2u);
  EXPECT_EQ(ahead.hits(), 16u);

  // The MiB just before the window asks for read-ahead and marks nothing of the map.
  TierReadPattern before;
  for (uint64_t b = 0; b < 16; ++b) before.TrackRead(b * kBlock);
  const uint64_t map = before.map();
  before.TrackRead(kMiB + 3 * kBlock);
  EXPECT_TRUE(before.wantsTokens());
  EXPECT_EQ(before.map(), map);
}

TEST(TierReadPattern, AGrantWaitsWhileTooFarAheadOfTheWindow) {
  TierReadPattern p;
  TierReadPattern::Grant g;
  // Few hits: tokens may start at most two MiB past the window, a MiB at a time.
  for (int i = 0; i < 3; ++i) {
    p.TrackRead(static_cast<uint64_t>(i) * kBlock);
    ASSERT_TRUE(p.GetTokenRAParams(&g));
    EXPECT_EQ(g.offset, static_cast<uint64_t>(i) * kMiB);
  }
  p.TrackRead(3 * kBlock);  // Four hits: 2 MiB grants, four MiB of lead.
  ASSERT_TRUE(p.GetTokenRAParams(&g));
  EXPECT_EQ(g, (TierReadPattern::Grant{3 * kMiB, 2 << 20}));
  // The next grant would start at 5 MiB, past four MiB of lead: refused, and the request stands
  // until the reader's window moves on.
  p.TrackRead(4 * kBlock);
  EXPECT_FALSE(p.GetTokenRAParams(&g));
  EXPECT_TRUE(p.wantsTokens());
  for (uint64_t b = 5; b < 8; ++b) p.TrackRead(b * kBlock);
  ASSERT_EQ(p.window(), 1u);
  ASSERT_TRUE(p.GetTokenRAParams(&g));
  EXPECT_EQ(g.offset, 5 * kMiB);
}

TEST(TierReadPattern, AChunkSwitchKeepsTheHitsAndWhatWasCarriedOver) {
  TierReadPattern p;
  for (uint64_t b = 0; b < 20; ++b) p.TrackRead(b * kBlock);
  EXPECT_TRUE(p.CarryIntoNextChunk(3 * kMiB, /*tokensOnly=*/true));  // Up to 3 MiB there.
  EXPECT_FALSE(p.CarryIntoNextChunk(5 * kMiB, false));               // Once per chunk.
  const uint32_t hits = p.hits();
  EXPECT_TRUE(p.MoveToChunk(2));
  EXPECT_EQ(p.hits(), hits);
  p.TrackRead(0);
  TierReadPattern::Grant g;
  ASSERT_TRUE(p.GetTokenRAParams(&g));
  EXPECT_EQ(g.offset, 3 * kMiB);
  ASSERT_TRUE(p.GetAdviseRAParams(&g));
  EXPECT_EQ(g.offset, 0u);  // A token spill leaves the advice where it was.
  p.MoveToChunk(1);         // An earlier chunk changes nothing.
  EXPECT_EQ(p.chunkIndex(), 2u);
}

TEST(TierReadAhead, GrantsAreCutAtTheChunkAndThePiecesFitOneTokenFetch) {
  constexpr uint64_t kChunk = 256 * kMiB;
  const struct {
    const char* name;
    uint32_t chunkIndex;
    uint64_t chunkSize, fileSize, raOff, raLen;
    bool filelet;
    TierReadAheadSpan span;
  } kCases[] = {
      {"inside", 2, kChunk, 10 * kChunk, kMiB, 4 * kMiB, false, {4 * kMiB, 0, 0, 0}},
      {"across the end",
       2,
       kChunk,
       10 * kChunk,
       kChunk - kMiB,
       4 * kMiB,
       false,
       {kMiB, 3 * kMiB, 0, 2 * kChunk}},
      // The first 64 KiB, in the primary fid, go on at 64 KiB of the first chunk's fid.
      {"the first piece",
       0,
       kChunk,
       10 * kChunk,
       0,
       kMiB,
       false,
       {64 << 10, kMiB - (64 << 10), 64 << 10, 64 << 10}},
      {"past the file", 3, kChunk, 2 * kChunk, 0, kMiB, false, {0, 0, 0, 0}},
      {"no next chunk", 2, kChunk, 2 * kChunk - 1, kChunk - kMiB, 4 * kMiB, false, {kMiB, 0, 0, 0}},
      {"opened by the chunk's fid",
       2,
       kChunk,
       10 * kChunk,
       kChunk - kMiB,
       4 * kMiB,
       true,
       {kMiB, 0, 0, 0}},
      {"starting past the chunk",
       2,
       kChunk,
       10 * kChunk,
       kChunk + kMiB,
       4 * kMiB,
       false,
       {0, 0, 0, 0}},
      {"no chunk size", 0, 0, 10 * kChunk, kMiB, 4 * kMiB, false, {4 * kMiB, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TierReadAheadSpan span =
        SplitTierReadAhead(c.chunkIndex, c.chunkSize, c.fileSize, c.raOff, c.raLen, c.filelet);
    EXPECT_EQ(span.currentLength, c.span.currentLength);
    EXPECT_EQ(span.spill, c.span.spill);
    EXPECT_EQ(span.spillOffset, c.span.spillOffset);
    EXPECT_EQ(span.spillFileOffset, c.span.spillFileOffset);
  }
  // 100 MiB from an aligned offset: 32, 32, 32 and 4 MiB; from an odd one, no piece needs more
  // than 512 tokens of 64 KiB.
  for (const uint64_t start : {uint64_t{0}, uint64_t{60 << 10}, uint64_t{12345}}) {
    SCOPED_TRACE(start);
    std::vector<uint64_t> pieces;
    for (uint64_t at = start, rem = 100 * kMiB; rem > 0;) {
      const uint64_t len = TierReadAheadPieceLength(at, rem);
      EXPECT_LE((at % 65536 + len + 65535) / 65536, 512u);
      pieces.push_back(len);
      at += len;
      rem -= len;
    }
    if (start == 0) {
      EXPECT_EQ(pieces, (std::vector<uint64_t>{32 * kMiB, 32 * kMiB, 32 * kMiB, 4 * kMiB}));
    }
  }
}

}  // namespace
}  // namespace vekt::fs
