/*
 * Checks, on data built in memory, how fetched tier data becomes file bytes. TieredDataProcess
 * holds stored blocks against the descriptors in their tokens and expands them into the caller's
 * pages; TieredGWDataDecrypt opens a gateway's reply and settles how many bytes it gave.
 * StoredCluster builds the plain blocks, their stored form and the token together so that they
 * agree, and the tests lay several tokens over one source and one output, in token order, or spoil
 * one part and expect an error.
 */
#include "tier/read/tiered_data.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/model/block_codec.h"
#include "security/payload_cipher.h"
#include "tests/support/sandbox/subprocess.h"
#include "tier/tokens/token_layout.h"

namespace vekt::fs {
namespace {

// The compressible form repeats each letter seven times, a pattern of 42 bytes that LZ4 shrinks
// well; the other is noise, which LZ4 would only lengthen.
std::string RandomBlock(std::mt19937& random, bool compressible) {
  std::string block(kBlockSize, '\0');
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(compressible ? "tiered"[(i / 7) % 6] : random());
  }
  return block;
}

// An offloaded cluster whose blocks are stored as the stand-in stores them: LZ4 where that pays,
// each with the XOR checksum of its stored form as the stand-in computes it.
struct StoredCluster {
  // Even blocks compress and odd ones do not, so a cluster of two or more holds both stored forms,
  // and blocks after the first start at uneven offsets.
  StoredCluster(std::mt19937& random, int blocks) {
    for (int b = 0; b < blocks; ++b) {
      plain.push_back(RandomBlock(random, b % 2 == 0));
      std::string out(LZ4_compressBound(kBlockSize), '\0');
      const int n = LZ4_compress_default(plain.back().data(), out.data(), kBlockSize,
                                         static_cast<int>(out.size()));
      auto& rep = *token.cluster.add_brep();
      // LZ4 returns 0 when it fails, and a result as long as the block saves nothing; in both
      // cases the plain bytes are stored.
      const bool compressed = n > 0 && n < static_cast<int>(kBlockSize);
      out.resize(compressed ? static_cast<size_t>(n) : 0);
      const std::string& form = compressed ? out : plain.back();
      rep.set_compressed(compressed);
      rep.set_clen(static_cast<uint32_t>(form.size()));
      // The checksum covers the stored form, not the plain bytes, so it can be checked before
      // anything is expanded.
      rep.set_crc(minicluster::XorOfWords(form));
      bytes += form;
    }
    token.cluster.set_purged(true);
    token.cluster.set_ctype(FCT_LZ4);
    token.frags[0].fid.set_cid(100);
    token.frags[0].length = static_cast<uint32_t>(bytes.size());
    token.numFrags = 1;
    const int err = FillTokenParamFragInfo(&token, token.frags[0].fid, 0, 0,
                                           static_cast<uint32_t>(blocks * kBlockSize));
    EXPECT_EQ(err, 0);
  }

  StripeletTokenParam token;
  std::vector<std::string> plain;
  std::string bytes;  // Stored form, back to back.
};

// A token for a cluster that is a hole, and one for a cluster still in the chunk.
StripeletTokenParam Hole(uint32_t blocks) {
  // No descriptors, an empty fid and no purged flag: that is what makes this cluster a hole.
  StripeletTokenParam token;
  EXPECT_EQ(FillTokenParamFragInfo(&token, FidMsg(), 1, 0, blocks * kBlockSize), 0);
  return token;
}

StripeletTokenParam InChunk(uint32_t blocks) {
  StripeletTokenParam token;
  // Has descriptors but is not marked purged, which tells it apart both from a hole and from an
  // offloaded cluster. The checksum of 1 matches no data here, so the test also shows that such
  // blocks are not checked.
  for (uint32_t b = 0; b < kBlocksPerCluster; ++b) token.cluster.add_brep()->set_crc(1);
  EXPECT_EQ(FillTokenParamFragInfo(&token, FidMsg(), 2, 0, blocks * kBlockSize), 0);
  return token;
}

// Bytes in pages of 8 KiB that need not start on a page: so a stored block may be split.
struct Pages {
  // The iovecs point into `store`, so it must not be resized, and a copy of the struct would still
  // point at the original's bytes.
  explicit Pages(size_t count, char fill) : store(count * kBlockSize, fill) {
    for (size_t i = 0; i < count; ++i) iov.push_back({store.data() + i * kBlockSize, kBlockSize});
  }
  std::string store;
  std::vector<iovec> iov;
};

// The tokens cover 5 + 2 + 1 = 8 blocks and so fill the 8 output pages in order: pages 0 to 4
// offloaded, 5 and 6 the hole, 7 the chunk's own.
TEST(TieredDataProcess, ExpandsCheckedBlocksAndZerosHoles) {
  std::mt19937 random(71);
  StoredCluster offloaded(random, 5);
  std::vector<StripeletTokenParam> tokens = {offloaded.token, Hole(2), InChunk(1)};
  Pages src(8, '\0');
  // Stored blocks are packed with no gaps, so after the short block 0 the plain block 1 runs
  // across the border of two source pages.
  std::memcpy(src.store.data(), offloaded.bytes.data(), offloaded.bytes.size());
  Pages dest(8, '\xAA');
  std::memset(dest.store.data() + 7 * kBlockSize, 'c', kBlockSize);  // The chunk's own block.

  int bytes = 0;
  ASSERT_EQ(TieredDataProcess(tokens, src.iov, dest.iov, true, &bytes), 0);
  // The count takes in the hole and the chunk's own block, not just what was expanded.
  EXPECT_EQ(bytes, static_cast<int>(8 * kBlockSize));
  for (int b = 0; b < 5; ++b) {
    EXPECT_EQ(dest.store.substr(b * kBlockSize, kBlockSize), offloaded.plain[b]) << b;
  }
  // The hole reads as zeros, not as what the page held; the chunk's own block is left alone.
  EXPECT_EQ(dest.store.substr(5 * kBlockSize, 2 * kBlockSize), std::string(2 * kBlockSize, '\0'));
  EXPECT_EQ(dest.store.substr(7 * kBlockSize), std::string(kBlockSize, 'c'));
  for (const auto& token : tokens) EXPECT_EQ(token.err, 0);
}

// With an empty output and the compressed flag false, nothing is copied: the blocks are only
// checked where they lie.
TEST(TieredDataProcess, ChecksInPlaceWhenTheSourceIsTheOutput) {
  std::mt19937 random(7);
  StoredCluster offloaded(random, 3);
  // Blocks 0 and 2 keep the clen of their LZ4 form, so the check passes only if each block is
  // taken at its full 8 KiB. The checksums are set anew below for the same reason: they were made
  // over the stored form.
  for (auto& rep : *offloaded.token.cluster.mutable_brep()) {
    rep.set_compressed(false);  // As fetched plain, the source is the file's bytes.
  }
  std::string bytes = offloaded.plain[0] + offloaded.plain[1] + offloaded.plain[2];
  for (int b = 0; b < 3; ++b) {
    offloaded.token.cluster.mutable_brep(b)->set_crc(minicluster::XorOfWords(offloaded.plain[b]));
  }
  // Cut unevenly, as a caller's buffers may be.
  std::vector<iovec> src = {{bytes.data(), 100}, {bytes.data() + 100, bytes.size() - 100}};
  std::vector<StripeletTokenParam> tokens = {offloaded.token};
  int count = 0;
  EXPECT_EQ(TieredDataProcess(tokens, src, {}, false, &count), 0);
  EXPECT_EQ(count, static_cast<int>(3 * kBlockSize));
  // `src` points into `bytes`, so the second call sees this change, which lies in block 1.
  bytes[kBlockSize + 5] ^= 1;
  EXPECT_EQ(TieredDataProcess(tokens, src, {}, false, &count), kTieredBlockBad);
  EXPECT_EQ(tokens[0].err, kTieredBlockBad);
}

// Whatever is wrong with a block, its token fails and no later block is expanded: the chunk read
// then moves on to a strategy that fetches it again, and nothing stale passes as data.
TEST(TieredDataProcess, RefusesEveryBlockItCannotTrust) {
  const struct {
    const char* name;
    void (*spoil)(StoredCluster& cluster, std::vector<iovec>& dest);
    bool layoutKept = true;  // Whether the second cluster's bytes still lie where it says.
  } kCases[] = {
      {"flipped byte", [](StoredCluster& c, auto&) { c.bytes[3] ^= 0x40; }},
      {"block beyond the descriptor",
       [](StoredCluster& c, auto&) { c.token.cluster.mutable_brep()->RemoveLast(); }},
      {"stored length past a block",
       [](StoredCluster& c, auto&) { c.token.cluster.mutable_brep(0)->set_clen(kBlockSize + 1); },
       false},
      {"expands short",
       [](StoredCluster& c, auto&) {
         // A valid stream, rightly checksummed, of half a block.
         std::string half(LZ4_compressBound(kBlockSize / 2), '\0');
         const int n = LZ4_compress_default(c.plain[0].data(), half.data(), kBlockSize / 2,
                                            static_cast<int>(half.size()));
         half.resize(static_cast<size_t>(n));
         auto& rep = *c.token.cluster.mutable_brep(0);
         // The old clen says how many bytes to replace, so it may be set to the new length only
         // afterwards. The checksum then matches, and only the expanded length, 4096 in place of
         // 8192, gives the block away.
         c.bytes.replace(0, rep.clen(), half);
         rep.set_clen(static_cast<uint32_t>(n));
         rep.set_crc(minicluster::XorOfWords(half));
       }},
      {"no page for the block", [](StoredCluster&, auto& dest) { dest.resize(1); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(9);
    StoredCluster first(random, 2);
    StoredCluster second(random, 1);
    Pages dest(3, '\xAA');
    // Must come before the source is joined and the tokens are copied, or the call would see the
    // unspoilt cluster.
    c.spoil(first, dest.iov);
    std::string stored = first.bytes + second.bytes;
    // Three stored blocks take at most three pages; the spare room keeps a stored length one byte
    // past a block inside the buffer.
    stored.resize(4 * kBlockSize);
    std::vector<iovec> src = {{stored.data(), stored.size()}};
    std::vector<StripeletTokenParam> tokens = {first.token, second.token};
    int bytes = 0;
    EXPECT_EQ(TieredDataProcess(tokens, src, dest.iov, true, &bytes), kTieredBlockBad);
    EXPECT_EQ(tokens[0].err, kTieredBlockBad);
    // The second cluster is still checked, but not expanded.
    if (c.layoutKept) {
      EXPECT_EQ(tokens[1].err, 0);
    }
    // The third page belongs to the second cluster, and its fill must survive even though that
    // cluster's own bytes are good.
    EXPECT_EQ(dest.store.substr(2 * kBlockSize), std::string(kBlockSize, '\xAA'));
  }
}

std::string Hex(std::string_view bytes) {
  std::string hex;
  // Unsigned, because a byte such as 0xAA would be negative as a signed char and its shifted value
  // would index before the digits.
  for (const unsigned char byte : bytes) {
    hex.push_back("0123456789abcdef"[byte >> 4]);
    hex.push_back("0123456789abcdef"[byte & 15]);
  }
  return hex;
}

// `plain` sealed under `key` and `iv` by python3-cryptography, laid out as a gateway sends it: the
// IV, the AES-256-GCM ciphertext and the tag.
std::string SealedElsewhere(const Key& key, const std::string& iv, const std::string& plain) {
  // Key, IV and data travel as hex, since program arguments cannot hold zero bytes; the sealed
  // bytes come back the same way.
  const char* const kSeal =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key, iv, plain = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
      "sys.stdout.write((iv + AESGCM(key).encrypt(iv, plain, None)).hex())\n";
  const test::ProgramResult sealed =
      test::RunProgram({access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                        "-c", kSeal, Hex(key.key()), Hex(iv), Hex(plain)});
  EXPECT_EQ(sealed.status, 0) << sealed.output;
  std::string bytes;
  for (size_t at = 0; at + 1 < sealed.output.size(); at += 2) {
    bytes.push_back(static_cast<char>(std::stoi(sealed.output.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

// `expected` is the plain length asked for, while `arrived` and totaldatalen count bytes as sent,
// so for sealed data they include the IV and the tag. Success needs all of these to agree and, for
// sealed data, the tag to verify.
TEST(TieredGWDataDecrypt, GivesExactlyTheBytesAskedForOrAnError) {
  std::mt19937 random(55);
  std::string plain(5000, '\0');
  for (char& byte : plain) byte = static_cast<char>(random());
  std::string buffer(plain.size(), '\0');
  const std::vector<iovec> iov = {{buffer.data(), buffer.size()}};
  Key key;
  key.set_key(std::string(32, 'k'));
  std::string sealed(PayloadCipher::GetEncryptedSize(static_cast<int>(plain.size())), '\0');
  int sealedLength = 0;
  ASSERT_EQ(PayloadCipher::Encrypt(&key, reinterpret_cast<const uint8_t*>(plain.data()),
                                   static_cast<int>(plain.size()),
                                   reinterpret_cast<uint8_t*>(sealed.data()),
                                   static_cast<int>(sealed.size()), &sealedLength),
            0);
  std::string tampered = sealed;
  // The tag comes last, so this spoils the tag alone; byte 100 further down lies past the 16-byte
  // IV, in the ciphertext.
  tampered[tampered.size() - 1] ^= 1;
  std::string elsewhere = SealedElsewhere(key, std::string(16, 'i'), plain);
  // 16 bytes of IV, 5000 of ciphertext and 16 of tag make 5032, and both ways of sealing must give
  // that size for the cases to share sealedLength.
  ASSERT_EQ(elsewhere.size(), sealed.size());
  std::string elsewhereTampered = elsewhere;
  elsewhereTampered[100] ^= 1;

  ferrygateway::VcdDataReadResponse clear;
  clear.set_totaldatalen(5000);
  ferrygateway::VcdDataReadResponse encrypted;
  encrypted.set_isdataencrypted(true);
  encrypted.set_totaldatalen(static_cast<uint32_t>(sealedLength));
  *encrypted.mutable_encryptionkey() = key;
  const struct {
    const char* name;
    const ferrygateway::VcdDataReadResponse* reply;
    std::string* cipher;
    uint32_t expected;
    uint64_t arrived;
    int result;
  } kCases[] = {
      {"plain", &clear, nullptr, 5000, 5000, 5000},
      {"plain, fewer arrived", &clear, nullptr, 5000, 4000, -EIO},
      {"plain, other than asked", &clear, nullptr, 6000, 5000, -EIO},
      {"sealed", &encrypted, &sealed, 5000, static_cast<uint64_t>(sealedLength), 5000},
      {"sealed, bad tag", &encrypted, &tampered, 5000, static_cast<uint64_t>(sealedLength), -EIO},
      {"sealed by python", &encrypted, &elsewhere, 5000, static_cast<uint64_t>(sealedLength), 5000},
      {"sealed by python, a changed byte", &encrypted, &elsewhereTampered, 5000,
       static_cast<uint64_t>(sealedLength), -EIO},
      {"sealed by python, a wrong totaldatalen", &encrypted, &elsewhere, 5000,
       static_cast<uint64_t>(sealedLength) - 1, -EIO},
      {"sealed, other than asked", &encrypted, &sealed, 4999, static_cast<uint64_t>(sealedLength),
       -EIO},
      {"sealed, without buffers", &encrypted, nullptr, 5000, static_cast<uint64_t>(sealedLength),
       -EIO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the plain text that the case before left, which would otherwise make the comparison
    // below pass.
    std::fill(buffer.begin(), buffer.end(), '\0');
    std::vector<iovec> cipher;
    if (c.cipher != nullptr) cipher = {{c.cipher->data(), c.cipher->size()}};
    // Data in the clear arrives in the caller's buffers directly, so it is put there beforehand
    // and the call has only lengths to check.
    if (c.reply == &clear) buffer = plain;
    EXPECT_EQ(TieredGWDataDecrypt(*c.reply, iov, cipher, c.expected, c.arrived), c.result);
    if (c.result > 0) {
      EXPECT_EQ(buffer, plain);
    }
  }
}

}  // namespace
}  // namespace vekt::fs
