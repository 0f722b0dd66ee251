/*
 * Hands out two fixed-size secrets, each from its environment variable when that is set and from a
 * built-in default otherwise. A setting of the wrong size gives EINVAL rather than the default,
 * and the caller's object is assigned only on success.
 */
#include "hsm/store_secrets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hsm/encoding.h"
#include "hsm/hsm_log.h"

namespace vekt::fs {
namespace {

constexpr char kDefaultStorePassPhrase[] = "vekt.hsm.store.1";
constexpr char kDefaultKeyFileKey[] = "vekt.hsm.zivu-key-file.key.v1...";
// sizeof counts the literal's terminating zero, so one comes off: 17 - 1 = 16.
static_assert(sizeof kDefaultStorePassPhrase - 1 == kStorePassPhraseSize);
static_assert(sizeof kDefaultKeyFileKey - 1 == kKeyFileKeySize);

}  // namespace

int GetStorePassPhrase(SecretBytes* passPhrase) {
  const char* setting = secure_getenv("VEKT_HSM_STORE_PASSPHRASE");
  if (setting == nullptr) setting = kDefaultStorePassPhrase;
  if (strlen(setting) != kStorePassPhraseSize) {
    HSM_LOG(ERROR, "VEKT_HSM_STORE_PASSPHRASE must hold %d characters", kStorePassPhraseSize);
    return EINVAL;
  }
  *passPhrase = SecretBytes(std::string_view(setting, kStorePassPhraseSize));
  return 0;
}

int GetKeyFileKey(SecretBytes* key) {
  const char* setting = secure_getenv("VEKT_HSM_KEY_FILE_KEY");
  if (setting == nullptr) {
    *key = SecretBytes(std::string_view(kDefaultKeyFileKey, kKeyFileKeySize));
    return 0;
  }
  SecretBytes bytes(kKeyFileKeySize);
  // Goes in as the capacity, 32; a setting of 62 digits that decodes to 31 bytes fails the second
  // test below.
  uint32_t length = bytes.size();
  if (hexadecimalToBinary(setting, bytes.data(), &length) != 0 || length != kKeyFileKeySize) {
    HSM_LOG(ERROR, "VEKT_HSM_KEY_FILE_KEY must hold %d hexadecimal digits", 2 * kKeyFileKeySize);
    return EINVAL;
  }
  *key = std::move(bytes);
  return 0;
}

}  // namespace vekt::fs
