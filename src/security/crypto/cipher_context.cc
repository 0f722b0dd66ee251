/*
 * Runs AES-256 messages through OpenSSL contexts that each thread keeps and reuses. OfThisThread
 * finds or makes the thread's set of three; the OpenSSL context inside is created at the first
 * Begin, which then loads only a key and an IV. Begin also records the direction that Update and
 * Finish follow, so one message must be finished or abandoned before the next begins on the same
 * context.
 */
#include "security/crypto/cipher_context.h"

#include <pthread.h>

#include <cerrno>
#include <climits>

#include "ossl/ossl.h"
#include "security/crypto/aes.h"
#include "security/crypto/crypto_error.h"

namespace vekt::fs {
namespace {

using Mode = CipherContext::Mode;

// The order must match the Mode enumerators, since OfThisThread uses the mode's value as the
// index.
struct ThreadContexts {
  CipherContext byMode[3] = {CipherContext(Mode::kGcm), CipherContext(Mode::kCtr),
                             CipherContext(Mode::kXts)};
};

// Freed through a pthread key, not by a thread_local destructor: exit handlers and other
// destructors still flush encrypted data after those have run.
thread_local ThreadContexts* threadContexts = nullptr;

// Clearing the pointer matters: a later destructor on this thread that still encrypts then gets a
// new set instead of the freed one.
void FreeThreadContexts(void* contexts) {
  delete static_cast<ThreadContexts*>(contexts);
  threadContexts = nullptr;
}

void MakeThreadContexts() {
  static pthread_key_t key;
  // The static initialiser runs once, even when threads race, so all threads share one key while
  // each stores its own pointer under it.
  static const bool haveKey = pthread_key_create(&key, FreeThreadContexts) == 0;
  threadContexts = new ThreadContexts;
  if (haveKey) pthread_setspecific(key, threadContexts);
}

// OpenSSL reports success as exactly 1; zero and negative results both become EIO.
int Check(int result, const char* step) { return result == 1 ? 0 : handleErrorsCrypto(step, EIO); }

}  // namespace

CipherContext& CipherContext::OfThisThread(Mode mode) {
  if (threadContexts == nullptr) MakeThreadContexts();
  return threadContexts->byMode[static_cast<int>(mode)];
}

CipherContext::~CipherContext() {
  if (context_ != nullptr) ossl::EVP_CIPHER_CTX_free(context_);
}

int CipherContext::Create() {
  EVP_CIPHER_CTX* context = ossl::EVP_CIPHER_CTX_new();
  if (context == nullptr) return handleErrorsCrypto("Cannot create SSL context", EIO);
  const EVP_CIPHER* cipher = mode_ == Mode::kGcm   ? ossl::EVP_aes_256_gcm()
                             : mode_ == Mode::kCtr ? ossl::EVP_aes_256_ctr()
                                                   : ossl::EVP_aes_256_xts();
  int err = Check(ossl::EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr),
                  "Cannot initialize encryption");
  if (err == 0 && mode_ == Mode::kGcm) {
    // GCM assumes a 12-byte IV unless told otherwise. The length belongs to the context's cipher,
    // so it is set after the cipher and stays in force while Begin passes none.
    err = Check(ossl::EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kCipherIvSize, nullptr),
                "Cannot set IV for encryption");
  }
  if (err != 0) {
    ossl::EVP_CIPHER_CTX_free(context);
    return err;
  }
  // Stored only once fully set up, so a failed attempt leaves null and the next Begin tries again.
  context_ = context;
  return 0;
}

int CipherContext::Begin(Direction direction, const uint8_t* key, const uint8_t* iv) {
  if (context_ == nullptr) {
    if (int err = Create()) return err;
  }
  encrypting_ = direction == Direction::kEncrypt;
  // The null cipher keeps the one chosen in Create and replaces just key and IV, which also
  // discards whatever an unfinished message left behind.
  return encrypting_ ? Check(ossl::EVP_EncryptInit_ex(context_, nullptr, nullptr, key, iv),
                             "Cannot initialize encryption key and IV")
                     : Check(ossl::EVP_DecryptInit_ex(context_, nullptr, nullptr, key, iv),
                             "Cannot initialize decryption key and IV");
}

int CipherContext::Update(const uint8_t* in, size_t length, uint8_t* out) {
  const char* step = encrypting_ ? "Encryption failed" : "Decryption failed";
  // OpenSSL takes lengths as int, so a larger size must be refused rather than cut by the cast.
  if (length > INT_MAX) return handleErrorsCrypto(step, EIO);
  const int wanted = static_cast<int>(length);
  int written = 0;
  const int result = encrypting_ ? ossl::EVP_EncryptUpdate(context_, out, &written, in, wanted)
                                 : ossl::EVP_DecryptUpdate(context_, out, &written, in, wanted);
  // A short write counts as a failure even when OpenSSL reports success, which upholds the promise
  // of exactly `length` bytes.
  return Check(written == wanted ? result : 0, step);
}

int CipherContext::Finish() {
  uint8_t unused[EVP_MAX_BLOCK_LENGTH];  // These modes hold nothing back.
  int written = 0;
  return encrypting_ ? Check(ossl::EVP_EncryptFinal_ex(context_, unused, &written),
                             "Encryption cleanup failed")
                     : Check(ossl::EVP_DecryptFinal_ex(context_, unused, &written),
                             mode_ == Mode::kXts ? "Failed to finalize AES-XTS decryption"
                                                 : "Failed to finalize AES-GCM decryption");
}

int CipherContext::GetTag(uint8_t* tag) {
  return Check(ossl::EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag),
               "Failed to obtain AES GCM tag");
}

int CipherContext::ExpectTag(uint8_t* tag) {
  // This merely stores the tag. The comparison happens in Finish, so bytes that Update has already
  // written are unauthenticated until Finish returns 0.
  return Check(ossl::EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag),
               "Failed to set AES-GCM tag for decryption");
}

}  // namespace vekt::fs
