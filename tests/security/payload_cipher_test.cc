/*
 * Checks payload encryption against another implementation and under wrong sizes, damaged data,
 * threads and forks, then the key helpers and the key file codec. A sealed payload is 32 bytes
 * longer than its plaintext: a 16-byte IV in front and a 16-byte tag behind. Seal makes such a
 * payload in one buffer, Ragged spreads a buffer over a scatter list, and NextIv keeps just the IV
 * of a new payload.
 */
#include "security/payload_cipher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "ossl/ossl_dyn.h"
#include "proto/security.pb.h"
#include "security/key_file_codec.h"
#include "security/key_material.h"
#include "tests/security/bytes.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

Key KeyOf(size_t size) {
  Key key;
  key.set_key(Counting(size).data(), size);
  return key;
}

Bytes Seal(const Bytes& plain) {
  const Key key = KeyOf(32);
  Bytes sealed(plain.size() + 32);
  EXPECT_EQ(PayloadCipher::Encrypt(&key, plain.data(), plain.size(), sealed.data(), sealed.size(),
                                   nullptr),
            0);
  return sealed;
}

// Pieces of any size, empty ones too, that get small towards both ends: the IV and tag are split.
std::vector<iovec> Ragged(Bytes& bytes, std::mt19937& random) {
  std::vector<iovec> list;
  // A piece has at most min(at, left) / 2 + 3 bytes: 3 at the start, 53 with 100 bytes behind and
  // 1000 ahead, and few again near the end. After an empty piece the loop draws again at the same
  // place. The pieces point into the buffer, which must not be resized while the list is in use.
  for (size_t at = 0; at < bytes.size(); at += list.back().iov_len) {
    const size_t left = bytes.size() - at;
    list.push_back({&bytes[at], std::min(left, random() % (std::min(at, left) / 2 + 4))});
  }
  return list;
}

TEST(PayloadCipher, AgreesWithAnotherImplementationOverRaggedLists) {
  test::Subprocess oracle(
      {"/usr/bin/python3", test::SourceDir() + "/tests/security/gcm_oracle.py"});
  const Key key = KeyOf(32);
  std::mt19937 random(5);
  for (int size : {1, 15, 16, 17, 200, 8192, 65537}) {
    SCOPED_TRACE(size);
    Bytes plain = Counting(size);
    Bytes sealed(size + 32);
    std::vector<iovec> in = Ragged(plain, random);
    std::vector<iovec> out = Ragged(sealed, random);
    int length = 0;
    ASSERT_EQ(PayloadCipher::Encrypt(&key, in.data(), in.size(), out.data(), out.size(), &length),
              0);
    EXPECT_EQ(length, size + 32);

    // One request line brings two replies: the plaintext the other side recovered from our
    // payload, then its own sealed payload, which Decrypt has to open.
    oracle.Write(ToHex(AsBytes(key.key())) + " " + ToHex(plain) + " " + ToHex(sealed) + "\n");
    ASSERT_EQ(FromHex(oracle.ReadLine()), plain);
    Bytes theirs = FromHex(oracle.ReadLine());
    Bytes opened(size);
    in = Ragged(theirs, random);
    out = Ragged(opened, random);
    ASSERT_EQ(PayloadCipher::Decrypt(&key, in.data(), in.size(), out.data(), out.size(), &length),
              0);
    EXPECT_EQ(length, size);
    EXPECT_EQ(opened, plain);

    // LPEncrypt takes the IV from its caller and writes the ciphertext alone, so with the other
    // side's IV it must yield the middle of that payload.
    ASSERT_EQ(
        PayloadCipher::LPEncrypt(&key, plain.data(), size, theirs.data(), opened.data(), size), 0);
    EXPECT_EQ(opened, Bytes(theirs.begin() + 16, theirs.end() - 16));
  }
}

TEST(PayloadCipher, AnyChangedByteIsRefusedAndTheNextPayloadStillOpens) {
  const Key key = KeyOf(32);
  Bytes sealed = Seal(Counting(20));
  Bytes out(20);
  for (uint8_t& byte : sealed) {
    // The first pass flips a bit and must fail; the second flips it back and must succeed, so a
    // refusal may not spoil the next call.
    for (int expected : {EIO, 0}) {
      byte ^= 1;
      EXPECT_EQ(PayloadCipher::Decrypt(&key, sealed.data(), 52, out.data(), 20, nullptr), expected);
    }
  }
  EXPECT_EQ(out, Counting(20));
}

TEST(PayloadCipher, ChecksKeysAndSizesBeforeTouchingMemory) {
  // Encrypting 40 bytes takes 72, so 71 is too little room; decrypting them gives 8, so 8 is
  // enough and 7 is not. An input of 31 cannot hold IV and tag. No input at all succeeds, even
  // with an empty key.
  const struct {
    int keySize, inSize, capacity, encrypt, decrypt;
  } kCases[] = {
      {32, 40, 71, ENOSPC, 0},      {32, 40, 8, ENOSPC, 0},      {32, 40, 7, ENOSPC, EINVAL},
      {32, 40, -1, ENOSPC, EINVAL}, {32, 31, 80, 0, EINVAL},     {32, -1, 80, E2BIG, EINVAL},
      {31, 40, 80, EINVAL, EINVAL}, {0, 40, 80, EINVAL, EINVAL}, {0, 0, 0, 0, 0},
  };
  Bytes in = Seal(Counting(8));
  Bytes out(80);
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    const Key key = KeyOf(c.keySize);
    EXPECT_EQ(PayloadCipher::Encrypt(&key, in.data(), c.inSize, out.data(), c.capacity, nullptr),
              c.encrypt);
    EXPECT_EQ(PayloadCipher::Decrypt(&key, in.data(), c.inSize, out.data(), c.capacity, nullptr),
              c.decrypt);
  }

  const Key key = KeyOf(32);
  const Key shortKey = KeyOf(31);
  const iovec list[] = {{in.data(), 40}, {nullptr, 0}};
  const iovec room = {out.data(), 80};
  EXPECT_EQ(PayloadCipher::Encrypt(&key, list, 2, &room, 1, nullptr), EINVAL);
  EXPECT_EQ(PayloadCipher::Decrypt(&key, list, 2, &room, 1, nullptr), EINVAL);
  EXPECT_EQ(PayloadCipher::Decrypt(&shortKey, list, 1, &room, 1, nullptr), EINVAL);
  EXPECT_EQ(PayloadCipher::LPDecrypt(&shortKey, in.data(), 8, in.data(), out.data(), 8), EINVAL);
  // The claimed length is beyond the 40 bytes really there, so the checks have to come before any
  // read. With encryptAll the lack of room is reported and not the size limit.
  const int tooLong = PayloadCipher::kMaxPlaintextSize + 1;
  EXPECT_EQ(PayloadCipher::Encrypt(&key, in.data(), tooLong, out.data(), 80, nullptr), E2BIG);
  EXPECT_EQ(PayloadCipher::Encrypt(in.data(), 32, in.data(), tooLong, out.data(), 80, nullptr,
                                   /*encryptAll=*/1),
            ENOSPC);
}

Bytes NextIv(size_t plainSize) {
  Bytes iv = Seal(Bytes(plainSize));
  iv.resize(16);
  return iv;
}

TEST(PayloadCipher, IvsNeverRepeatAcrossThreads) {
  std::vector<Bytes> ivs[4];
  std::vector<std::jthread> threads;
  for (auto& mine : ivs) {
    threads.emplace_back([&] {
      for (int i = 0; i < 600; ++i) mine.push_back(NextIv(i < 300 ? 100 : 300));
    });
  }
  threads.clear();
  std::set<Bytes> distinct;
  for (const auto& mine : ivs) distinct.insert(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), 2400u);
  // Successive IVs of a thread step byte 14 for 100-byte payloads and byte 13 for 300-byte ones.
  // The cast lets 255 wrap to 0, which 300 payloads of each size are enough to reach.
  EXPECT_EQ(uint8_t(ivs[0][0][14] + 1), ivs[0][1][14]);
  EXPECT_EQ(uint8_t(ivs[0][300][13] + 1), ivs[0][301][13]);
}

TEST(PayloadCipher, ForkedChildDoesNotRepeatItsParentsIvs) {
  // Sets up the parent's IV state before the fork, so that the child starts with a copy of it.
  NextIv(1);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  if (fork() == 0) _exit(write(pipeEnds[1], NextIv(1).data(), 16) != 16);
  close(pipeEnds[1]);
  Bytes childs(16);
  ASSERT_EQ(read(pipeEnds[0], childs.data(), 16), 16);
  wait(nullptr);
  EXPECT_NE(childs, NextIv(1));
}

TEST(KeyMaterial, WithoutOpenSslKeysAreStillRandomAndCiphersFail) {
  OSSL_SSL_LIBRARY[0] = OSSL_SSL_LIBRARY[1] = "absent.so";
  Key first;
  Key second;
  KeyMaterial::GenerateRandomKey(&first);
  KeyMaterial::GenerateRandomKey(&second);
  EXPECT_EQ(first.key().size(), 32u);
  EXPECT_NE(first.key(), second.key());
  uint8_t in[1] = {};
  uint8_t out[33];
  EXPECT_EQ(KeyMaterial::GenerateRandomBlock(out, 8), EIO);
  EXPECT_EQ(KeyMaterial::GetHash(0, in, 1, out, 32), EIO);
  EXPECT_EQ(PayloadCipher::Encrypt(&first, in, 1, out, 33, nullptr), EIO);
}

TEST(KeyMaterial, TierTokenKeyIsTheDigestOfTimeAndKey) {
  const Key key = KeyOf(32);
  const Key shortKey = KeyOf(31);
  Key derived;
  ASSERT_EQ(KeyMaterial::GetTierTokenKey(&key, 0x6867666564636261, &derived), 0);
  // As little-endian bytes the number reads abcdefgh, so the digest covers those eight bytes and
  // then the key. sha256sum prints more after its 64 hex digits, which substr drops.
  EXPECT_EQ(ToHex(AsBytes(derived.key())),
            test::RunProgram({"sha256sum"}, "abcdefgh" + key.key()).output.substr(0, 64));
  EXPECT_EQ(KeyMaterial::GetTierTokenKey(&shortKey, 1, &derived), EINVAL);
}

TEST(KeyFileCodec, ReadsWordsOfOtherWritersUnderTheDocumentedKey) {
  // A fixed word, so that a change made alike to encoding and decoding is noticed. It holds six
  // bytes, one more than the first call has room for.
  const std::string word = "AAECAwQFBgcICQoLDA0OD0mQ2qVXMCvRYLhuEfg38IE3sFcBR18=";
  uint8_t out[6];
  int length = 0;
  EXPECT_EQ(KeyFileCodec::DecodeDataFromKeyFile(word.data(), word.size(), out, 5, &length), ENOSPC);
  ASSERT_EQ(KeyFileCodec::DecodeDataFromKeyFile(word.data(), word.size(), out, 6, &length), 0);
  EXPECT_EQ(std::string(out, out + length), "secret");
}

TEST(KeyFileCodec, FileKeyIsASetting) {
  std::string word;
  std::string data;
  setenv("VEKT_SECURITY_FILE_KEY", ToHex(Counting(32)).c_str(), 1);
  ASSERT_EQ(KeyFileCodec::EncodeDataForWritingToKeyFile("ab", &word), 0);
  // Two bytes of data and 32 of overhead make 34, which base64 writes as 12 groups of four.
  EXPECT_EQ(word.size(), 48u);
  EXPECT_EQ(KeyFileCodec::DecodeDataFromKeyFile(word, &data), 0);
  EXPECT_EQ(data, "ab");
  unsetenv("VEKT_SECURITY_FILE_KEY");
  // The setting is not remembered: once it is unset, the word made under it no longer opens.
  EXPECT_EQ(KeyFileCodec::DecodeDataFromKeyFile(word, &data), EIO);
  setenv("VEKT_SECURITY_FILE_KEY", std::string(64, 'x').c_str(), 1);
  EXPECT_EQ(KeyFileCodec::EncodeDataForWritingToKeyFile("ab", &word), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
