/*
 * Cuts a cluster's token down to the bytes that one request wants, and joins it to an earlier
 * token that it continues. FillTokenParamFragInfo has TieredGetClusterParam turn the logical range
 * into a stored one, block by block, since compressed blocks are shorter. It then leaves no
 * fragment for a hole, one fragment of the chunk itself for data that is not offloaded, or the
 * backend fragments trimmed to the stored range. TieredTokenMerge comes after the cut, because it
 * relies on the flags, hole length and fragments that the cut sets.
 */
#include "tier/tokens/token_layout.h"

#include <cerrno>
#include <string_view>

#include "cluster/fid.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// Tokens of one grant end alike; one shorter than that matches nothing.
bool SameTail(const std::string& a, const std::string& b) {
  // The size test also keeps size() - 4 from wrapping, on which substr would throw.
  return a.size() >= 4 && b.size() >= 4 &&
         std::string_view(a).substr(a.size() - 4) == std::string_view(b).substr(b.size() - 4);
}

}  // namespace

int TieredGetClusterParam(StripeletTokenParam* token, uint64_t clusterOff, uint32_t length,
                          uint64_t* storedOff, uint32_t* storedLength) {
  // Clears what is derived here, including isMerged, which the fetch plan reads after each merge
  // attempt. The fragments and numFrags stay, for the caller has yet to cut them.
  token->isCompressed = false;
  token->isOffloaded = false;
  token->isMerged = false;
  token->numBlocks = 0;
  token->err = 0;
  token->holeLength = 0;
  token->fragLength = 0;
  token->startBlockIdx = 0;
  const auto& reps = token->cluster.brep();
  if (reps.empty()) {
    // Without block descriptors the whole request is a hole. The shifts count 8 KiB blocks: 16384
    // bytes at 24576 give numBlocks 2 and startBlockIdx 3.
    token->holeLength = length;
    *storedOff = clusterOff;
    *storedLength = length;
    token->numBlocks = length >> 13;
    token->startBlockIdx = static_cast<uint32_t>(clusterOff >> 13);
    return 0;
  }
  token->isOffloaded = token->cluster.purged();
  // The stored length of a block, or 0 for one that the descriptor lacks.
  bool missing = false;
  const auto stored = [&](uint32_t block) -> uint32_t {
    // A block past the descriptors counts as a full block and sets `missing`, which fails the call
    // below if the cluster is offloaded.
    if (block >= static_cast<uint32_t>(reps.size())) {
      missing = true;
      return kBlockSize;
    }
    const auto& rep = reps[static_cast<int>(block)];
    // Compression matters only once the cluster is offloaded; until then every block counts at
    // full size, so stored and logical offsets agree.
    return token->isOffloaded && rep.compressed() ? rep.clen() : kBlockSize;
  };

  // Stays at kBlocksPerCluster when clusterOff is no block boundary before the cluster's end, and
  // the stored length is then 0.
  uint32_t first = kBlocksPerCluster;
  uint64_t offset = 0;
  if (clusterOff == 0) {
    first = 0;
  } else {
    // Sums the stored lengths of the blocks before the range. With 8 KiB blocks, the first two
    // stored in 3000 and 5000 bytes, clusterOff 16384 gives first 2 and offset 8000.
    for (uint32_t b = 1; b <= kBlocksPerCluster; ++b) {
      offset += stored(b - 1);
      if (uint64_t{b} * kBlockSize == clusterOff) {
        first = b;
        break;
      }
    }
  }
  token->startBlockIdx = first;
  *storedOff = offset;
  if (first == kBlocksPerCluster) {
    *storedLength = 0;
  } else {
    uint64_t logical = 0;
    uint64_t backend = 0;
    // Takes whole blocks until they cover `length` or the cluster ends. A length of 10000 takes
    // two: stored in 3000 and 8192 bytes, they give a storedLength of 11192.
    for (uint32_t block = first; block < kBlocksPerCluster && length != 0; ++block) {
      const uint32_t clen = stored(block);
      if (token->isOffloaded && block < static_cast<uint32_t>(reps.size()) &&
          reps[static_cast<int>(block)].compressed()) {
        token->isCompressed = true;
      }
      logical += kBlockSize;
      backend += clen;
      VEKT_TRACE(
          Client, Debug, "%s: Block %d compressed %d clen %u", "TieredGetClusterParam", block,
          block < static_cast<uint32_t>(reps.size()) && reps[static_cast<int>(block)].compressed(),
          clen);
      ++token->numBlocks;
      if (logical >= length) break;
    }
    *storedLength = static_cast<uint32_t>(backend);
  }
  // The stored bytes of an offloaded part must be known block by block.
  if (missing && token->isOffloaded) {
    // Blocks before the range count too, since their lengths place storedOff.
    VEKT_TRACE(Client, Err, "%s: cluster %llu describes %d blocks", "TieredGetClusterParam",
               token->cluster.idx(), reps.size());
    return EIO;
  }
  return 0;
}

namespace {

// The fragments of a token as it came in (`original`) or as it was cut, a line each.
void TraceFrags(const char* fn, bool original, const StripeletTokenParam& token) {
  if (token.numFrags > 0) {
    const StripeletTokenFrag& frag = token.frags[0];
    if (original) {
      VEKT_TRACE(Client, Debug,
                 "%s: Original Token frag 0 fid %llu.%llu.%llu offset %llu length %u", fn,
                 VEKT_FID(frag.fid), frag.offset, frag.length);
    } else {
      VEKT_TRACE(Client, Debug, "%s: Backend Token frag 0 fid %llu.%llu.%llu offset %llu length %u",
                 fn, VEKT_FID(frag.fid), frag.offset, frag.length);
    }
  }
  if (token.numFrags > 1) {
    const StripeletTokenFrag& frag = token.frags[1];
    if (original) {
      VEKT_TRACE(Client, Debug,
                 "%s: Original Token frag 1 fid %llu.%llu.%llu offset %llu length %u", fn,
                 VEKT_FID(frag.fid), frag.offset, frag.length);
    } else {
      VEKT_TRACE(Client, Debug, "%s: Backend Token frag 1 fid %llu.%llu.%llu offset %llu length %u",
                 fn, VEKT_FID(frag.fid), frag.offset, frag.length);
    }
  }
}

}  // namespace

int FillTokenParamFragInfo(StripeletTokenParam* token, const FidMsg& fid, uint32_t clusterIdx,
                           uint64_t clusterOff, uint32_t length) {
  const char* const fn = "FillTokenParamFragInfo";
  VEKT_TRACE(Client, Debug, "%s: Original Token numFrags %u", fn, token->numFrags);
  TraceFrags(fn, true, *token);
  uint64_t storedOff = 0;
  uint32_t storedLength = 0;
  if (const int err = TieredGetClusterParam(token, clusterOff, length, &storedOff, &storedLength)) {
    return err;
  }
  VEKT_TRACE(Client, Debug, "%s:%llu.%llu.%llu clusterIdx %d bkClusterOff %u bkClusterLen %u", fn,
             VEKT_FID(fid), clusterIdx, storedOff, storedLength);
  VEKT_TRACE(Client, Debug, "%s: compressed %d merged %d offloaded %d holeLength %u", fn,
             token->isCompressed, token->isMerged, token->isOffloaded, token->holeLength);
  token->startOffset = static_cast<uint32_t>(storedOff);
  if (token->holeLength != 0) {
    token->numFrags = 0;
    token->totalLength = length;
    VEKT_TRACE(Client, Debug, "%s: Full Hole tokenParam->numFrags %d tokenParam->totalLength %d",
               fn, token->numFrags, token->totalLength);
    return 0;
  }
  if (!token->isOffloaded) {
    // The chunk's own bytes, at 64 bits: past 4 GiB a 32-bit offset would read other real bytes.
    StripeletTokenFrag& frag = token->frags[0];
    // Only the place is set; the fragment's token and expiry stay as they came in, and the merge
    // does not compare them for such data. Cluster 3 at 8192 gives offset 204800.
    frag.fid = fid;
    frag.offset = (uint64_t{clusterIdx} << 16) + clusterOff;
    frag.length = length;
    token->numFrags = 1;
    token->totalLength = token->fragLength = length;
    VEKT_TRACE(Client, Debug, "%s: Non-Offloaded Backend Token numFrags %u", fn, token->numFrags);
    return 0;
  }
  // From here on fragLength and holeLength add up to this stored length, whichever way the cut
  // ends.
  token->totalLength = storedLength;
  const int numFrags = token->numFrags > 2 ? 2 : token->numFrags;
  uint64_t stored = 0;
  for (int i = 0; i < numFrags; ++i) stored += token->frags[i].length;
  // The fragments end before the wanted bytes begin, so all of them are a hole. Past this test
  // storedOff lies inside some fragment, which keeps the search for `start` within bounds.
  if (numFrags == 0 || storedOff >= stored) {
    token->numFrags = 0;
    token->holeLength = storedLength;
    VEKT_TRACE(Client, Debug, "%s: Full Hole Backend Token numFrags %u", fn, token->numFrags);
    return 0;
  }
  int start = 0;
  // With fragments of 5000 and 7000 bytes, storedOff 6000 and storedLength 8000, the search skips
  // the first and goes 1000 into the second. That leaves 6000 bytes to read and a hole of 2000.
  uint64_t off = storedOff;
  while (off >= token->frags[start].length) off -= token->frags[start++].length;
  token->frags[start].offset += off;
  token->frags[start].length -= static_cast<uint32_t>(off);
  uint32_t rem = storedLength;
  int end = start;
  // Spends `rem` over the fragments in order. With the same two fragments, storedOff 2000 and
  // storedLength 8000, the first gives 3000, the second is cut to 5000, and no hole remains.
  for (;; ++end) {
    if (token->frags[end].length >= rem) {
      token->frags[end].length = rem;
      token->fragLength += rem;
      token->holeLength = 0;
      break;
    }
    token->fragLength += token->frags[end].length;
    rem -= token->frags[end].length;
    if (end + 1 == numFrags) {
      token->holeLength = rem;
      break;
    }
  }
  VEKT_TRACE(Client, Debug, "%s: startFrag %d endFrag %d tokenParam->numFrags %d", fn, start, end,
             numFrags);
  if (start != 0) {
    // The first fragment in use must sit in slot 0, where the merge and the trace look for it.
    for (int i = start; i <= end; ++i) token->frags[i - start] = std::move(token->frags[i]);
  }
  token->numFrags = static_cast<uint8_t>(end - start + 1);
  VEKT_TRACE(Client, Debug, "%s: Backend Token numFrags %u fragLength %u holeLength %u", fn,
             token->numFrags, token->fragLength, token->holeLength);
  TraceFrags(fn, false, *token);
  return 0;
}

void TieredTokenMerge(StripeletTokenParam* prev, StripeletTokenParam* token) {
  const char* const fn = "TieredTokenMerge";
  if (prev->numFrags == 0 || token->numFrags == 0) return;
  // A following token can only continue the last fragment.
  StripeletTokenFrag& last = prev->frags[prev->numFrags > 1 ? 1 : 0];
  const StripeletTokenFrag& next = token->frags[0];
  // A hole comes after its token's fragments, so one in `prev` would lie between the two runs of
  // bytes.
  if (prev->holeLength != 0 || token->holeLength != 0) {
    VEKT_TRACE(Client, Debug, "%s: Skipped Merge prevToken->holeLength %u token->holeLength %u", fn,
               prev->holeLength, token->holeLength);
    return;
  }
  if (prev->isOffloaded != token->isOffloaded) {
    VEKT_TRACE(Client, Debug, "%s: Skipped Merge prevToken->isOffloaded %d token->isOffloaded %d",
               fn, prev->isOffloaded, token->isOffloaded);
    return;
  }
  // The joined fragment is read under one expiry, so offloaded tokens must share it; the
  // fragments' own expiries are compared below.
  if (token->isOffloaded && prev->tokenExpiryTime != token->tokenExpiryTime) {
    VEKT_TRACE(Client, Debug,
               "%s: Skipped Merge prevToken->tokenExpiryTime %llu token->tokenExpiryTime %llu", fn,
               prev->tokenExpiryTime, token->tokenExpiryTime);
    return;
  }
  VEKT_TRACE(Client, Debug, "%s: prevFrag fid %llu.%llu.%llu offset %llu length %u", fn,
             VEKT_FID(last.fid), last.offset, last.length);
  VEKT_TRACE(Client, Debug, "%s: frag fid %llu.%llu.%llu offset %llu length %u", fn,
             VEKT_FID(next.fid), next.offset, next.length);
  if (!SameFid(last.fid, next.fid)) return;
  if (token->isOffloaded && last.tokenExpiryTime != next.tokenExpiryTime) {
    VEKT_TRACE(Client, Debug,
               "%s: Skipped Merge prevFrag->tokenExpiryTime %llu frag->tokenExpiryTime %llu", fn,
               last.tokenExpiryTime, next.tokenExpiryTime);
    return;
  }
  // The joined fragment keeps last.token for both ranges, so both must come from one grant. Corra
  // direct reads are exempt from the comparison.
  if (token->isOffloaded && !token->isCorraDirectRead && !SameTail(last.token, next.token)) {
    VEKT_TRACE(Client, Debug, "%s: Skipped Merge prevFrag->token frag->token does not match", fn);
    return;
  }
  // Only exact adjacency joins: 65536 bytes at 0 and 8192 at 65536 become 73728 at 0, while a gap
  // or an overlap leaves both tokens alone.
  if (last.offset + last.length != next.offset) return;
  last.length += next.length;
  VEKT_TRACE(Client, Debug, "%s: Merged new fid %llu.%llu.%llu offset %llu length %u", fn,
             VEKT_FID(last.fid), last.offset, last.length);
  // Only the last fragment's length grew: the totalLength and fragLength of `prev` stay as they
  // were, and so do this token's own fields. The flag makes the plan keep `prev` as the target for
  // the next token.
  token->isMerged = true;
}

}  // namespace vekt::fs
