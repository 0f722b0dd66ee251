/*
 * Checks how a part of a 64 KiB cluster is laid out over stored fragments, and when two such
 * layouts may be joined into one read. Helper builders make a token with chosen stored block
 * lengths and fragments; FillTokenParamFragInfo then trims those fragments in place to the
 * requested part, and the tests inspect the result. Fixed cases pin the boundaries, and a
 * randomized test compares the same call with an independent byte-by-byte model. The last test
 * starts from tokens that are already trimmed and exercises TieredTokenMerge alone.
 */
#include "tier/tokens/token_layout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <utility>
#include <vector>

namespace vekt::fs {
namespace {

// Only the cid varies between fids, so comparing cids is enough for the tests to tell which
// container a fragment points at.
FidMsg FidOf(uint32_t cid) {
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(16);
  fid.set_uniq(1);
  return fid;
}

// An offloaded cluster whose blocks are stored at `clens` (0: not compressed), in fragments of
// these lengths on fids 100, 101.
StripeletTokenParam Offloaded(const std::vector<uint32_t>& clens, std::vector<uint32_t> frags) {
  StripeletTokenParam token;
  token.cluster.set_purged(true);
  for (const uint32_t clen : clens) {
    auto& rep = *token.cluster.add_brep();
    // A stored length of 0 marks a block kept uncompressed, which the layout counts as a full 8192
    // bytes.
    rep.set_compressed(clen != 0);
    rep.set_clen(clen);
  }
  for (size_t i = 0; i < frags.size(); ++i) {
    token.frags[i].fid = FidOf(100 + static_cast<uint32_t>(i));
    // Fragment 0 starts at 1000 and fragment 1 at 2000 in their own fids. The model in the
    // randomized test repeats this formula, so the two must change together.
    token.frags[i].offset = 1000 * (i + 1);
    token.frags[i].length = frags[i];
    token.frags[i].token = "token" + std::to_string(i);
  }
  token.numFrags = static_cast<uint8_t>(frags.size());
  return token;
}

// Its cid differs from the 100 and 101 of offloaded fragments, so a result shows whether the bytes
// come from the chunk or from offloaded storage.
const FidMsg kChunk = FidOf(7);

TEST(TokenLayout, CutsTheFragmentsToThePartThatIsRead) {
  // No representations: all of it a hole.
  StripeletTokenParam hole;
  ASSERT_EQ(FillTokenParamFragInfo(&hole, kChunk, 0, 8192, 16384), 0);
  EXPECT_EQ(hole.numFrags, 0);
  EXPECT_EQ(hole.totalLength, 16384u);
  EXPECT_EQ(hole.holeLength, 16384u);
  EXPECT_EQ(hole.startBlockIdx, 1u);
  EXPECT_EQ(hole.numBlocks, 2u);
  EXPECT_EQ(hole.startOffset, 8192u);

  // Still in the chunk: its own bytes, at 64 bits past 4 GiB.
  for (const uint32_t clusterIdx : {3u, 70000u}) {
    // No fragments are supplied, so the single one expected below has to be derived from the
    // chunk's fid. Cluster 70000 starts at 70000 * 65536 = 4,587,520,000, which a 32-bit shift
    // would wrap.
    StripeletTokenParam local = Offloaded({0, 0, 0, 0, 0, 0, 0, 0}, {});
    local.cluster.set_purged(false);
    ASSERT_EQ(FillTokenParamFragInfo(&local, kChunk, clusterIdx, 16384, 8192), 0);
    EXPECT_EQ(local.numFrags, 1);
    EXPECT_EQ(local.frags[0].fid.cid(), 7u);
    EXPECT_EQ(local.frags[0].offset, (uint64_t{clusterIdx} << 16) + 16384);
    EXPECT_EQ(local.totalLength, 8192u);
    EXPECT_EQ(local.fragLength, 8192u);
    EXPECT_EQ(local.startBlockIdx, 2u);
    EXPECT_EQ(local.numBlocks, 1u);
  }

  const std::vector<uint32_t> clens = {1000, 3000, 0, 0, 0, 0, 0, 0};
  // Blocks 0 and 1 occupy 1000 + 3000 stored bytes, so block 2 begins at stored offset 4000.
  // Fragment 0 has 10000 - 4000 = 6000 bytes left from there, and fragment 1 supplies the other
  // 10384 of the 16384.
  StripeletTokenParam both = Offloaded(clens, {10000, 60000});
  ASSERT_EQ(FillTokenParamFragInfo(&both, kChunk, 0, 16384, 16384), 0);
  EXPECT_EQ(both.startOffset, 4000u);
  EXPECT_EQ(both.totalLength, 16384u);
  EXPECT_EQ(both.numFrags, 2);
  EXPECT_EQ(both.frags[0].offset, 1000u + 4000);
  EXPECT_EQ(both.frags[0].length, 6000u);
  EXPECT_EQ(both.frags[1].offset, 2000u);
  EXPECT_EQ(both.frags[1].length, 10384u);
  EXPECT_EQ(both.holeLength, 0u);
  // Only the blocks being read count: blocks 2 and 3 are uncompressed, though 0 and 1 are not.
  EXPECT_FALSE(both.isCompressed);

  StripeletTokenParam compressed = Offloaded(clens, {10000, 60000});
  ASSERT_EQ(FillTokenParamFragInfo(&compressed, kChunk, 0, 0, 16384), 0);
  EXPECT_EQ(compressed.totalLength, 4000u);
  EXPECT_TRUE(compressed.isCompressed);
  EXPECT_EQ(compressed.numFrags, 1);

  // The whole cluster needs 4000 + 6 * 8192 = 53152 stored bytes but the fragments hold 5000, so
  // the remaining 48152 are reported as a hole.
  StripeletTokenParam shortOfBytes = Offloaded(clens, {3000, 2000});
  ASSERT_EQ(FillTokenParamFragInfo(&shortOfBytes, kChunk, 0, 0, 65536), 0);
  EXPECT_EQ(shortOfBytes.fragLength, 5000u);
  EXPECT_EQ(shortOfBytes.holeLength, shortOfBytes.totalLength - 5000);

  // The fragments end at stored byte 4000, exactly where block 2 begins, so none is kept.
  StripeletTokenParam beyond = Offloaded(clens, {3000, 1000});
  ASSERT_EQ(FillTokenParamFragInfo(&beyond, kChunk, 0, 16384, 8192), 0);
  EXPECT_EQ(beyond.numFrags, 0);
  EXPECT_EQ(beyond.holeLength, beyond.totalLength);

  // Fragment 0 ends where the part begins. It is dropped, and fragment 1 moves into slot 0
  // together with its fid and token.
  StripeletTokenParam second = Offloaded(clens, {4000, 60000});
  ASSERT_EQ(FillTokenParamFragInfo(&second, kChunk, 0, 16384, 8192), 0);
  EXPECT_EQ(second.numFrags, 1);
  EXPECT_EQ(second.frags[0].fid.cid(), 101u);
  EXPECT_EQ(second.frags[0].token, "token1");

  // An offset at the cluster's end and one off a block boundary both succeed with an empty part,
  // marked by block index 8.
  for (const uint64_t off : {65536u, 100u}) {
    StripeletTokenParam past = Offloaded(clens, {10000, 60000});
    ASSERT_EQ(FillTokenParamFragInfo(&past, kChunk, 0, off, 8192), 0);
    EXPECT_EQ(past.startBlockIdx, 8u);
    EXPECT_EQ(past.numBlocks, 0u);
    EXPECT_EQ(past.totalLength, 0u);
  }

  // An offloaded part whose blocks the descriptor does not all represent is not guessed at.
  StripeletTokenParam shortReps = Offloaded({1000, 3000}, {10000, 60000});
  EXPECT_EQ(FillTokenParamFragInfo(&shortReps, kChunk, 0, 0, 32768), EIO);
}

// Against a model that places every stored byte of the part by itself: fragments concatenated,
// then hole.
TEST(TokenLayout, EveryStoredByteLandsWhereTheModelPutsIt) {
  // The seed differs on each run and is printed on failure; putting that value here replays the
  // same rounds.
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint32_t> clens(8);
    for (uint32_t& clen : clens) clen = random() % 3 == 0 ? 1 + random() % 8191 : 0;
    uint64_t storedTotal = 0;
    for (const uint32_t clen : clens) storedTotal += clen != 0 ? clen : kBlockSize;
    // Fragments that may hold all, or fall short.
    const uint32_t first = static_cast<uint32_t>(random() % (storedTotal + 1));
    // The added 2000 keeps the modulus above zero even when the first fragment already holds
    // everything.
    const uint32_t rest = static_cast<uint32_t>(random() % (storedTotal - first + 2000));
    std::vector<uint32_t> lengths = {first};
    if (random() % 2 != 0) lengths.push_back(rest);
    StripeletTokenParam token = Offloaded(clens, lengths);
    const uint32_t startBlock = random() % 8;
    // The length stays inside the cluster but need not be a multiple of the block size; 8193 bytes
    // touch two blocks.
    const uint32_t length = 1 + random() % ((8 - startBlock) * kBlockSize);
    ASSERT_EQ(FillTokenParamFragInfo(&token, kChunk, 0, uint64_t{startBlock} * kBlockSize, length),
              0);

    // The model: stored offsets of the blocks the part touches.
    uint64_t start = 0;
    for (uint32_t b = 0; b < startBlock; ++b) start += clens[b] != 0 ? clens[b] : kBlockSize;
    uint64_t storedLength = 0;
    const uint32_t numBlocks = (length + kBlockSize - 1) / kBlockSize;
    for (uint32_t b = startBlock; b < startBlock + numBlocks; ++b) {
      storedLength += clens[b] != 0 ? clens[b] : kBlockSize;
    }
    ASSERT_EQ(token.startOffset, start);
    ASSERT_EQ(token.totalLength, storedLength);
    ASSERT_EQ(token.numBlocks, numBlocks);
    ASSERT_EQ(token.fragLength + token.holeLength, token.totalLength);
    // Where the model finds stored byte x: fragment and offset in its fid.
    const auto place = [&](uint64_t x) -> std::pair<int, uint64_t> {
      for (size_t i = 0; i < lengths.size(); ++i) {
        if (x < lengths[i]) return {static_cast<int>(i), 1000 * (i + 1) + x};
        x -= lengths[i];
      }
      // Past the last fragment; 100 + -1 matches no fid, so a fragment reaching too far fails the
      // comparison below.
      return {-1, 0};
    };
    uint64_t x = start;
    for (int f = 0; f < token.numFrags; ++f) {
      // Sampling every 97th byte keeps 3000 rounds quick, and k = 0 means each fragment's first
      // byte is checked.
      for (uint32_t k = 0; k < token.frags[f].length; k += 97) {
        const auto [frag, offset] = place(x + k);
        ASSERT_EQ(100 + frag, static_cast<int>(token.frags[f].fid.cid())) << round;
        ASSERT_EQ(offset, token.frags[f].offset + k) << round;
      }
      x += token.frags[f].length;
    }
    ASSERT_EQ(x - start, token.fragLength);
    // What follows is a hole in the model too.
    if (token.holeLength > 0) {
      // Checking the first hole byte is enough, since the model finds nothing beyond it either.
      ASSERT_EQ(place(x).first, -1) << round;
    }
  }
}

TEST(TokenLayout, MergesOnlyFragmentsReadAsOne) {
  // The first token covers bytes 1000 to 5000 and the second begins at 5000, so unchanged they
  // merge into 8000 bytes. Each case alters only the second.
  const auto pair = [] {
    std::pair<StripeletTokenParam, StripeletTokenParam> tokens;
    for (StripeletTokenParam* token : {&tokens.first, &tokens.second}) {
      token->isOffloaded = true;
      token->numFrags = 1;
      token->tokenExpiryTime = 5;
      token->frags[0].fid = FidOf(100);
      token->frags[0].tokenExpiryTime = 6;
      token->frags[0].token = "abc-wxyz";
      token->frags[0].length = 4000;
    }
    tokens.first.frags[0].offset = 1000;
    tokens.second.frags[0].offset = 5000;
    return tokens;
  };
  const struct {
    const char* name;
    void (*change)(StripeletTokenParam& second);
    bool merged;
  } kCases[] = {
      {"end to end", [](StripeletTokenParam&) {}, true},
      {"same last four bytes", [](StripeletTokenParam& t) { t.frags[0].token = "other-wxyz"; },
       true},
      {"other token", [](StripeletTokenParam& t) { t.frags[0].token = "abc-wxyZ"; }, false},
      {"gap", [](StripeletTokenParam& t) { t.frags[0].offset = 5001; }, false},
      {"hole", [](StripeletTokenParam& t) { t.holeLength = 1; }, false},
      {"vcd expiry", [](StripeletTokenParam& t) { t.tokenExpiryTime = 7; }, false},
      {"access expiry", [](StripeletTokenParam& t) { t.frags[0].tokenExpiryTime = 7; }, false},
      {"fid", [](StripeletTokenParam& t) { t.frags[0].fid = FidOf(101); }, false},
      {"not offloaded", [](StripeletTokenParam& t) { t.isOffloaded = false; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, because a merge lengthens the first token.
    auto [first, second] = pair();
    c.change(second);
    TieredTokenMerge(&first, &second);
    EXPECT_EQ(second.isMerged, c.merged);
    EXPECT_EQ(first.frags[0].length, c.merged ? 8000u : 4000u);
  }
}

}  // namespace
}  // namespace vekt::fs
