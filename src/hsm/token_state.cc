/*
 * Answers questions about the token in the first slot, the backend named in the settings, key
 * files under the home directory and KMIP version texts. The token questions list the slots
 * through GetSlotList and then look at slots[0] alone. The backend functions share the one
 * Configuration instance, and a switch stores and reloads it before the module is initialised
 * again. Functions that read files return errno-style codes and fill the caller's key or name
 * buffer only after their checks have passed.
 */
#include "hsm/token_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "hsm/encoding.h"
#include "hsm/hsm_log.h"
#include "hsm/seal.h"
#include "hsm/secret_bytes.h"
#include "hsm/settings_file.h"
#include "hsm/store_secrets.h"
#include "proto/security.pb.h"
#include "security/crypto/base64.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kKeySize = 32;
// Caps each file read here, the cluster list included, at 1 MiB.
constexpr size_t kMaxKeyFile = 1 << 20;

const char* Name(CK_RV rv) { return get_p11_error_string(rv); }

std::string TextOf(int err) { return ErrnoText(err); }

}  // namespace

// Asks twice: a null list yields only the count, then a buffer of that size takes the slots.
// `*countFailed` is raised before the first call and dropped after it, so it stays true only when
// counting failed.
CK_RV GetSlotList(CK_FUNCTION_LIST_PTR p11, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>* slots,
                  bool* countFailed) {
  // The list can grow between the count and the listing; a few tries settle it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    CK_ULONG count = 0;
    *countFailed = true;
    CK_RV rv = p11->C_GetSlotList(tokenPresent, nullptr, &count);
    if (rv != CKR_OK) return rv;
    *countFailed = false;
    slots->assign(count, 0);
    // No slots is a success with an empty list, so callers must test for that before they use
    // slots[0].
    if (count == 0) return CKR_OK;
    rv = p11->C_GetSlotList(tokenPresent, slots->data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return rv;
    // The listing may return fewer slots than were counted: with 3 counted and 2 listed, this
    // drops the zero left at the end.
    slots->resize(count);
    return CKR_OK;
  }
  return CKR_BUFFER_TOO_SMALL;
}

// Reads the settings in memory without a reload. When the alternate flag is on but
// objectstore.altbackend is unset, the answer is "kmip", not the value of objectstore.backend.
std::string getConfiguredBackend(bool* useAltBackend) {
  Configuration* settings = Configuration::i();
  std::string backend = settings->getString("objectstore.backend", "kmip");
  const bool alternate = settings->getBool("objectstore.usealtbackend", false);
  if (alternate) backend = settings->getString("objectstore.altbackend", "kmip");
  if (useAltBackend != nullptr) *useAltBackend = alternate;
  return backend;
}

// Does not look at the alternate flag, so the answer can differ from getConfiguredBackend while
// the alternate backend is in force.
std::string getBackendStoreType() {
  if (!Configuration::i()->reload(SimpleConfigLoader::i())) return "";
  return Configuration::i()->getString("objectstore.backend", "kmip");
}

// `*hsm_config_changed` is set to true here but never cleared, and its incoming value is read, so
// the caller must initialise it. Going from a primary "kmip" to "file" turns the flag on, writes
// objectstore.altbackend, stores, reloads and then initialises the module.
CK_RV changeConfiguredBackendIfNeeded(CK_FUNCTION_LIST_PTR p11, const std::string& newBackend,
                                      bool* hsm_config_changed, bool finalizeModule) {
  bool alternate = false;
  const std::string current = getConfiguredBackend(&alternate);
  if (current == newBackend) return CKR_OK;
  HSM_LOG(INFO, "Current backend store type is %s. Setting alternate backend to %s",
          current.c_str(), newBackend.c_str());
  Configuration* settings = Configuration::i();
  if (!alternate) {
    settings->setBool("objectstore.usealtbackend", true);
    *hsm_config_changed = true;
  }
  // An empty name leaves objectstore.altbackend alone. If the alternate flag was on already, this
  // call has changed nothing, and it stops early unless the caller came in with
  // `*hsm_config_changed` true.
  if (!newBackend.empty()) {
    settings->setString("objectstore.altbackend", newBackend);
    *hsm_config_changed = true;
  } else if (!*hsm_config_changed) {
    return CKR_OK;
  }
  (void)settings->store(SimpleConfigLoader::i());
  if (!settings->reload(SimpleConfigLoader::i())) {
    HSM_LOG(ERROR, "Could not load the vekthsm configuration file");
    return CKR_GENERAL_ERROR;
  }
  if (finalizeModule) (void)p11->C_Finalize(nullptr);
  CK_RV rv = p11->C_Initialize(nullptr);
  // Expected when `finalizeModule` is false and the module is already running.
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) rv = CKR_OK;
  if (rv != CKR_OK) {
    HSM_LOG(ERROR, "Error initializing PKCS#11 library: %lu", rv);
  }
  return rv;
}

// False stands for an uninitialised token and for every failure on the way; only the log tells
// them apart.
bool isTokenInitialized(CK_FUNCTION_LIST_PTR p11) {
  std::vector<CK_SLOT_ID> slots;
  bool countFailed = false;
  // CK_FALSE lists slots without a token too, so an empty first slot is reported by the flag test
  // below instead of being skipped in favour of a later one.
  CK_RV rv = GetSlotList(p11, CK_FALSE, &slots, &countFailed);
  if (rv != CKR_OK) {
    HSM_LOG(ERROR,
            countFailed ? "Could not get the number of slots, rv=0x%08X. Error: %s"
                        : "Could not get the slot list, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return false;
  }
  if (slots.empty()) {
    HSM_LOG(ERROR, "No slots available");
    return false;
  }
  CK_SLOT_INFO slotInfo;
  if ((rv = p11->C_GetSlotInfo(slots[0], &slotInfo)) != CKR_OK) {
    HSM_LOG(ERROR, "Unable to obtain slot info, rv=0x%08X. Error: %s", static_cast<unsigned>(rv),
            Name(rv));
    return false;
  }
  if ((slotInfo.flags & CKF_TOKEN_PRESENT) == 0) {
    HSM_LOG(ERROR, "No token present, rv=0x%08X. Error: %s", 0U, Name(CKR_OK));
    return false;
  }
  CK_TOKEN_INFO tokenInfo;
  if ((rv = p11->C_GetTokenInfo(slots[0], &tokenInfo)) != CKR_OK) {
    HSM_LOG(ERROR, "Unable to obtain token information, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return false;
  }
  return (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0;
}

CK_RV getTokenSerialForSlot0(CK_FUNCTION_LIST_PTR p11, char* tokenSerial,
                             const uint32_t* tokenSerialLen) {
  // The serial takes 16 bytes and the zero one more, so a capacity of 16 is refused and 17 is the
  // least that passes. The capacity is not updated on return.
  if (tokenSerialLen == nullptr || *tokenSerialLen <= 16 || tokenSerial == nullptr) {
    HSM_LOG(INFO,
            "Token serial buffer must be at least 17 characters, incl terminating 0. Error: "
            "CKR_BUFFER_TOO_SMALL");
    return CKR_BUFFER_TOO_SMALL;
  }
  std::vector<CK_SLOT_ID> slots;
  bool countFailed = false;
  CK_RV rv = GetSlotList(p11, CK_FALSE, &slots, &countFailed);
  if (rv != CKR_OK) {
    if (countFailed) {
      HSM_LOG(INFO, "Could not get the number of slots, rv=0x%08X. Error: %s",
              static_cast<unsigned>(rv), Name(rv));
    } else {
      HSM_LOG(ERROR, "Could not get the slot list, rv=0x%08X. Error: %s", static_cast<unsigned>(rv),
              Name(rv));
    }
    return rv;
  }
  if (slots.empty()) {
    HSM_LOG(ERROR, "No slots available. Error: CKR_GENERAL_ERROR");
    return CKR_GENERAL_ERROR;
  }
  CK_SLOT_INFO slotInfo;
  if ((rv = p11->C_GetSlotInfo(slots[0], &slotInfo)) != CKR_OK) {
    HSM_LOG(ERROR, "Could not get info about slot %lu, rv=0x%08X. Error: %s", slots[0],
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  if ((slotInfo.flags & CKF_TOKEN_PRESENT) == 0) {
    HSM_LOG(ERROR, "No token found in slot %lu. Error: CKR_TOKEN_NOT_PRESENT", slots[0]);
    return CKR_TOKEN_NOT_PRESENT;
  }
  CK_TOKEN_INFO tokenInfo;
  if ((rv = p11->C_GetTokenInfo(slots[0], &tokenInfo)) != CKR_OK) {
    HSM_LOG(INFO, "No token found in slot %lu, rv=0x%08X. Error: %s", slots[0],
            static_cast<unsigned>(rv), Name(rv));
    // The module's own code goes to the log only; callers see this one for any failure of
    // C_GetTokenInfo.
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  if ((tokenInfo.flags & CKF_TOKEN_INITIALIZED) == 0) {
    HSM_LOG(INFO, "Token is not initialized. Error: CKR_CRYPTOKI_NOT_INITIALIZED");
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // PKCS#11 pads this field with blanks and does not terminate it, so the zero is added at index
  // 16 and the padding stays.
  memcpy(tokenSerial, tokenInfo.serialNumber, sizeof tokenInfo.serialNumber);
  tokenSerial[sizeof tokenInfo.serialNumber] = '\0';
  return CKR_OK;
}

// `*cluster_name_len` is the capacity on entry and the name's length on success. Any failure to
// read the file comes back as ENOENT, with the real cause in the log.
int get_current_cluster_name(char* cluster_name, size_t* cluster_name_len) {
  const std::string path = VektHomePath("/conf/vekt-clusters.conf");
  std::string contents;
  const int err = ReadSmallFile(path, &contents, kMaxKeyFile);
  if (err != 0) {
    HSM_LOG(ERROR, "Cannot open %s for reading. Error: %s", path.c_str(), TextOf(err).c_str());
    return ENOENT;
  }
  if (contents.empty()) {
    HSM_LOG(ERROR, "Cannot read cluster name from %s. Error: %s", path.c_str(), TextOf(0).c_str());
    return EIO;
  }
  const std::string_view line = std::string_view(contents).substr(0, contents.find('\n'));
  // The blank is required: "alpha secure=true" gives "alpha" and length 5, while a line holding
  // just "alpha" is an invalid format.
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    HSM_LOG(ERROR, "Invalid format for %s", path.c_str());
    return EIO;
  }
  if (blank > *cluster_name_len) {
    HSM_LOG(ERROR, "Cluster name too long in %s, max %lu", path.c_str(),
            static_cast<unsigned long>(*cluster_name_len));
    return E2BIG;
  }
  // Clears the whole buffer first, so a name shorter than the capacity is followed by zeros.
  memset(cluster_name, 0, *cluster_name_len);
  memcpy(cluster_name, line.data(), blank);
  *cluster_name_len = blank;
  return 0;
}

bool hasExistingDAREKey(char* out_dare_buffer, uint32_t* pDAREKeyPathLen) {
  std::string home = VektHome();
  if (home.size() > 4096) home.resize(4096);
  const std::string path = home + "/conf/dare.master.key";
  if (access(path.c_str(), R_OK) != 0) return false;
  if (out_dare_buffer != nullptr && pDAREKeyPathLen != nullptr && *pDAREKeyPathLen > 0) {
    const size_t copied = std::min<size_t>(path.size(), *pDAREKeyPathLen - 1);
    memcpy(out_dare_buffer, path.data(), copied);
    out_dare_buffer[copied] = '\0';
    // A path that fits sets the length below the capacity, while a cut one leaves it at the
    // capacity. With a capacity of 10, a longer path yields 9 characters, a zero and an unchanged
    // 10.
    if (path.size() < *pDAREKeyPathLen) *pDAREKeyPathLen = static_cast<uint32_t>(path.size());
  }
  return true;
}

// The length is output only: its incoming value is not read, so the buffer must have room for 32
// bytes.
int getExistingDAREKey(uint8_t* binaryDareKeyBuffer, uint32_t* pBinaryDareKeyBufferLen) {
  if (pBinaryDareKeyBufferLen == nullptr) {
    HSM_LOG(ERROR, "Buffer length pointer cannot be NULL");
    return EINVAL;
  }
  const std::string path = VektHomePath("/conf/dare.master.key");
  if (!hasExistingDAREKey(nullptr, nullptr)) {
    HSM_LOG(INFO, "Dare key not found in %s", path.c_str());
    return ENOENT;
  }
  HSM_LOG(INFO, "Dare key found in %s", path.c_str());
  std::string contents;
  if (int err = ReadSmallFile(path, &contents, kMaxKeyFile)) {
    HSM_LOG(ERROR, "Error obtaining DARE key from file, errno=%d. Error: %s", err,
            TextOf(err).c_str());
    return err;
  }
  // The text ends at the first zero byte, if there is one, and trimming removes the line end that
  // an editor may leave.
  const std::string text = trim_whitespace(contents.substr(0, contents.find('\0')));
  WipeString(contents);
  // Two digits make one byte, so 64 digits get 33 bytes of room. Decoding here first lets an
  // oversized key be refused before the caller's buffer is touched.
  SecretBytes key(text.size() / 2 + 1);
  uint32_t length = key.size();
  if (hexadecimalToBinary(text.c_str(), key.data(), &length) != 0) {
    HSM_LOG(ERROR, "DARE key in %s is not hexadecimal", path.c_str());
    return EINVAL;
  }
  if (length > kKeySize) {
    HSM_LOG(ERROR, "DARE key in %s has %u bytes, more than %u", path.c_str(), length, kKeySize);
    return EFBIG;
  }
  // Shorter keys pass: 32 digits give 16 bytes, so callers must go by the returned length.
  if (length > 0) memcpy(binaryDareKeyBuffer, key.data(), length);
  *pBinaryDareKeyBufferLen = length;
  return 0;
}

// Undoes the layers in turn: base64, then gcm_decrypt under the key from GetKeyFileKey, then the
// serialised Key message. The buffer needs room for 32 bytes and is written only after the last
// check.
int getExistingZIVUKey(uint8_t* binaryZIVUKeyBuffer, uint32_t* pBinaryZIVUKeyBufferLen) {
  if (pBinaryZIVUKeyBufferLen == nullptr) return EINVAL;
  const std::string path = VektHomePath("/conf/zivu.key");
  if (access(path.c_str(), R_OK) != 0) {
    // Saved at once, since the calls made for logging may change errno.
    const int err = errno;
    HSM_LOG(ERROR, "ZIVU key not found in %s or not accessible. Error: %s", path.c_str(),
            TextOf(err).c_str());
    return -1;
  }
  HSM_LOG(INFO, "ZIVU key found in %s", path.c_str());
  std::string contents;
  if (int err = ReadSmallFile(path, &contents, kMaxKeyFile)) {
    HSM_LOG(ERROR, "Unable to read ZIVU key in %s. Error: %s", path.c_str(), TextOf(err).c_str());
    return err;
  }
  std::string sealed;
  const int decoded =
      base64_decode(trim_whitespace(contents.substr(0, contents.find('\0'))), &sealed);
  if (decoded != 0) {
    HSM_LOG(ERROR, "ZIVU key in %s is not base64", path.c_str());
    return EINVAL;
  }
  SecretBytes keyFileKey;
  if (int err = GetKeyFileKey(&keyFileKey)) return err;
  // GCM plaintext is no longer than its sealed form, so the sealed size is room enough.
  SecretBytes plain(sealed.size());
  uint32_t plainLength = plain.size();
  const int status = gcm_decrypt(reinterpret_cast<const unsigned char*>(sealed.data()),
                                 static_cast<uint32_t>(sealed.size()), keyFileKey.data(),
                                 plain.data(), &plainLength);
  if (status != 0) {
    HSM_LOG(ERROR, "Failed to decrypt ZIVU key, status=%d. Error: %s", status,
            TextOf(status).c_str());
    return status;
  }
  Key message;
  if (!message.ParseFromArray(plain.data(), static_cast<int>(plainLength))) {
    HSM_LOG(ERROR, "Failed to deserialize ZIVU key");
    return EIO;
  }
  if (!message.has_key()) {
    HSM_LOG(ERROR, "ZIVU key material not found");
    return EIO;
  }
  if (message.key().size() != kKeySize) {
    HSM_LOG(ERROR, "Invalid ZIVU key size. Expected %lu, got %lu",
            static_cast<unsigned long>(kKeySize), static_cast<unsigned long>(message.key().size()));
    return EINVAL;
  }
  memcpy(binaryZIVUKeyBuffer, message.key().data(), kKeySize);
  *pBinaryZIVUKeyBufferLen = kKeySize;
  // The message holds its own copy of the key in an ordinary string, which would be freed without
  // being cleared. explicit_bzero is not optimised away as a plain memset could be.
  explicit_bzero(message.mutable_key()->data(), kKeySize);
  return 0;
}

// Also serves getKMIPVersionEnum as its table, so a new version needs a case here and an entry in
// that function's list.
std::string getKMIPVersionString(kmip_version v) {
  switch (v) {
    case KMIP_1_0:
      return "1.0";
    case KMIP_1_1:
      return "1.1";
    case KMIP_1_2:
      return "1.2";
    case KMIP_1_3:
      return "1.3";
    case KMIP_1_4:
      return "1.4";
    default:
      return "";
  }
}

// Matches the whole text exactly: "1.2" is found, while "1.20" and "v1.2" give EINVAL and leave
// `*version` alone.
int getKMIPVersionEnum(const char* v, kmip_version* version) {
  if (v == nullptr || version == nullptr) return EINVAL;
  for (const kmip_version candidate : {KMIP_1_0, KMIP_1_1, KMIP_1_2, KMIP_1_3, KMIP_1_4}) {
    if (getKMIPVersionString(candidate) == v) {
      *version = candidate;
      return 0;
    }
  }
  return EINVAL;
}

// Null counts as valid, but an empty string does not, as it equals none of the five texts.
bool isValidKMIPVersionString(const char* kmipVersion) {
  kmip_version version;
  return kmipVersion == nullptr || getKMIPVersionEnum(kmipVersion, &version) == 0;
}

}  // namespace vekt::fs
