/*
 * Times TieredDataProcess against a hand-written loop that does the same checksum and expansion
 * work on the same stored blocks. Each benchmark builds its own StoredClusters before its timed
 * loop, and the fixed seed makes their bytes equal. The constructor lays the stored blocks end to
 * end in one string, records their lengths, checksums and forms in the tokens, and points the
 * pages into the output buffer. A timed pass then only reads the stored string and overwrites the
 * output, so passes can repeat without any reset.
 */
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/uio.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "tier/read/tiered_data.h"
#include "tier/tokens/token_layout.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr int kStoredClusters = 16;

// Offloaded clusters as the tier stores them: each block LZ4-compressed where that pays, with the
// XOR checksum of its stored form; their stored bytes back to back, and the tokens of a read of
// all of them.
struct StoredClusters {
  StoredClusters() {
    std::mt19937 random(71);
    for (int c = 0; c < kStoredClusters; ++c) {
      StripeletTokenParam& token = tokens.emplace_back();
      uint32_t clusterBytes = 0;
      for (uint32_t b = 0; b < kBlocksPerCluster; ++b) {
        std::string plain(kBlockSize, '\0');
        // Text with some noise in it, as log files are: compresses about threefold.
        for (size_t i = 0; i < plain.size(); ++i) {
          // The literal has 13 characters before its terminator, so i % 13 never picks the NUL.
          // About one byte in eight takes a second draw and becomes noise.
          plain[i] = random() % 8 == 0 ? static_cast<char>(random()) : "tiered block "[i % 13];
        }
        // LZ4_compressBound gives the worst-case size, so even a block that grows under
        // compression fits.
        std::string out(LZ4_compressBound(kBlockSize), '\0');
        const int n = LZ4_compress_default(plain.data(), out.data(), kBlockSize,
                                           static_cast<int>(out.size()));
        // A result of 0 means that LZ4 failed; that block, like one that did not shrink, is stored
        // plain at its full kBlockSize.
        const bool compressed = n > 0 && n < static_cast<int>(kBlockSize);
        const std::string& form = compressed ? out.substr(0, static_cast<size_t>(n)) : plain;
        auto& rep = *token.cluster.add_brep();
        rep.set_compressed(compressed);
        rep.set_clen(static_cast<uint32_t>(form.size()));
        rep.set_crc(XorCrc32::Of(form.data(), form.size()));
        // The offset is the string's size before the append, so this has to come ahead of `stored
        // += form`.
        blocks.push_back({stored.size(), form.size(), compressed});
        stored += form;
        clusterBytes += static_cast<uint32_t>(form.size());
      }
      token.cluster.set_idx(static_cast<uint32_t>(c));
      token.cluster.set_purged(true);
      token.cluster.set_ctype(FCT_LZ4);
      token.frags[0].fid.set_cid(100);
      // The fragment covers the cluster's stored bytes, not its expanded size: the sum of the form
      // lengths added up above.
      token.frags[0].length = clusterBytes;
      token.numFrags = 1;
      if (FillTokenParamFragInfo(&token, token.frags[0].fid, static_cast<uint32_t>(c), 0,
                                 kClusterSize) != 0) {
        throw std::runtime_error("token");
      }
    }
    // The output gets its final size before the pages are made, as they hold raw pointers into it;
    // resizing it later would leave them dangling.
    output.assign(size_t{kStoredClusters} * kClusterSize, '\0');
    for (size_t at = 0; at < output.size(); at += kBlockSize) {
      pages.push_back({output.data() + at, kBlockSize});
    }
  }

  struct Block {
    size_t offset;
    size_t length;
    bool compressed;
  };

  std::vector<StripeletTokenParam> tokens;
  std::vector<Block> blocks;
  std::string stored;
  std::string output;
  std::vector<iovec> pages;
};

void BM_TieredDataProcessLz4(benchmark::State& state) {
  StoredClusters clusters;
  const iovec src{clusters.stored.data(), clusters.stored.size()};
  for (auto _ : state) {
    int bytes = 0;
    if (TieredDataProcess(clusters.tokens, {&src, 1}, clusters.pages, true, &bytes) != 0 ||
        bytes != static_cast<int>(clusters.output.size())) {
      state.SkipWithError("the blocks did not check out");
    }
    benchmark::DoNotOptimize(clusters.output.data());
  }
  // Counts expanded bytes, as the baseline does, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clusters.output.size()));
}
BENCHMARK(BM_TieredDataProcessLz4);

// The baseline: the same blocks checksummed and expanded by hand.
void BM_Lz4AndXorByHand(benchmark::State& state) {
  StoredClusters clusters;
  for (auto _ : state) {
    char* page = clusters.output.data();
    for (size_t b = 0; b < clusters.blocks.size(); ++b, page += kBlockSize) {
      const StoredClusters::Block& block = clusters.blocks[b];
      const char* from = clusters.stored.data() + block.offset;
      // The blocks are one flat list while the tokens go by cluster: block kBlocksPerCluster + 2
      // is brep 2 of cluster 1.
      const auto& rep = clusters.tokens[b / kBlocksPerCluster].cluster.brep(
          static_cast<int>(b % kBlocksPerCluster));
      if (XorCrc32::Of(from, block.length) != rep.crc()) state.SkipWithError("checksum");
      if (!block.compressed) {
        // A plain block was stored whole, so its length is kBlockSize and the copy fills the page.
        std::memcpy(page, from, kBlockSize);
      } else if (LZ4_decompress_safe(from, page, static_cast<int>(block.length), kBlockSize) !=
                 static_cast<int>(kBlockSize)) {
        state.SkipWithError("expansion");
      }
    }
    benchmark::DoNotOptimize(clusters.output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clusters.output.size()));
}
BENCHMARK(BM_Lz4AndXorByHand);

const Comparison kProcess("checking and expanding LZ4 blocks vs LZ4 and XOR by hand",
                          "BM_TieredDataProcessLz4", "BM_Lz4AndXorByHand", 0.8);

}  // namespace
}  // namespace vekt::fs
