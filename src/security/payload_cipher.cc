/*
 * Checks keys and sizes, picks IVs and passes payloads to the AES primitives. The sealing calls
 * all end in `DoEncrypt`, which draws its IV from a counter kept per thread, so threads share no
 * state and need no lock. Opening goes to `gcmDecrypt` without touching that counter, and the `LP`
 * calls take the IV from their caller. The overloads for a `Key` only unpack it into a pointer and
 * a length.
 */
#include "security/payload_cipher.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>

#include "proto/security.pb.h"
#include "security/crypto/iov_stream.h"
#include "security/crypto/secure_random.h"

namespace vekt::fs {
namespace {

using Iv = std::array<uint8_t, kCipherIvSize>;

// Each thread counts up from its own random IV, so no two payloads share one.
struct ThreadSpecificSecurityInfo {
  // False in a new thread, as thread-local storage starts out zeroed, so the first use seeds the
  // IV.
  bool seeded;
  Iv cachedIV_;
};
thread_local ThreadSpecificSecurityInfo threadInfo;

// A forked child has its parent's keys and would otherwise repeat its IVs too. Registered at load,
// so that no thread is inside a first use of it when a fork comes.
[[maybe_unused]] const int g_reseedIvInChild =
    pthread_atfork(nullptr, nullptr, [] { threadInfo.seeded = false; });

// Runs at a thread's first non-empty encryption, and again in a forked child once the fork handler
// has cleared `seeded`.
void SeedThreadIv() {
  FillRandomOrDie(threadInfo.cachedIV_);
  threadInfo.seeded = true;
}

// Advances the thread's IV, a big-endian number, by the next power of 256 above `dataLen`.
Iv GetAndUpdateIV(uint32_t dataLen) {
  if (!threadInfo.seeded) SeedThreadIv();
  const Iv iv = threadInfo.cachedIV_;
  // The number of bytes `dataLen` takes up: 1 for 255, 2 for 256. With 1 the loop starts at index
  // 14 and adds 256; with 2 it starts at 13 and adds 65536. The bytes to the right keep their
  // seeded values.
  const int lengthBytes = (static_cast<int>(std::bit_width(dataLen)) + 7) / 8;
  for (int i = kCipherIvSize - 1 - lengthBytes; i >= 0; --i) {
    // A byte that wraps to 0 carries into the one on its left; the first that does not wrap ends
    // the loop.
    if (++threadInfo.cachedIV_[static_cast<size_t>(i)] != 0) break;
  }
  return iv;
}

// Points into the key's own string, so the key must stay unchanged during the call. A null key
// gives null here and length 0 below, which the later checks turn into EINVAL for a non-empty
// input.
const uint8_t* KeyBytes(const Key* key) {
  return key == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(key->key().data());
}

int KeyLength(const Key* key) { return key == nullptr ? 0 : static_cast<int>(key->key().size()); }

// A negative size counts as no room; a plain cast would make it a huge capacity.
uint32_t Capacity(int length) { return static_cast<uint32_t>(std::max(length, 0)); }

// An empty input needs no key.
bool CanApply(int keyLen, int inBufLen) {
  // A 16-byte key passes with 0 bytes of input and fails with 40. A negative input length fails
  // with any key, before the callers cast it to unsigned.
  return inBufLen == 0 || (inBufLen > 0 && keyLen >= kCipherKeySize);
}

int DoEncrypt(const uint8_t* key, int keyLen, const iovec* in, int inCount, const iovec* out,
              int outCount, int* encryptedLength, bool encryptAll) {
  int ignored = 0;
  if (encryptedLength == nullptr) encryptedLength = &ignored;
  *encryptedLength = 0;
  if (in == nullptr || out == nullptr || key == nullptr) return EINVAL;
  uint32_t length = 0;
  uint32_t capacity = 0;
  if (int err = findTotalLengthIov(in, inCount, &length)) return err;
  // Comes before the checks of output size and key length, so an empty plaintext succeeds with no
  // room and a key of any length, though not with a null one.
  if (length == 0) return 0;
  // Even with `encryptAll` the sealed length, plaintext plus 32 bytes, has to fit the `int` it is
  // reported in.
  const uint32_t limit = encryptAll ? INT_MAX - kGcmOverhead : PayloadCipher::kMaxPlaintextSize;
  if (length > limit) return E2BIG;
  if (int err = findTotalLengthIov(out, outCount, &capacity)) return err;
  if (capacity < getGCMEncryptedBufLen(length)) return ENOSPC;
  if (keyLen != kCipherKeySize) return EINVAL;
  // Drawn after the last check, so a rejected call uses up no IV, while a retry after a cipher
  // error gets a new one.
  const Iv iv = GetAndUpdateIV(length);
  return gcmEncrypt(in, inCount, key, keyLen, iv.data(), out, outCount, encryptedLength);
}

}  // namespace

int PayloadCipher::Encrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                           uint8_t* outBuf, int outBufLen, int* encryptedLength, int encryptAll) {
  // Tested here because `DoEncrypt` sees only the address of the local `out`, which is never null.
  if (outBuf == nullptr) return EINVAL;
  // A negative length turns into one above every limit.
  const iovec in = {const_cast<uint8_t*>(inBuf), static_cast<uint32_t>(inBufLen)};
  const iovec out = {outBuf, Capacity(outBufLen)};
  return DoEncrypt(key, keyLen, &in, 1, &out, 1, encryptedLength, encryptAll != 0);
}

int PayloadCipher::Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                           const iovec* outIov, int outIovLen, int* encryptedLength) {
  return DoEncrypt(key, keyLen, inIov, inIovLen, outIov, outIovLen, encryptedLength,
                   /*encryptAll=*/false);
}

int PayloadCipher::Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                           int outBufLen, int* encryptedLength) {
  return Encrypt(KeyBytes(key), KeyLength(key), inBuf, inBufLen, outBuf, outBufLen,
                 encryptedLength);
}

int PayloadCipher::Encrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                           int outIovLen, int* encryptedLength) {
  return Encrypt(KeyBytes(key), KeyLength(key), inIov, inIovLen, outIov, outIovLen,
                 encryptedLength);
}

int PayloadCipher::Decrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                           uint8_t* outBuf, int outBufLen, int* decryptedLength) {
  if (!CanApply(keyLen, inBufLen)) return EINVAL;
  // Goes in as the room in `outBuf` and comes back as the length to report.
  uint32_t length = Capacity(outBufLen);
  const int err = gcmDecrypt(inBuf, static_cast<uint32_t>(inBufLen), key, keyLen, outBuf, &length);
  if (decryptedLength != nullptr) *decryptedLength = static_cast<int>(length);
  return err;
}

int PayloadCipher::Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                           int outBufLen, int* decryptedLength) {
  return Decrypt(KeyBytes(key), KeyLength(key), inBuf, inBufLen, outBuf, outBufLen,
                 decryptedLength);
}

int PayloadCipher::Decrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                           int outIovLen, int* decryptedLength) {
  // A single empty segment is passed on as a list of none, and the output list is emptied with it.
  if (inIovLen == 1 && inIov != nullptr && inIov->iov_len == 0) inIovLen = outIovLen = 0;
  // Without a key the primitive accepts nothing but an empty payload.
  const uint8_t* keyBytes = KeyLength(key) < kCipherKeySize ? nullptr : KeyBytes(key);
  return gcmDecrypt(inIov, inIovLen, keyBytes, KeyLength(key), outIov, outIovLen, decryptedLength);
}

int PayloadCipher::LPEncrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                             const uint8_t* iv, uint8_t* outBuf, int outBufLen) {
  if (!CanApply(keyLen, inBufLen)) return EINVAL;
  uint32_t length = Capacity(outBufLen);
  // `fs::` is needed: without it the lookup would stop at this class's own overloads. The length
  // written back is dropped.
  return fs::LPEncrypt(inBuf, static_cast<uint32_t>(inBufLen), key, keyLen, iv, outBuf, &length);
}

int PayloadCipher::LPDecrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                             const uint8_t* iv, uint8_t* outBuf, int outBufLen) {
  if (!CanApply(keyLen, inBufLen)) return EINVAL;
  uint32_t length = Capacity(outBufLen);
  return fs::LPDecrypt(inBuf, static_cast<uint32_t>(inBufLen), key, keyLen, iv, outBuf, &length);
}

int PayloadCipher::LPEncrypt(const Key* key, const uint8_t* inBuf, int inBufLen, const uint8_t* iv,
                             uint8_t* outBuf, int outBufLen) {
  return LPEncrypt(KeyBytes(key), KeyLength(key), inBuf, inBufLen, iv, outBuf, outBufLen);
}

int PayloadCipher::LPDecrypt(const Key* key, const uint8_t* inBuf, int inBufLen, const uint8_t* iv,
                             uint8_t* outBuf, int outBufLen) {
  return LPDecrypt(KeyBytes(key), KeyLength(key), inBuf, inBufLen, iv, outBuf, outBufLen);
}

bool ValidEncryptedData(const uint8_t* /*iv*/, uint32_t /*size*/) { return true; }

}  // namespace vekt::fs
