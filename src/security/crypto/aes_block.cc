/*
 * Computes the AES substitution table from field arithmetic at compile time and uses it to expand
 * keys into round-key words. Single blocks take another path: AESEncrypt lets OpenSSL build its
 * own schedule and ignores the expansion here. No state survives a call.
 */
#include "security/crypto/aes_block.h"

#include <endian.h>

#include <array>
#include <bit>
#include <cstring>

#include "ossl/ossl.h"

namespace vekt::fs {
namespace {

// Multiplication by x in GF(2^8).
constexpr uint8_t TimesX(uint8_t a) { return static_cast<uint8_t>(a << 1 ^ (a >> 7) * 0x1b); }

constexpr std::array<uint8_t, 256> kSBox = [] {
  // x + 1 generates the field, so the inverse of its i-th power is its (255 - i)-th.
  std::array<uint8_t, 256> power{1};
  for (size_t i = 1; i < power.size(); ++i) power[i] = power[i - 1] ^ TimesX(power[i - 1]);
  // Zero has no inverse and is no power of the generator, so the loop never reaches its entry and
  // it is set here.
  std::array<uint8_t, 256> box{0x63};
  for (size_t i = 0; i < 255; ++i) {
    const uint8_t b = power[255 - i];
    box[power[i]] =
        b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63;
  }
  return box;
}();

uint32_t SubWord(uint32_t word) {
  uint32_t result = 0;
  for (int shift = 0; shift < 32; shift += 8)
    result |= uint32_t{kSBox[word >> shift & 0xff]} << shift;
  return result;
}

}  // namespace

int AESEncrypt(const uint8_t* plaintext, const uint8_t* key, uint8_t* ciphertext) {
  AES_KEY schedule;
  if (ossl::AES_set_encrypt_key(key, 256, &schedule) < 0) return -1;
  ossl::AES_encrypt(plaintext, ciphertext, &schedule);
  // Unlike a plain memset of a dying local, this wipe of the expanded key may not be optimised
  // away.
  explicit_bzero(&schedule, sizeof schedule);
  return 0;
}

int rijndaelKeySetupEnc(uint32_t* rk, const uint8_t* cipherKey, int keyBits) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return -1;
  const int keyWords = keyBits / 32;
  const int rounds = keyWords + 6;
  std::memcpy(rk, cipherKey, static_cast<size_t>(keyBits / 8));
  // Words hold the first key byte in their top bits, which the rotation and the shift by 24 below
  // rely on.
  for (int i = 0; i < keyWords; ++i) rk[i] = be32toh(rk[i]);
  uint8_t roundConstant = 1;
  for (int i = keyWords; i < 4 * (rounds + 1); ++i) {
    uint32_t word = rk[i - 1];
    if (i % keyWords == 0) {
      word = SubWord(std::rotl(word, 8)) ^ uint32_t { roundConstant } << 24;
      roundConstant = TimesX(roundConstant);
    } else if (keyWords == 8 && i % keyWords == 4) {
      word = SubWord(word);
    }
    rk[i] = rk[i - keyWords] ^ word;
  }
  return rounds;
}

void inc32(uint8_t* block) {
  // The block's tail is a big-endian number: 00 00 01 ff becomes 00 00 02 00, and ff ff ff ff
  // wraps to zero with bytes 0 to 11 untouched.
  for (int i = 15; i >= 12; --i) {
    if (++block[i] != 0) break;
  }
}

}  // namespace vekt::fs
