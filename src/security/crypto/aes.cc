/*
 * Runs AES in GCM, counter and XTS mode on the calling thread's CipherContext. Sealed GCM works on
 * iovec lists: two Cursors walk input and output while Transform feeds the cipher the longest
 * stretch that is contiguous in both. The flat GCM overloads wrap their buffers as lists of one
 * element, and the forms without a tag share RunLengthPreserving. The cipher calls have a fixed
 * order: Begin, Update, Finish. The tag is fetched after Finish when encrypting but must be
 * supplied before Finish when decrypting.
 */
#include "security/crypto/aes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "security/crypto/cipher_context.h"
#include "security/crypto/crypto_error.h"
#include "security/crypto/iov_stream.h"

namespace vekt::fs {
namespace {

using Mode = CipherContext::Mode;
using Direction = CipherContext::Direction;

// A position in a list whose total length the caller has checked.
class Cursor {
 public:
  Cursor(const iovec* list, int count) : list_(list), count_(count) {}

  // The rest of the current element, never empty. At least one byte must be left in the list.
  std::span<uint8_t> Contiguous() {
    // A loop rather than a single step, because empty elements may follow one another. There is no
    // check against count_, so a call with nothing left would run off the list.
    while (offset_ == list_[index_].iov_len) {
      ++index_;
      offset_ = 0;
    }
    return {static_cast<uint8_t*>(list_[index_].iov_base) + offset_,
            list_[index_].iov_len - offset_};
  }
  // May leave the offset at the very end of an element; the next Contiguous call moves on.
  // `length` must not exceed the span that Contiguous returned.
  void Advance(size_t length) { offset_ += length; }

  // Shares its position with Contiguous, so IV, cipher output and tag follow one another without
  // gaps.
  int Write(const uint8_t* bytes, size_t length) {
    return writeToIov(list_, count_, &index_, &offset_, bytes, length);
  }
  int Read(uint8_t* bytes, size_t length) {
    size_t read = 0;
    return readFromIov(bytes, length, list_, count_, &index_, &offset_, nullptr, &read);
  }

 private:
  const iovec* list_;
  int count_;
  int index_ = 0;
  size_t offset_ = 0;
};

// Runs the cipher straight from element to element, so no byte is copied on the way.
int Transform(CipherContext& cipher, Cursor& in, size_t length, Cursor& out) {
  while (length > 0) {
    const std::span<uint8_t> source = in.Contiguous();
    const std::span<uint8_t> target = out.Contiguous();
    // `length` is a bound of its own because the input may go on after the text, as with the tag
    // in gcmDecrypt. With input elements of 10 and 6 bytes and output elements of 4 and 12, the
    // steps are 4, 6 and 6.
    const size_t n = std::min({length, source.size(), target.size()});
    if (int err = cipher.Update(source.data(), n, target.data())) return err;
    in.Advance(n);
    out.Advance(n);
    length -= n;
  }
  return 0;
}

// The limit on the input keeps the decrypted length within the int that reports it. The capacity
// has no such limit.
int MeasureLists(const iovec* in, int inCount, const iovec* out, int outCount, uint32_t* length,
                 uint32_t* capacity) {
  if (findTotalLengthIov(in, inCount, length) != 0 || *length > INT_MAX ||
      findTotalLengthIov(out, outCount, capacity) != 0) {
    return handleErrorsCrypto("Cannot find out total length of Iovs", EINVAL);
  }
  return 0;
}

// Every form whose output is as long as its input.
int RunLengthPreserving(Mode mode, Direction direction, const uint8_t* key, const uint8_t* iv,
                        const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) {
  // The capacity is read here, before the same variable is cleared to take the result.
  if (*outLength < length) {
    return handleErrorsCrypto(direction == Direction::kEncrypt ? "Ciphertext buffer too small"
                                                               : "Plaintext buffer too small",
                              EINVAL);
  }
  *outLength = 0;
  // Comes before the null checks, so an empty input needs no buffers here.
  if (length == 0) return 0;
  if (in == nullptr || out == nullptr || key == nullptr || iv == nullptr) return EINVAL;
  CipherContext& cipher = CipherContext::OfThisThread(mode);
  // The context is reused by later calls on this thread, so direction, key and IV are set each
  // time.
  if (int err = cipher.Begin(direction, key, iv)) return err;
  // The whole input goes in at once. XTS treats one call as one data unit, so splitting it would
  // change the result.
  if (int err = cipher.Update(in, length, out)) return err;
  *outLength = length;
  // In GCM mode the tag is neither fetched nor compared, so success here says nothing about
  // whether the data is genuine.
  return cipher.Finish();
}

int RunXts(Direction direction, const uint8_t* keyC, const uint8_t* keyT, const uint8_t* iv,
           const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outLength) {
  if (keyC == nullptr || keyT == nullptr) return EINVAL;
  uint8_t key[2 * kCipherKeySize];
  // OpenSSL expects the XTS data key in the first half and the tweak key in the second, so this
  // order makes `keyT` the data key.
  std::memcpy(key, keyT, kCipherKeySize);
  std::memcpy(key + kCipherKeySize, keyC, kCipherKeySize);
  const int err = RunLengthPreserving(Mode::kXts, direction, key, iv, in, length, out, outLength);
  // Wipes the joined key on success and failure alike. The compiler could drop a plain memset of
  // an array that is about to go out of scope.
  explicit_bzero(key, sizeof key);
  return err;
}

// A buffer as a list, in which an empty buffer need not have an address.
struct OneElement {
  // iovec has no const form, hence the cast; an input wrapped this way is only read.
  OneElement(const uint8_t* data, uint32_t length)
      : element{const_cast<uint8_t*>(data), length}, count(length == 0 ? 0 : 1) {}
  iovec element;
  int count;
};

}  // namespace

uint32_t getGCMEncryptedBufLen(uint32_t plaintext_len) { return plaintext_len + kGcmOverhead; }

int gcmEncrypt(const iovec* inIov, int inIovLen, const uint8_t* key, int /*keyLen*/,
               const uint8_t* iv, const iovec* outIov, int outIovLen, int* encryptedLength) {
  *encryptedLength = 0;
  uint32_t length = 0;
  uint32_t capacity = 0;
  if (int err = MeasureLists(inIov, inIovLen, outIov, outIovLen, &length, &capacity)) return err;
  // An empty input writes nothing, not even an IV and a tag. gcmDecrypt matches this by accepting
  // an empty sealed form.
  if (length == 0) return 0;
  // 100 bytes of text need 16 + 100 + 16 = 132. The sum cannot wrap, as MeasureLists has held the
  // length to INT_MAX.
  const uint32_t sealedLength = getGCMEncryptedBufLen(length);
  if (capacity < sealedLength) return handleErrorsCrypto("Ciphertext buffer too small", EINVAL);
  if (sealedLength > INT_MAX || key == nullptr || iv == nullptr) return EINVAL;

  Cursor in(inIov, inIovLen);
  Cursor out(outIov, outIovLen);
  CipherContext& cipher = CipherContext::OfThisThread(Mode::kGcm);
  uint8_t tag[kGcmTagSize];
  // The IV goes out unencrypted in front, where gcmDecrypt reads it back before it can start the
  // cipher.
  if (int err = out.Write(iv, kCipherIvSize)) return err;
  if (int err = cipher.Begin(Direction::kEncrypt, key, iv)) return err;
  if (int err = Transform(cipher, in, length, out)) return err;
  if (int err = cipher.Finish()) return err;
  // GCM has its tag only once Finish has closed the stream.
  if (int err = cipher.GetTag(tag)) return err;
  *encryptedLength = static_cast<int>(sealedLength);
  return out.Write(tag, sizeof tag);
}

int gcmDecrypt(const iovec* inIov, int inIovLen, const uint8_t* key, int /*keyLen*/,
               const iovec* outIov, int outIovLen, int* decryptedLength) {
  if (decryptedLength != nullptr) *decryptedLength = 0;
  uint32_t sealedLength = 0;
  uint32_t capacity = 0;
  if (int err = MeasureLists(inIov, inIovLen, outIov, outIovLen, &sealedLength, &capacity))
    return err;
  if (sealedLength == 0) return 0;
  // A sealed form of 1 to 31 bytes cannot hold an IV and a tag. Without this test the subtraction
  // below would wrap.
  if (sealedLength < kGcmOverhead || key == nullptr) return EINVAL;
  const uint32_t length = sealedLength - kGcmOverhead;
  if (capacity < length) return handleErrorsCrypto("Plaintext buffer too small", EINVAL);

  Cursor in(inIov, inIovLen);
  Cursor out(outIov, outIovLen);
  CipherContext& cipher = CipherContext::OfThisThread(Mode::kGcm);
  uint8_t iv[kCipherIvSize];
  uint8_t tag[kGcmTagSize];
  if (int err = in.Read(iv, sizeof iv)) return err;
  if (int err = cipher.Begin(Direction::kDecrypt, key, iv)) return err;
  // Plaintext reaches the caller's buffers before the tag has been checked, which is why its
  // length is reported only after Finish succeeds.
  if (int err = Transform(cipher, in, length, out)) return err;
  if (int err = in.Read(tag, sizeof tag)) return err;
  // Finish does the comparison, so the expected tag has to be set first.
  if (int err = cipher.ExpectTag(tag)) return err;
  if (int err = cipher.Finish()) return err;
  if (decryptedLength != nullptr) *decryptedLength = static_cast<int>(length);
  return 0;
}

int gcmEncrypt(const uint8_t* plaintext, uint32_t plaintext_len, const uint8_t* key, int keyLen,
               const uint8_t* iv, uint8_t* ciphertext, uint32_t* ciphertext_len,
               bool lengthPreserving) {
  if (lengthPreserving) {
    return RunLengthPreserving(Mode::kGcm, Direction::kEncrypt, key, iv, plaintext, plaintext_len,
                               ciphertext, ciphertext_len);
  }
  const OneElement in(plaintext, plaintext_len);
  // `*ciphertext_len` is read as the capacity here and overwritten with the result below. For an
  // empty input the output list is empty too, so its address and capacity do not matter.
  const OneElement out(ciphertext, in.count == 0 ? 0 : *ciphertext_len);
  int written = 0;
  const int err =
      gcmEncrypt(&in.element, in.count, key, keyLen, iv, &out.element, out.count, &written);
  *ciphertext_len = static_cast<uint32_t>(written);
  return err;
}

// On failure `written` stays 0, so the caller sees no plaintext length even if bytes were already
// stored.
int gcmDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len, const uint8_t* key, int keyLen,
               uint8_t* plaintext, uint32_t* plaintext_len) {
  const OneElement in(ciphertext, ciphertext_len);
  const OneElement out(plaintext, in.count == 0 ? 0 : *plaintext_len);
  int written = 0;
  const int err = gcmDecrypt(&in.element, in.count, key, keyLen, &out.element, out.count, &written);
  *plaintext_len = static_cast<uint32_t>(written);
  return err;
}

int LPEncrypt(const uint8_t* plaintext, uint32_t plaintext_len, const uint8_t* key, int keyLen,
              const uint8_t* iv, uint8_t* ciphertext, uint32_t* ciphertext_len) {
  return gcmEncrypt(plaintext, plaintext_len, key, keyLen, iv, ciphertext, ciphertext_len,
                    /*lengthPreserving=*/true);
}

// Encrypting again applies the same key stream. Plain counter mode would not: it carries out of
// the counter's last 32 bits, where GCM wraps.
int LPDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len, const uint8_t* key, int keyLen,
              const uint8_t* iv, uint8_t* plaintext, uint32_t* plaintext_len) {
  return LPEncrypt(ciphertext, ciphertext_len, key, keyLen, iv, plaintext, plaintext_len);
}

int FPEncrypt(const uint8_t* plaintext, uint32_t plaintext_len, const uint8_t* key, int /*keyLen*/,
              const uint8_t* iv, uint8_t* ciphertext, uint32_t* ciphertext_len) {
  return RunLengthPreserving(Mode::kCtr, Direction::kEncrypt, key, iv, plaintext, plaintext_len,
                             ciphertext, ciphertext_len);
}

// Counter mode XORs the same key stream in both directions. The direction also decides which
// buffer a size error names.
int FPDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len, const uint8_t* key,
              int /*keyLen*/, const uint8_t* iv, uint8_t* plaintext, uint32_t* plaintext_len) {
  return RunLengthPreserving(Mode::kCtr, Direction::kDecrypt, key, iv, ciphertext, ciphertext_len,
                             plaintext, plaintext_len);
}

// XTS needs at least one whole block, so an input of 1 to 15 bytes fails in the cipher.
int XTSEncrypt(const uint8_t* plaintext, uint32_t plaintext_len, const uint8_t* keyC,
               int /*keyCLen*/, const uint8_t* keyT, int /*keyTLen*/, const uint8_t* iv,
               uint8_t* ciphertext, uint32_t* ciphertext_len) {
  return RunXts(Direction::kEncrypt, keyC, keyT, iv, plaintext, plaintext_len, ciphertext,
                ciphertext_len);
}

int XTSDecrypt(const uint8_t* ciphertext, uint32_t ciphertext_len, const uint8_t* keyC,
               int /*keyCLen*/, const uint8_t* keyT, int /*keyTLen*/, const uint8_t* iv,
               uint8_t* plaintext, uint32_t* plaintext_len) {
  return RunXts(Direction::kDecrypt, keyC, keyT, iv, ciphertext, ciphertext_len, plaintext,
                plaintext_len);
}

}  // namespace vekt::fs
