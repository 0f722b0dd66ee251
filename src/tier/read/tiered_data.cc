/*
 * Turns fetched stripelet bytes into file data and settles the reply of a gateway read.
 * TieredDataProcess walks the tokens in order with one cursor over the source and two running
 * counts, stored bytes consumed and output bytes produced. The counts part when blocks are
 * compressed: a block then takes only its stored length from the source but a full block of the
 * output. StoredLength sizes each step, and Expand fills a page only after the block's checksum
 * has matched. TieredGWDataDecrypt stands apart: it checks the lengths a reply claims before it
 * uses them.
 */
#include "tier/read/tiered_data.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "cluster/fid.h"
#include "compress/compressor.h"
#include "file/data/iov_cursor.h"
#include "security/payload_cipher.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr const char* kProcess = "TieredDataProcess";

uint64_t TotalLength(std::span<const iovec> iov) {
  uint64_t total = 0;
  for (const iovec& piece : iov) total += piece.iov_len;
  return total;
}

// The stored length of a block, as the layout of the fetched bytes counts it; `*plausible` says
// whether the descriptor has the block and a length that a block can take.
uint32_t StoredLength(const StripeletTokenParam& token, uint32_t blockIdx, bool* plausible) {
  *plausible = true;
  if (!token.isOffloaded) return kBlockSize;
  const auto& reps = token.cluster.brep();
  if (blockIdx >= static_cast<uint32_t>(reps.size())) {
    *plausible = false;
    // The block still gets a length, so that the walk can step over it and count its output.
    return kBlockSize;
  }
  const auto& rep = reps[static_cast<int>(blockIdx)];
  if (!rep.compressed()) return kBlockSize;
  *plausible = rep.clen() > 0 && rep.clen() <= kBlockSize;
  return rep.clen();
}

// Expands one stored block, which `from` starts, into the 8 KiB at `page`. Only exactly one block
// out counts: a short one would leave the page's old bytes as file data.
bool Expand(const StripeletTokenParam& token, size_t t, uint32_t blockIdx, uint32_t clen,
            IovCursor from, uint8_t* page) {
  // The index is in range because a block comes here only after its checksum matched, which needs
  // a plausible entry in the descriptor.
  const auto& rep = token.cluster.brep(static_cast<int>(blockIdx));
  if (!rep.compressed()) {
    VEKT_TRACE(Client, Debug, "%s: memcpy Token %d Block %d", kProcess, t, blockIdx);
    from.CopyTo(page, kBlockSize);
    return true;
  }
  VEKT_TRACE(Client, Debug, "%s: Decompressing Token %d Block %d", kProcess, t, blockIdx);
  const uint32_t type =
      token.cluster.has_ctype() ? static_cast<uint32_t>(token.cluster.ctype()) : 1;
  // Stored bytes that lie within one iovec are decompressed in place; otherwise they are gathered
  // here. They fit, since StoredLength calls no length above kBlockSize plausible.
  alignas(16) uint8_t joined[kBlockSize];
  iovec in{from.Contiguous(clen), clen};
  if (in.iov_base == nullptr) {
    from.CopyTo(joined, clen);  // Split across the caller's pages.
    in.iov_base = joined;
  }
  return Compressor::Decompress(type, &in, 1, page, static_cast<int>(kBlockSize)) ==
         static_cast<int>(kBlockSize);
}

}  // namespace

int TieredDataProcess(std::span<StripeletTokenParam> tokens, std::span<const iovec> src,
                      std::span<const iovec> dest, bool isCompressed, int* retBytes,
                      bool /*isGwData*/) {
  VEKT_TRACE(Client, Debug, "%s: numToken %d srcIovLen %d destIovLen %d isCompressed %d", kProcess,
             tokens.size(), src.size(), dest.size(), isCompressed);
  const uint64_t srcLength = TotalLength(src);
  int err = 0;
  // Three blocks stored as 3000, 8192 and 500 bytes move rawBytesDone by 11692 and bytesDone by
  // 24576.
  uint64_t bytesDone = 0;
  uint64_t rawBytesDone = 0;
  IovCursor at(src);  // At rawBytesDone.
  // The cursor and both counts move together here. Each way through the block loop must call this
  // exactly once, or every later block would be read from, or land in, the wrong place.
  const auto advance = [&](uint64_t raw, uint64_t out) {
    at.Skip(raw);
    rawBytesDone += raw;
    bytesDone += out;
  };
  for (size_t t = 0; t < tokens.size(); ++t) {
    StripeletTokenParam& token = tokens[t];
    VEKT_TRACE(Client, Debug, "%s: Token %d  startBlockIdx %u numBlocks %u", kProcess, t,
               token.startBlockIdx, token.numBlocks);
    if (token.holeLength != 0) {
      // The hole follows the fragment's bytes. It is zeroed before the block loop because the
      // checksums below run over these same bytes; a cursor of its own leaves `at` at the token's
      // start.
      IovCursor hole = at;
      hole.Skip(token.fragLength);
      hole.Zero(token.holeLength);
      if (token.totalLength == token.holeLength) {
        // The caller's pages hold the output: a hole reads as zeros there too, never as the
        // bytes a page held before.
        if (isCompressed) {
          IovCursor out(dest);
          out.Skip(bytesDone);
          out.Zero(token.totalLength);
        }
        advance(token.totalLength, token.totalLength);
        continue;
      }
    }
    const uint32_t endBlockIdx = token.startBlockIdx + token.numBlocks;
    for (uint32_t blockIdx = token.startBlockIdx; blockIdx < endBlockIdx; ++blockIdx) {
      bool plausible = true;
      const uint32_t clen = StoredLength(token, blockIdx, &plausible);
      // Stored lengths come from the descriptor, so each is held against what the source really
      // has. With 10000 source bytes and 8192 consumed, a block of 1808 is known and one of 1809
      // is not.
      const bool known = plausible && rawBytesDone + clen <= srcLength;
      // A token that came with an error, or failed at an earlier block, is still stepped through
      // so that the tokens after it keep their positions. An error it came with is not copied into
      // the return value.
      if (token.err != 0) {
        advance(clen, kBlockSize);
        continue;
      }
      VEKT_TRACE(Client, Debug, "%s: clen %d numTmpIov %d rawBytesDone %d", kProcess, clen,
                 at.rest().size(), rawBytesDone);
      if (token.isOffloaded) {
        IovCursor block = at;
        const uint32_t actual = known ? block.Checksum(clen, 0) : 0;
        // For an unknown block the expected value is the complement of the actual one. The two can
        // never be equal, so the block fails below without a byte of it having been read.
        const uint32_t expected =
            known ? token.cluster.brep(static_cast<int>(blockIdx)).crc() : ~actual;
        if (actual != expected) {
          const StripeletTokenFrag& f0 = token.frags[0];
          const StripeletTokenFrag& f1 = token.frags[1];
          VEKT_TRACE(Client, Debug,
                     "%s: CRC FAILURE token %d blockIdx %llu expect %x actual %x frag0 "
                     "%llu.%llu.%llu, off %lld, length %lld frag1 %llu.%llu.%llu, off %lld, "
                     "length %lld",
                     kProcess, t, blockIdx, expected, actual, VEKT_FID(f0.fid), f0.offset,
                     f0.length, VEKT_FID(f1.fid), f1.offset, f1.length);
          token.err = err = kTieredBlockBad;
          advance(clen, kBlockSize);
          continue;
        }
        token.err = 0;
      }
      // After the first failure the remaining blocks are still checksummed, so that each bad token
      // gets its own `err`, but nothing more is expanded.
      if (err == 0 && isCompressed && token.isOffloaded) {
        // The page follows from the output position, not the source position: 24576 bytes done
        // means page 3.
        const uint64_t pageIdx = bytesDone / kBlockSize;
        const bool fits = pageIdx < dest.size() && dest[pageIdx].iov_len >= kBlockSize;
        if (!fits ||
            !Expand(token, t, blockIdx, clen, at, static_cast<uint8_t*>(dest[pageIdx].iov_base))) {
          VEKT_TRACE(Client, Debug, "%s: Token %d Block %d does not expand into page %llu of %d",
                     kProcess, t, blockIdx, pageIdx, dest.size());
          token.err = err = kTieredBlockBad;
        }
      }
      advance(clen, kBlockSize);
    }
  }
  *retBytes = static_cast<int>(bytesDone);
  return err;
}

void TieredHoleRead(std::span<const iovec> iov) {
  for (const iovec& piece : iov) {
    // An empty piece may have a null base, which memset must not be given even for zero bytes.
    if (piece.iov_len > 0) std::memset(piece.iov_base, 0, piece.iov_len);
  }
}

int TieredGWDataDecrypt(const ferrygateway::VcdDataReadResponse& resp, std::span<const iovec> iov,
                        std::span<const iovec> cipherIov, uint32_t expected, uint64_t arrived) {
  const uint32_t totalDataLen = resp.totaldatalen();
  if (totalDataLen != arrived) {
    VEKT_TRACE(Client, Err, "%s: the gateway sent %llu bytes and says %u", "TieredGWDataDecrypt",
               arrived, totalDataLen);
    return -EIO;
  }
  // A reply that is not encrypted needs no work on the data, only the check of its count.
  if (!resp.has_isdataencrypted() || !resp.isdataencrypted()) {
    return totalDataLen == expected ? static_cast<int>(totalDataLen) : -EIO;
  }
  // Both checks come before decryption: the sealed bytes must lie within `cipherIov`, and the
  // plain size they would give must be the one asked for.
  if (totalDataLen > TotalLength(cipherIov) || PayloadCipher::GetDecryptedSize(static_cast<int>(
                                                   totalDataLen)) != static_cast<int>(expected)) {
    return -EIO;
  }
  std::vector<iovec> sealed;
  // The buffers may be longer than the ciphertext, so the cipher is given only the part that the
  // reply filled.
  IovCursor(cipherIov).Describe(totalDataLen, sealed);
  int decryptedLength = 0;
  if (const int err = PayloadCipher::Decrypt(&resp.encryptionkey(), sealed.data(),
                                             static_cast<int>(sealed.size()), iov.data(),
                                             static_cast<int>(iov.size()), &decryptedLength)) {
    return -err;
  }
  return decryptedLength == static_cast<int>(expected) ? decryptedLength : -EIO;
}

}  // namespace vekt::fs
