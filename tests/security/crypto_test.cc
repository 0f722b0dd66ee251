/*
 * Checks the ciphers, the scatter list functions and base64 against published vectors and at the
 * edges of their buffers. A length argument generally carries the room available into a call and
 * the bytes produced out of it, so the tests set it again before each new attempt. Apply wraps
 * this pattern for the ciphers that share one signature.
 */
#include <gtest/gtest.h>

#include "security/crypto/aes.h"
#include "security/crypto/aes_block.h"
#include "security/crypto/base64.h"
#include "security/crypto/iov_stream.h"
#include "tests/security/bytes.h"

namespace vekt::fs {
namespace {

// Every use also checks that an output buffer one byte too small is refused. `in` must not be
// empty, or the reduced length would wrap to a huge one.
Bytes Apply(decltype(FPEncrypt)* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size());
  uint32_t length = out.size() - 1;
  EXPECT_EQ(cipher(in.data(), in.size(), key.data(), 32, iv.data(), out.data(), &length), EINVAL);
  // Restores the full capacity, whatever the refused call left in the variable.
  length = out.size();
  EXPECT_EQ(cipher(in.data(), in.size(), key.data(), 32, iv.data(), out.data(), &length), 0);
  EXPECT_EQ(length, in.size());
  return out;
}

TEST(Aes, CounterModeMatchesSp800_38a) {
  const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // 27 bytes, one full block and 11 more, so the cut-off last block is covered too.
  const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76f");
  const Bytes sealed = FromHex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e9");
  EXPECT_EQ(Apply(FPEncrypt, key, counter, plain), sealed);
  EXPECT_EQ(Apply(FPDecrypt, key, counter, sealed), plain);
}

TEST(Aes, XtsMatchesIeee1619WithKeyTFirst) {
  const Bytes keyT = FromHex("2718281828459045235360287471352662497757247093699959574966967627");
  const Bytes keyC = FromHex("3141592653589793238462643383279502884197169399375105820974944592");
  // The first byte is ff and the other fifteen are zero.
  const uint8_t tweak[16] = {0xff};
  const Bytes plain = Counting(32);
  Bytes sealed(32);
  Bytes opened(32);
  uint32_t length = 32;
  // XTS needs at least one whole block of 16 bytes, so 15 must fail.
  EXPECT_EQ(
      XTSEncrypt(plain.data(), 15, keyC.data(), 32, keyT.data(), 32, tweak, sealed.data(), &length),
      EIO);
  length = 32;
  ASSERT_EQ(
      XTSEncrypt(plain.data(), 32, keyC.data(), 32, keyT.data(), 32, tweak, sealed.data(), &length),
      0);
  EXPECT_EQ(ToHex(sealed), "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
  ASSERT_EQ(XTSDecrypt(sealed.data(), 32, keyC.data(), 32, keyT.data(), 32, tweak, opened.data(),
                       &length),
            0);
  EXPECT_EQ(opened, plain);
}

TEST(Aes, LengthPreservingFormSurvivesTheCounterWrapping) {
  // Under this key, this IV makes GCM's first counter block end in ffffffff.
  const Bytes key = Counting(32);
  const Bytes iv = FromHex("04be621d0378521e695ad189881a74ca");
  // Two and a half blocks: the counter wraps between the first and the second, and the last is
  // partial.
  const Bytes plain = Counting(40);
  const Bytes sealed = Apply(LPEncrypt, key, iv, plain);
  EXPECT_EQ(Apply(LPDecrypt, key, iv, sealed), plain);

  // Opens the first two blocks one by one in plain counter mode. The second needs a counter of all
  // zeros, which shows that the wrap stays within the last four bytes and does not carry into the
  // twelve before them.
  Bytes counter = FromHex("000000000000000000000000ffffffff");
  for (int offset : {0, 16}) {
    EXPECT_EQ(Apply(FPDecrypt, key, counter, Bytes(&sealed[offset], &sealed[offset + 16])),
              Bytes(&plain[offset], &plain[offset + 16]));
    inc32(counter.data());
  }
}

TEST(Aes, BlockAndKeySchedulesMatchFips197) {
  Bytes block(16);
  ASSERT_EQ(AESEncrypt(FromHex("00112233445566778899aabbccddeeff").data(), Counting(32).data(),
                       block.data()),
            0);
  EXPECT_EQ(ToHex(block), "8ea2b7ca516745bfeafc49904b496089");

  const struct {
    const char* key;
    int rounds;
    uint32_t lastWord;
  } kCases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 10, 0xb6630ca6},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12, 0x01002202},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14, 0x706c631e},
  };
  for (const auto& c : kCases) {
    const Bytes key = FromHex(c.key);
    // One round key of four words for each round and one for the start: 44 words for 10 rounds.
    std::vector<uint32_t> words(4 * (c.rounds + 1));
    EXPECT_EQ(rijndaelKeySetupEnc(words.data(), key.data(), key.size() * 8), c.rounds);
    // Each word of the schedule derives from earlier ones, so the last depends on the whole
    // expansion.
    EXPECT_EQ(words.back(), c.lastWord);
  }
  // No key has 64 bits, and the size must be refused before either null pointer is used.
  EXPECT_EQ(rijndaelKeySetupEnc(nullptr, nullptr, 64), -1);
}

TEST(IovStream, StopsAtTheMarkerAndAtTheEnd) {
  uint8_t storage[6] = {};
  // Six bytes in all, with an empty element in the middle that must be stepped over.
  const iovec list[] = {{storage, 2}, {storage + 2, 0}, {storage + 2, 4}};
  int element = 0;
  size_t offset = 0;
  // The seventh byte does not fit. The first ones are written all the same, and the read below
  // relies on them.
  EXPECT_EQ(writeToIov(list, 3, &element, &offset, Counting(7).data(), 7), EINVAL);

  element = offset = 0;
  // Element 2, offset 3: the read has to stop after 2 + 0 + 3 = 5 bytes, though `out` has room for
  // 8.
  const end_marker end = {2, 3};
  uint8_t out[8];
  size_t length = 0;
  ASSERT_EQ(readFromIov(out, 8, list, 3, &element, &offset, &end, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Counting(5));
  ASSERT_EQ(readFromIov(out, 8, list, 3, &element, &offset, nullptr, &length), 0);
  EXPECT_EQ(length, 0u);
}

TEST(Base64, MatchesRfc4648WithinExactCapacities) {
  for (const auto& [plain, text] : std::vector<std::pair<std::string, std::string>>{
           {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}}) {
    SCOPED_TRACE(plain);
    // The extra asterisk must survive, which shows that nothing, not even a terminating null, is
    // written past the given length.
    std::string encoded(text.size() + 1, '*');
    uint32_t length = text.size() - 1;
    EXPECT_EQ(encodeBase64(AsBytes(plain).data(), plain.size(), encoded.data(), &length), EINVAL);
    length = text.size();
    EXPECT_EQ(encodeBase64(AsBytes(plain).data(), plain.size(), encoded.data(), &length), 0);
    EXPECT_EQ(encoded, text + "*");

    Bytes decoded(plain.size() + 1, '*');
    // One byte too few for the decoded text; for "f" that means no room at all.
    length = plain.size() - 1;
    EXPECT_EQ(decodeBase64(text.data(), text.size(), decoded.data(), &length), EINVAL);
    length = plain.size();
    EXPECT_EQ(decodeBase64(text.data(), text.size(), decoded.data(), &length), 0);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain + "*");
  }
  // A length that is no multiple of four, a character outside the alphabet, and padding before the
  // end.
  for (const std::string bad : {"Zm9vYg", "Zm!v", "Zg==Zm9v"}) {
    uint8_t out[16];
    uint32_t length = sizeof out;
    EXPECT_EQ(decodeBase64(bad.data(), bad.size(), out, &length), EIO) << bad;
  }
}

}  // namespace
}  // namespace vekt::fs
