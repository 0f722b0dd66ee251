// Prints digests and a ciphertext made through OpenSSL's names, linked to libvektclient alone.
// An argument replaces the files that the loader opens.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>

#include "ossl/ossl_dyn.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The array reference fixes the size, so the compiler refuses any buffer that is not 32 bytes
// long.
void Print(const uint8_t (&bytes)[32]) {
  for (uint8_t byte : bytes) printf("%02x", byte);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the first OpenSSL call, since that call loads the libraries.
  if (argc > 1) vekt::fs::OSSL_SSL_LIBRARY[0] = vekt::fs::OSSL_CRYPTO_LIBRARY[0] = argv[1];
  uint8_t out[32];
  // A null result means that nothing could be loaded; exports_test.cc expects this status of 2.
  if (SHA256(Bytes("abc"), 3, out) == nullptr) return 2;
  Print(out);

  HMAC_CTX* hmac = HMAC_CTX_new();
  HMAC_Init_ex(hmac, "Jefe", 4, EVP_sha256(), nullptr);
  HMAC_Update(hmac, Bytes("what do ya want for nothing?"), 28);
  HMAC_Final(hmac, out, nullptr);
  HMAC_CTX_free(hmac);
  Print(out);

  const uint8_t zeros[32] = {};
  int length = 0;
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  // One array serves as the 32-byte key, the IV, of which GCM reads 12 bytes by default, and the
  // 16-byte plaintext.
  EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, zeros, zeros);
  EVP_EncryptUpdate(gcm, out, &length, zeros, 16);
  // GCM writes no bytes here, so the second half of `out` is free for the tag: 16 bytes of
  // ciphertext and 16 of tag fill one line.
  EVP_EncryptFinal_ex(gcm, out + 16, &length);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, out + 16);
  EVP_CIPHER_CTX_free(gcm);
  Print(out);
}
