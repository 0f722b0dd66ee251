#include "hsm/seal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "hsm/hsm_log.h"
#include "ossl/ossl.h"
#include "security/crypto/aes.h"
#include "security/crypto/cipher_context.h"
#include "security/crypto/secure_random.h"
#include "security/crypto/sha256.h"

namespace vekt::fs {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct BioFree {
  void operator()(BIO* bio) const { ossl::BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct X509Free {
  void operator()(X509* cert) const { ossl::X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// The sealed form of no bytes is the IV and the tag alone; the shared sealing gives nothing for
// nothing, so this one case drives the cipher itself.
int SealNothing(const unsigned char* key, const uint8_t* iv, unsigned char* ciphertext,
                uint32_t* ciphertext_len) {
  using enum CipherContext::Direction;
  CipherContext& cipher = CipherContext::OfThisThread(CipherContext::Mode::kGcm);
  if (cipher.Begin(kEncrypt, key, iv) != 0) {
    return handleErrors("Cannot initialize encryption key and IV", EIO);
  }
  if (cipher.Finish() != 0) return handleErrors("Encryption cleanup failed", EIO);
  if (cipher.GetTag(ciphertext + kCipherIvSize) != 0) {
    return handleErrors("Failed to obtain AES GCM tag", EIO);
  }
  memcpy(ciphertext, iv, kCipherIvSize);
  *ciphertext_len = kGcmOverhead;
  return 0;
}

}  // namespace

uint32_t gcm_get_encrypted_buffer_length(uint32_t plaintext_len) {
  return plaintext_len + kGcmOverhead;
}

uint32_t gcm_get_plaintext_buffer_length(uint32_t ciphertext_len) {
  const int32_t difference = static_cast<int32_t>(ciphertext_len - kGcmOverhead);
  return difference < 0 ? 0 : static_cast<uint32_t>(difference);
}

int handleErrors(const char* str, int err) {
  vektHSMLog(true, true, HSM_LOG_ERROR, "handleErrors", __FILE_NAME__, __LINE__, "%s", str);
  ossl::ERR_print_errors_fp(stderr);
  return err;
}

int gcm_encrypt(const unsigned char* plaintext, uint32_t plaintext_len, const unsigned char* key,
                unsigned char* ciphertext, uint32_t* ciphertext_len) {
  const uint64_t needed = uint64_t{plaintext_len} + kGcmOverhead;
  if (ciphertext_len == nullptr || *ciphertext_len < needed) {
    HSM_LOG(ERROR, "Expected minimum %u, got %u", static_cast<unsigned>(needed),
            ciphertext_len == nullptr ? 0U : *ciphertext_len);
    return handleErrors("Ciphertext buffer too small", EINVAL);
  }
  if (key == nullptr) return handleErrors("No key", EINVAL);
  uint8_t iv[kCipherIvSize];
  if (generateRandom(iv, sizeof iv) != 0) return handleErrors("Unable to generate IV", EIO);
  if (plaintext_len == 0) return SealNothing(key, iv, ciphertext, ciphertext_len);
  uint32_t length = *ciphertext_len;
  if (gcmEncrypt(plaintext, plaintext_len, key, kCipherKeySize, iv, ciphertext, &length) != 0) {
    return handleErrors("Encryption failed", EIO);
  }
  *ciphertext_len = length;
  return 0;
}

int gcm_decrypt(const unsigned char* ciphertext, uint32_t ciphertext_len, const unsigned char* key,
                unsigned char* plaintext, uint32_t* plaintext_len) {
  if (plaintext_len == nullptr) return handleErrors("No plaintext length", EINVAL);
  if (ciphertext_len == 0) {
    *plaintext_len = 0;
    return handleErrors("No ciphertext to decrypt", EINVAL);
  }
  if (ciphertext_len < kGcmOverhead || *plaintext_len < ciphertext_len - kGcmOverhead) {
    char message[1024];
    snprintf(message, sizeof message,
             "Plaintext buffer (length=%u) too small. Minimum length is %u bytes", *plaintext_len,
             ciphertext_len - kGcmOverhead);
    return handleErrors(message, EINVAL);
  }
  if (key == nullptr) return handleErrors("No key", EINVAL);
  uint32_t length = *plaintext_len;
  if (gcmDecrypt(ciphertext, ciphertext_len, key, kCipherKeySize, plaintext, &length) != 0) {
    return handleErrors("Failed to finalize AES-GCM decryption", EIO);
  }
  *plaintext_len = length;
  return 0;
}

int getAESKeyFromPassword(const char* passwd, int passwdLength, const char* salt,
                          unsigned char* key, int keyLen) {
  if (keyLen < kCipherKeySize || passwdLength < 0) return EINVAL;
  if (pbkdf2HmacSha512(passwd, static_cast<size_t>(passwdLength),
                       reinterpret_cast<const uint8_t*>(salt), strlen(salt), kPbkdf2Rounds, key,
                       kCipherKeySize) != 0) {
    return handleErrors("Key derivation failed", EIO);
  }
  return 0;
}

int computeSHA256Checksum(const uint8_t* inData, int32_t inDataLen, uint8_t* outDigest,
                          uint32_t* outDigestLen) {
  if (inDataLen < 0 || sha256(inData, static_cast<uint32_t>(inDataLen), outDigest) != 0) return -1;
  *outDigestLen = kSha256Size;
  return 0;
}

bool is_certificate_valid(const char* certificate_path) {
  FILE* stream = nullptr;
  if (certificate_path == nullptr || OpenRegularStream(certificate_path, &stream) != 0)
    return false;
  const File file(stream);
  const Certificate cert(ossl::PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  return cert != nullptr;
}

bool is_privatekey_valid(const char* private_key_path) {
  FILE* stream = nullptr;
  if (private_key_path == nullptr || OpenRegularStream(private_key_path, &stream) != 0)
    return false;
  const File file(stream);
  EVP_PKEY* key = ossl::EVP_PKEY_new();
  if (key == nullptr) return false;
  const bool read = ossl::PEM_read_PrivateKey(file.get(), &key, nullptr, nullptr) != nullptr;
  ossl::EVP_PKEY_free(key);
  return read;
}

void convert_ASN1TIME_to_string(const ASN1_TIME* asnTime, char* buffer, size_t len) {
  if (buffer == nullptr || len == 0) return;
  buffer[0] = '\0';
  const Bio bio(ossl::BIO_new(ossl::BIO_s_mem()));
  if (bio == nullptr || asnTime == nullptr || ossl::ASN1_TIME_print(bio.get(), asnTime) <= 0) {
    return;
  }
  const int size = len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
  if (ossl::BIO_gets(bio.get(), buffer, size) <= 0) buffer[0] = '\0';
}

int print_certificate(int indent, const char* cert) {
  const Bio bio(ossl::BIO_new(ossl::BIO_s_mem()));
  if (bio == nullptr) return -1;
  const int expected = static_cast<int>(strlen(cert));
  const int written = ossl::BIO_write(bio.get(), cert, expected);
  if (written != expected) {
    printf("Expected to write %d, actual %u\n", expected, static_cast<unsigned>(written));
    return -1;
  }
  const Certificate x509(ossl::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (x509 == nullptr) {
    fprintf(stderr, "Unable to obtain certificate\n");
    return -1;
  }
  char name[1024];
  printf("%*sSubject: %s\n", indent, "",
         ossl::X509_NAME_oneline(ossl::X509_get_subject_name(x509.get()), name, sizeof name));
  printf("%*sIssuer: %s\n", indent, "",
         ossl::X509_NAME_oneline(ossl::X509_get_issuer_name(x509.get()), name, sizeof name));
  printf("%*sVersion: %d\n", indent, "", static_cast<int>(ossl::X509_get_version(x509.get()) + 1));
  const int nid = ossl::X509_get_signature_nid(x509.get());
  if (nid == 0) {
    fprintf(stderr, "unable to find specified signature algorithm name.\n");
  } else {
    const char* algorithm = ossl::OBJ_nid2ln(nid);
    if (algorithm == nullptr) algorithm = "";
    if (strlen(algorithm) > 64) {
      fprintf(stderr, "public key algorithm name longer than allocated buffer.\n");
    }
    printf("%*sSignature Algorithm: %s\n", indent, "", algorithm);
  }
  char notBefore[129] = {};
  char notAfter[129] = {};
  convert_ASN1TIME_to_string(ossl::X509_getm_notBefore(x509.get()), notBefore, 128);
  convert_ASN1TIME_to_string(ossl::X509_getm_notAfter(x509.get()), notAfter, 128);
  printf("%*sValidity:\n", indent, "");
  printf("%*sNot before: %s\n", indent + 4, "", notBefore);
  printf("%*sNot after: %s\n", indent + 4, "", notAfter);
  printf("\n");
  return 0;
}

}  // namespace vekt::fs
