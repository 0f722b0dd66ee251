#pragma once

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace vekt::fs {

// One AES-256 cipher of OpenSSL's, used for message after message: `Begin`, any number of
// `Update`s, `Finish`. Setting a context up costs more than sealing a small message, and takes
// locks inside OpenSSL, so each thread keeps one per mode. Every step returns 0 or EIO, and a
// failed message does not disturb the next.
class CipherContext {
 public:
  enum class Mode { kGcm, kCtr, kXts };
  enum class Direction { kEncrypt, kDecrypt };

  // The calling thread's context, freed when the thread ends.
  static CipherContext& OfThisThread(Mode mode);

  explicit CipherContext(Mode mode) : mode_(mode) {}
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext();

  // `key` has 32 bytes, 64 for XTS; `iv` has 16.
  [[nodiscard]] int Begin(Direction direction, const uint8_t* key, const uint8_t* iv);
  // Writes exactly `length` bytes. XTS takes its whole message in one update.
  [[nodiscard]] int Update(const uint8_t* in, size_t length, uint8_t* out);
  [[nodiscard]] int Finish();

  // GCM only: after `Finish` when encrypting, before it when decrypting.
  [[nodiscard]] int GetTag(uint8_t* tag);
  [[nodiscard]] int ExpectTag(uint8_t* tag);

 private:
  int Create();

  const Mode mode_;
  bool encrypting_ = true;
  evp_cipher_ctx_st* context_ = nullptr;
};

}  // namespace vekt::fs
