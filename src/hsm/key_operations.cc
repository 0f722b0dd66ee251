/*
 * Finds, generates, imports and reads AES keys on a PKCS#11 token, mostly in a session that the
 * caller has opened. A key is looked up by its label, "cluster-key", which yields its UUID from
 * CKA_ID, and the UUID in turn leads to the key bytes in CKA_VALUE. The combined functions chain
 * these steps: look up by name, generate or import only after a search that ran and found nothing,
 * then read the material by UUID. UUID length parameters return the length without the terminator,
 * and in the functions that look up by name they bring in the buffer's capacity.
 */
#include "hsm/key_operations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hsm/hsm_log.h"
#include "hsm/secret_bytes.h"
#include "hsm/token_session.h"
#include "hsm/token_state.h"

namespace vekt::fs {
namespace {

// A label must stay below this size, so the longest one accepted for a new key has 4095 bytes.
constexpr size_t kLabelBuffer = 4096;
// Holds the name for a lookup with its dash and terminator, so cluster and key name together may
// have at most 254 bytes.
constexpr size_t kNameBuffer = 256;
// In bytes, which makes the keys AES-256.
constexpr CK_ULONG kAesKeySize = 32;

// Attribute templates hold pointers, not values, so the two flags need static storage: a local in
// Flag() would be gone before the module reads it.
CK_BBOOL bTFlag = CK_TRUE;
CK_BBOOL bFFlag = CK_FALSE;

const char* Name(CK_RV rv) { return get_p11_error_string(rv); }

// Borrows `value`, which must stay alive until the module call returns. The cast is needed because
// CK_ATTRIBUTE has one non-const pointer for both directions: search and generation templates are
// input, while AttributeValue passes a buffer to be filled.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return {type, const_cast<void*>(value), length};
}

CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool value) {
  return Attribute(type, value ? &bTFlag : &bFFlag, sizeof(CK_BBOOL));
}

// With a null value pointer C_GetAttributeValue reports the size and copies nothing. `*length` is
// written even when the call fails, so callers use it only after CKR_OK.
CK_RV AttributeLength(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, CK_ULONG* length) {
  CK_ATTRIBUTE attribute = Attribute(type, nullptr, 0);
  const CK_RV rv = p11->C_GetAttributeValue(session, object, &attribute, 1);
  *length = attribute.ulValueLen;
  return rv;
}

// The value, of a length read before, followed by a zero byte.
CK_RV AttributeValue(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE_TYPE type, CK_ULONG length, SecretBytes* value) {
  *value = SecretBytes(length + 1);
  // Offers `length` and not `length + 1`, so the module cannot write over the final zero.
  CK_ATTRIBUTE attribute = Attribute(type, value->data(), length);
  const CK_RV rv = p11->C_GetAttributeValue(session, object, &attribute, 1);
  // The size was read by an earlier call. A different one now means that the attribute changed in
  // between, and the buffer no longer matches what the caller checked.
  if (rv == CKR_OK && attribute.ulValueLen != length) return CKR_GENERAL_ERROR;
  return rv;
}

// Needs a buffer of at least `length + 1` bytes, which callers check first. A UUID of 36
// characters fills 37 bytes and is reported as 36.
void PutUuid(const SecretBytes& uuid, CK_ULONG length, char* outUUID, uint32_t* pOutUUIDLength) {
  memcpy(outUUID, uuid.data(), length);
  outUUID[length] = '\0';
  *pOutUUIDLength = static_cast<uint32_t>(length);
}

// The UUID of the key labelled `keyName`. `*notFound` tells a search that ran and found nothing
// from a failure.
CK_RV UuidByName(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR keyName,
                 CK_ULONG keyNameLength, char* outUUID, uint32_t* pOutUUIDLength, bool* notFound) {
  *notFound = false;
  // `keyName` need not end in a zero, so the log entries use this copy. If the counted length
  // includes a terminator, %s simply stops at it.
  const std::string name(reinterpret_cast<const char*>(keyName), keyNameLength);
  const char* text = name.c_str();
  // The length is part of the match: the same text counted with and without its terminator makes
  // two different labels.
  CK_ATTRIBUTE findTemplate[] = {Attribute(CKA_LABEL, keyName, keyNameLength)};
  ObjectSearch search(p11, hSession);
  CK_RV rv = search.Init(findTemplate, 1);
  if (rv != CKR_OK) {
    HSM_LOG(INFO, "Unable to initialize C_FindObjects for key with name %s, rv=0x%08X. Error: %s",
            text, static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  CK_OBJECT_HANDLE hAESKey = CK_INVALID_HANDLE;
  CK_ULONG foundCount = 0;
  if ((rv = search.FindOne(&hAESKey, &foundCount)) != CKR_OK) {
    HSM_LOG(INFO, "Unable to locate AES key with name %s, rv=0x%08X. Error: %s", text,
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  // Ends the search before any attribute is read, which leaves the session free for another
  // search; PKCS#11 allows one active search per session. A failure here fails the whole lookup.
  if ((rv = search.Finish()) != CKR_OK) {
    HSM_LOG(INFO, "Unable to finalize locate of AES key with name %s, rv=0x%08X. Error: %s", text,
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  // A search without a match is no error to the module. The flag is needed beside the return code
  // because a module call may itself return CKR_ATTRIBUTE_VALUE_INVALID.
  if (foundCount == 0) {
    *notFound = true;
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG length = 0;
  if ((rv = AttributeLength(p11, hSession, hAESKey, CKA_ID, &length)) != CKR_OK) {
    HSM_LOG(ERROR, "Unable to obtain length of UUID for AES key with name %s, rv=0x%08X. Error: %s",
            text, static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  // Equal is too long as well, since the terminator needs a byte: a 36-character UUID needs a
  // capacity of 37. A failed lookup leaves `*pOutUUIDLength` at the capacity, so the caller can
  // search again with the same arguments.
  if (length >= *pOutUUIDLength) {
    HSM_LOG(ERROR,
            "Insufficient buffer space to hold UUID, expected %lu, actual %u, rv=0x%08X. Error: %s",
            length + 1, *pOutUUIDLength, 0U, Name(CKR_OK));
    return CKR_ARGUMENTS_BAD;
  }
  SecretBytes uuid;
  if ((rv = AttributeValue(p11, hSession, hAESKey, CKA_ID, length, &uuid)) != CKR_OK) {
    HSM_LOG(ERROR, "Failed to retrieve CKA_ID for generated AES key, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  PutUuid(uuid, length, outUUID, pOutUUIDLength);
  return CKR_OK;
}

// A key made here carries its label without a terminator; one made elsewhere may carry one, so
// both are looked for.
CK_RV FindNamedKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                   const char* clusterName, char* outUUID, uint32_t* pOutUUIDLength,
                   bool* notFound) {
  *notFound = false;
  // Until a search has run, `*notFound` stays false. A bad or overlong name thus counts as a
  // failure and does not make a caller create a key.
  CK_UTF8CHAR name[kNameBuffer] = {};
  CK_ULONG length = sizeof name;
  CK_RV rv = getAESKeyNameWithCluster(keyName, clusterName, name, &length);
  if (rv != CKR_OK) {
    HSM_LOG(ERROR, "Unable to get AES key name for key %s, cluster %s, rv=0x%08X. Error: %s",
            keyName == nullptr ? "" : keyName, clusterName == nullptr ? "" : clusterName,
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  // printf takes a precision as int, and the name buffer keeps the value within 256. The count
  // includes the terminator, where the output stops anyway.
  const int shown = static_cast<int>(length);
  HSM_LOG(INFO, "Obtained key name %.*s (length: %u)", shown, reinterpret_cast<char*>(name),
          static_cast<unsigned>(length));
  // `length` counts the terminator: for cluster "prod" and key "dare" it is 10, so this searches
  // for the 9 bytes of "prod-dare" and the next line for all 10. The second search runs only after
  // a clean miss, and `*notFound` then tells the outcome of the second.
  rv = UuidByName(p11, hSession, name, length - 1, outUUID, pOutUUIDLength, notFound);
  if (*notFound) rv = UuidByName(p11, hSession, name, length, outUUID, pOutUUIDLength, notFound);
  if (rv != CKR_OK) {
    HSM_LOG(INFO, "Key with name %.*s not found on KMIP server. Error: CKR_ATTRIBUTE_VALUE_INVALID",
            shown, reinterpret_cast<char*>(name));
    return rv;
  }
  HSM_LOG(INFO, "Key with name %.*s found on KMIP server", shown, reinterpret_cast<char*>(name));
  return CKR_OK;
}

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The UUID of a key just made, at most `capacity` bytes with its zero.
CK_RV MadeKeyUuid(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE key,
                  uint32_t capacity, bool logAsError, char* outUUID, uint32_t* pOutUUIDLength) {
  const int level = logAsError ? HSM_LOG_ERROR : HSM_LOG_INFO;
  CK_ULONG length = 0;
  CK_RV rv = AttributeLength(p11, hSession, key, CKA_ID, &length);
  if (rv != CKR_OK) {
    // HSM_LOG pastes the level's name into a constant at compile time, so a level chosen at run
    // time needs the direct call.
    vektHSMLog(true, true, level, __func__, __FILE_NAME__, __LINE__,
               logAsError
                   ? "Failed to retrieve CKA_ID size for generated AES key, rv=0x%08X, Error: %s"
                   : "Failed to retrieve CKA_ID size for generated AES key, rv=0x%08X. Error: %s",
               static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  if (length >= capacity) {
    HSM_LOG(ERROR, "UUID of %lu bytes of the generated AES key does not fit %u", length, capacity);
    return CKR_ARGUMENTS_BAD;
  }
  SecretBytes uuid;
  if ((rv = AttributeValue(p11, hSession, key, CKA_ID, length, &uuid)) != CKR_OK) {
    vektHSMLog(true, true, level, __func__, __FILE_NAME__, __LINE__,
               "Failed to retrieve CKA_ID for generated AES key, rv=0x%08X. Error: %s",
               static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  PutUuid(uuid, length, outUUID, pOutUUIDLength);
  return CKR_OK;
}

// Works in one of two modes, chosen by `inRekeyUUID`. Null makes a new key, for which both names
// are required and `inUUID` is optional; any other value asks for a rekey, for which the names and
// `inUUID` must all be null. Nothing is looked up first, so the caller decides whether a key of
// that name may already exist.
CK_RV GenerateKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                  const char* clusterName, const char* inUUID, const char* inRekeyUUID,
                  uint32_t capacity, char* outUUID, uint32_t* pOutUUIDLength) {
  const bool rekey = inRekeyUUID != nullptr;
  if (rekey) {
    // An empty text does not mean "no rekey": only a null pointer selects the other mode.
    if (inRekeyUUID[0] == '\0') {
      HSM_LOG(INFO, "Cannot rekey AES key: empty UUID. Error: CKR_ARGUMENTS_BAD");
      return CKR_ARGUMENTS_BAD;
    }
    if (keyName != nullptr || clusterName != nullptr || inUUID != nullptr) {
      HSM_LOG(INFO,
              "Cannot rekey AES key: UUID and key/cluster name must not be specified. Error: "
              "CKR_ARGUMENTS_BAD");
      return CKR_ARGUMENTS_BAD;
    }
  } else if (Empty(keyName) || Empty(clusterName)) {
    HSM_LOG(INFO,
            "Cannot generate AES key. Empty key name or cluster name. Error: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  std::string label;
  if (!rekey) {
    // Must stay the same text as getAESKeyNameWithCluster builds, or FindNamedKey would not find
    // the key again. The attribute is given without a terminator, which is the form that lookup
    // tries first.
    label = std::string(clusterName) + "-" + keyName;
    if (label.size() >= kLabelBuffer) return CKR_ARGUMENTS_BAD;
  }
  CK_MECHANISM oneMech = {CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG keySize = kAesKeySize;
  // With the file backend the key is a private object, which PKCS#11 shows only to a logged-in
  // user; with any other backend it is public.
  const bool isPrivate = getConfiguredBackend(nullptr) == "file";
  // CKA_TOKEN makes the key a lasting object on the token; without it the key would vanish with
  // the session.
  std::vector<CK_ATTRIBUTE> attributes = {Flag(CKA_TOKEN, true)};
  if (rekey) {
    // A rekey request carries the UUID of the old key and neither a label nor an id of its own.
    attributes.push_back(Attribute(CKA_REKEY_UUID, inRekeyUUID, strlen(inRekeyUUID)));
  } else {
    if (inUUID != nullptr) attributes.push_back(Attribute(CKA_ID, inUUID, strlen(inUUID)));
    attributes.push_back(Attribute(CKA_LABEL, label.data(), label.size()));
  }
  // Not sensitive and extractable, because getKeyMaterialByUUID reads CKA_VALUE back in the clear;
  // otherwise PKCS#11 makes the module refuse that read.
  attributes.insert(attributes.end(),
                    {Attribute(CKA_VALUE_LEN, &keySize, sizeof keySize), Flag(CKA_ENCRYPT, true),
                     Flag(CKA_DECRYPT, true), Flag(CKA_SENSITIVE, false),
                     Flag(CKA_EXTRACTABLE, true), Flag(CKA_PRIVATE, isPrivate)});
  CK_OBJECT_HANDLE hAESKey = CK_INVALID_HANDLE;
  CK_RV rv = p11->C_GenerateKey(hSession, &oneMech, attributes.data(), attributes.size(), &hAESKey);
  if (rv != CKR_OK) {
    HSM_LOG(INFO, "Failed to generate secret key on token, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  if ((rv = MadeKeyUuid(p11, hSession, hAESKey, capacity, false, outUUID, pOutUUIDLength)) !=
      CKR_OK) {
    HSM_LOG(INFO, "Cannot generate AES key, rv=0x%08X. Error: %s", static_cast<unsigned>(rv),
            Name(rv));
  }
  return rv;
}

CK_RV ImportKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                const char* clusterName, const uint8_t* inKeyBuffer, const char* inUUID,
                uint32_t capacity, char* outUUID, uint32_t* pOutUUIDLength,
                unsigned char* keyMaterialBuffer, uint32_t* pKeyMaterialBufferLength) {
  if (Empty(keyName) || Empty(clusterName) || inKeyBuffer == nullptr) {
    HSM_LOG(INFO,
            "Cannot import key: key name or cluster name not specified. Error: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  const std::string label = std::string(clusterName) + "-" + keyName;
  if (label.size() >= kLabelBuffer) return CKR_ARGUMENTS_BAD;
  // Reads exactly 32 bytes from `inKeyBuffer`, which has no length parameter, so the caller must
  // guarantee them.
  SecretBytes p11KeyMaterial(std::span<const uint8_t>(inKeyBuffer, kAesKeySize));
  CK_MECHANISM oneMech = {CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG keySize = kAesKeySize;
  std::vector<CK_ATTRIBUTE> attributes = {Flag(CKA_TOKEN, true)};
  if (inUUID != nullptr) attributes.push_back(Attribute(CKA_ID, inUUID, strlen(inUUID)));
  // The import goes through C_GenerateKey with the given bytes as CKA_VALUE in the template, so it
  // depends on a module that accepts a supplied value there.
  attributes.insert(
      attributes.end(),
      {Attribute(CKA_LABEL, label.data(), label.size()),
       Attribute(CKA_VALUE_LEN, &keySize, sizeof keySize), Flag(CKA_ENCRYPT, true),
       Flag(CKA_DECRYPT, true), Flag(CKA_SENSITIVE, false), Flag(CKA_EXTRACTABLE, true),
       Flag(CKA_PRIVATE, false), Attribute(CKA_VALUE, p11KeyMaterial.data(), kAesKeySize)});
  CK_OBJECT_HANDLE hAESKey = CK_INVALID_HANDLE;
  CK_RV rv = p11->C_GenerateKey(hSession, &oneMech, attributes.data(), attributes.size(), &hAESKey);
  if (rv != CKR_OK) {
    HSM_LOG(ERROR, "Failed to generate secret key on token, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  if ((rv = MadeKeyUuid(p11, hSession, hAESKey, capacity, true, outUUID, pOutUUIDLength)) !=
      CKR_OK) {
    return rv;
  }
  const std::string uuid(outUUID, *pOutUUIDLength);
  // The material comes back from the token and is not copied from `inKeyBuffer`, so the caller
  // receives what was really stored under the new UUID.
  return getKeyMaterialByUUID(p11, hSession, uuid.c_str(), keyMaterialBuffer,
                              pKeyMaterialBufferLength);
}

// Generate or get, with the capacity of `outUUID` known.
CK_RV GenerateOrGet(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                    const char* clusterName, const char* inUUID, const char* inRekeyUUID,
                    char* outUUID, uint32_t* pOutUUIDLength) {
  // Taken before the lookup, because the same variable receives the length of the UUID.
  const uint32_t capacity = *pOutUUIDLength;
  bool notFound = false;
  const CK_RV rv =
      FindNamedKey(p11, hSession, keyName, clusterName, outUUID, pOutUUIDLength, &notFound);
  // Only a search that ran and found nothing goes on to make a key. If a failed search did so too,
  // a passing fault of the token could put a second key under the same name.
  if (rv == CKR_OK || !notFound) return rv;
  return GenerateKey(p11, hSession, keyName, clusterName, inUUID, inRekeyUUID, capacity, outUUID,
                     pOutUUIDLength);
}

}  // namespace

// The login itself is the test. The result is an errno value and not a CK_RV: a null PIN, a
// session that does not open and a refused login all give EINVAL, and for the last two the log
// tells which it was.
int validateSOPIN(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slotID, const char* soPIN) {
  if (soPIN == nullptr) return EINVAL;
  TokenSession session(p11);
  CK_RV rv = session.Open(slotID);
  if (rv != CKR_OK) {
    HSM_LOG(INFO, "Cannot open session to validate SO PIN, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return EINVAL;
  }
  if ((rv = session.Login(CKU_SO, soPIN)) != CKR_OK) {
    HSM_LOG(INFO, "Cannot login to session using SO PIN, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return EINVAL;
  }
  return 0;
}

bool isServerActive(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                    const std::string& ipAddress) {
  // The address and the check flag travel to the module as search attributes. The answer lies in
  // whether the search can be started; no object is fetched, so `true` says nothing about keys.
  CK_ATTRIBUTE findTemplate[] = {
      Attribute(CKA_SERVER_IP_ADDRESS, ipAddress.data(), ipAddress.size()),
      Flag(CKA_SERVER_ACTIVE_CHECK, true)};
  ObjectSearch search(p11, hSession);
  const CK_RV rv = search.Init(findTemplate, 2);
  if (rv != CKR_OK) {
    HSM_LOG(INFO, "Cannot initialize C_FindObjects, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return false;
  }
  return true;
}

// `keyMaterialBuffer` must have room for kMaxKeyMaterial bytes: `*pKeyMaterialBufferLength` is not
// read as a capacity, only set to the key's length on success.
CK_RV getKeyMaterialByUUID(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* UUID,
                           unsigned char* keyMaterialBuffer, uint32_t* pKeyMaterialBufferLength) {
  // strnlen stops at the limit, so a text without a terminator is refused without being read
  // further. The longest UUID accepted has kMaxUuidText - 1 characters.
  if (UUID == nullptr || strnlen(UUID, kMaxUuidText) >= kMaxUuidText) {
    HSM_LOG(INFO, "UUID must be shorter than %u characters. Error: CKR_ARGUMENTS_BAD",
            kMaxUuidText);
    return CKR_ARGUMENTS_BAD;
  }
  CK_ATTRIBUTE findTemplate[] = {Attribute(CKA_ID, UUID, strlen(UUID))};
  ObjectSearch search(p11, hSession);
  CK_RV rv = search.Init(findTemplate, 1);
  if (rv != CKR_OK) {
    HSM_LOG(INFO, "Cannot initialize C_FindObjects, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
  CK_ULONG foundCount = 0;
  if ((rv = search.FindOne(&hObject, &foundCount)) != CKR_OK) {
    HSM_LOG(INFO, "Find objects failed, rv=0x%08X. Error: %s", static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  if (foundCount == 0) {
    HSM_LOG(INFO, "Object with UUID %s does not exist. Error: CKR_ATTRIBUTE_VALUE_INVALID", UUID);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG length = 0;
  if ((rv = AttributeLength(p11, hSession, hObject, CKA_VALUE, &length)) != CKR_OK) {
    HSM_LOG(INFO, "Failed read key size off of token, rv=0x%08X. Error:%s",
            static_cast<unsigned>(rv), Name(rv));
    HSM_LOG(ERROR, "Key material is NULL, rv=0x%08X. Error: %s", static_cast<unsigned>(rv),
            Name(rv));
    return rv;
  }
  // Checked before anything is allocated or copied. It also stops the all-ones length with which
  // PKCS#11 marks a value as unavailable.
  if (length > kMaxKeyMaterial) {
    HSM_LOG(ERROR, "Key of %lu bytes is longer than %u. Error: CKR_BUFFER_TOO_SMALL", length,
            kMaxKeyMaterial);
    return CKR_BUFFER_TOO_SMALL;
  }
  SecretBytes value;
  if ((rv = AttributeValue(p11, hSession, hObject, CKA_VALUE, length, &value)) != CKR_OK) {
    HSM_LOG(INFO, "Failed read key from token, rv=0x%08X. Error:%s", static_cast<unsigned>(rv),
            Name(rv));
    return rv;
  }
  // The value is already in hand here, so a failure to end the search is logged and the call still
  // succeeds.
  if ((rv = search.Finish()) != CKR_OK) {
    HSM_LOG(ERROR, "C_FindObjectsFinal failed, rv=0x%08X. Error: %s", static_cast<unsigned>(rv),
            Name(rv));
  }
  // A key with an empty value is a success with length 0, and the buffer is left untouched.
  if (length > 0) memcpy(keyMaterialBuffer, value.data(), length);
  *pKeyMaterialBufferLength = static_cast<uint32_t>(length);
  return CKR_OK;
}

// The label is matched as counted, so the caller chooses whether `keyNameLength` includes a
// terminator. A missing key comes back as CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV getAESKeyUUIDByName(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                          CK_UTF8CHAR_PTR keyName, CK_ULONG keyNameLength, char* outUUID,
                          uint32_t* pOutUUIDLength) {
  bool notFound = false;
  return UuidByName(p11, hSession, keyName, keyNameLength, outUUID, pOutUUIDLength, &notFound);
}

// `*out_key_len` goes in as the size of the buffer and comes out as the length of the name with
// its terminator. On failure neither the buffer nor the length changes.
CK_RV getAESKeyNameWithCluster(const char* keyName, const char* clusterName,
                               CK_UTF8CHAR_PTR out_key_name, CK_ULONG_PTR out_key_len) {
  if (keyName == nullptr || clusterName == nullptr || out_key_name == nullptr ||
      out_key_len == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  // The 2 is for the dash and the terminator: "prod" and "dare" need 4 + 4 + 2 = 10 bytes.
  const size_t needed = strlen(clusterName) + strlen(keyName) + 2;
  if (*out_key_len < needed) {
    HSM_LOG(ERROR, "Key name too long, needs %zu bytes, max %lu bytes", needed, *out_key_len);
    return CKR_ARGUMENTS_BAD;
  }
  // Clears the full size that the caller stated, so that size must be the real one and not just
  // the length of the name.
  memset(out_key_name, 0, *out_key_len);
  const std::string name = std::string(clusterName) + "-" + keyName;
  std::copy(name.begin(), name.end(), out_key_name);  // Its terminator is in the zeros.
  *out_key_len = name.size() + 1;
  return CKR_OK;
}

CK_RV getAESKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                const char* clusterName, char* outUUID, uint32_t* pOutUUIDLength) {
  bool notFound = false;
  const CK_RV rv =
      FindNamedKey(p11, hSession, keyName, clusterName, outUUID, pOutUUIDLength, &notFound);
  // Every failure becomes the code for a missing key, so a caller that must tell a miss from a
  // broken search cannot do it by this result; the log has the original code.
  return rv == CKR_OK ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// `outUUID` must hold kMaxUuidText bytes. `*pOutUUIDLength` is not read here, and it is set only
// on success.
CK_RV generateAESKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                     const char* clusterName, const char* inUUID, const char* inRekeyUUID,
                     char* outUUID, uint32_t* pOutUUIDLength) {
  return GenerateKey(p11, hSession, keyName, clusterName, inUUID, inRekeyUUID, kMaxUuidText,
                     outUUID, pOutUUIDLength);
}

// As in generateAESKey, `outUUID` must hold kMaxUuidText bytes whatever `*pOutUUIDLength` says on
// entry.
CK_RV importAESKeyAndGetKeyMaterial(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                    const char* keyName, const char* clusterName,
                                    const uint8_t* inKeyBuffer, const char* inUUID, char* outUUID,
                                    uint32_t* pOutUUIDLength, unsigned char* keyMaterialBuffer,
                                    uint32_t* pKeyMaterialBufferLength) {
  return ImportKey(p11, hSession, keyName, clusterName, inKeyBuffer, inUUID, kMaxUuidText, outUUID,
                   pOutUUIDLength, keyMaterialBuffer, pKeyMaterialBufferLength);
}

CK_RV generateAESKeyAndGetKeyMaterial(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                      const char* keyName, const char* clusterName,
                                      const char* inUUID, const char* inRekeyUUID, char* outUUID,
                                      uint32_t* outUUIDLength, unsigned char* keyMaterialBuffer,
                                      uint32_t* pKeyMaterialBufferLength) {
  // Unlike generateAESKey, this takes the incoming length as the true size of `outUUID` and clears
  // that many bytes.
  const uint32_t capacity = *outUUIDLength;
  memset(outUUID, 0, capacity);
  HSM_LOG(INFO, "UUID of key to be re-keyed is %s\n",
          inRekeyUUID == nullptr ? "(none)" : inRekeyUUID);
  CK_RV rv = GenerateKey(p11, hSession, keyName, clusterName, inUUID, inRekeyUUID, capacity,
                         outUUID, outUUIDLength);
  if (rv != CKR_OK) {
    HSM_LOG(ERROR, "Unable to generate AES key, rv=0x%08X. Error: %s", static_cast<unsigned>(rv),
            Name(rv));
    return rv;
  }
  HSM_LOG(INFO, "Successfully generated AES key, UUID %s", outUUID);
  // The local length keeps the caller's variable unchanged until the material has been read. The
  // buffer is cleared in full, so it must have kMaxKeyMaterial bytes.
  uint32_t keylen = kMaxKeyMaterial;
  memset(keyMaterialBuffer, 0, kMaxKeyMaterial);
  // If this read fails the new key still exists, and `outUUID` already names it.
  if ((rv = getKeyMaterialByUUID(p11, hSession, outUUID, keyMaterialBuffer, &keylen)) != CKR_OK) {
    HSM_LOG(ERROR, "Unable to retrieve key material for UUID %s, rv=0x%08X. Error: %s", outUUID,
            static_cast<unsigned>(rv), Name(rv));
    return rv;
  }
  *pKeyMaterialBufferLength = keylen;
  return CKR_OK;
}

CK_RV generateOrGetAESKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
                          const char* clusterName, const char* inUUID, const char* inRekeyUUID,
                          char* outUUID, uint32_t* pOutUUIDLength) {
  return GenerateOrGet(p11, hSession, keyName, clusterName, inUUID, inRekeyUUID, outUUID,
                       pOutUUIDLength);
}

CK_RV generateOrGetAESKeyAndGetKeyMaterial(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                           const char* keyName, const char* clusterName,
                                           const char* inUUID, const char* inRekeyUUID,
                                           char* outUUID, uint32_t* pOutUUIDLength,
                                           unsigned char* keyMaterialBuffer,
                                           uint32_t* pKeyMaterialBufferLength) {
  const CK_RV rv = GenerateOrGet(p11, hSession, keyName, clusterName, inUUID, inRekeyUUID, outUUID,
                                 pOutUUIDLength);
  if (rv != CKR_OK) return rv;
  // From here on it makes no difference whether the key was found or just made: the material is
  // read by UUID in both cases.
  const std::string uuid(outUUID, *pOutUUIDLength);
  return getKeyMaterialByUUID(p11, hSession, uuid.c_str(), keyMaterialBuffer,
                              pKeyMaterialBufferLength);
}

// An existing key of that name wins, and `existingKeyBuf` is then ignored. After a miss the 32
// bytes of `existingKeyBuf` are imported if given, otherwise a new key is generated. `isDare`
// changes only the wording of the log; the key itself depends on the names.
CK_RV generateOrImportOrGetAESKeyAndGetKeyMaterial(
    CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, bool isDare, const char* keyName,
    const char* clusterName, const char* inUUID, const unsigned char* existingKeyBuf, char* outUUID,
    uint32_t* pOutUUIDLength, unsigned char* keyMaterialBuffer,
    uint32_t* pKeyMaterialBufferLength) {
  const char* kind = isDare ? "DARE" : "ZIVU";
  HSM_LOG(INFO, "Generating or importing %s key, name %s, cluster %s", kind,
          keyName == nullptr ? "" : keyName, clusterName == nullptr ? "" : clusterName);
  const uint32_t capacity = *pOutUUIDLength;
  memset(outUUID, 0, capacity);
  bool notFound = false;
  CK_RV rv = FindNamedKey(p11, hSession, keyName, clusterName, outUUID, pOutUUIDLength, &notFound);
  if (rv != CKR_OK) {
    // A failed search ends here. Importing or generating after it could hide a key that the token
    // already holds under this name.
    if (!notFound) return rv;
    if (existingKeyBuf != nullptr) {
      // ImportKey reads the stored material back itself, so its result is final.
      return ImportKey(p11, hSession, keyName, clusterName, existingKeyBuf, inUUID, capacity,
                       outUUID, pOutUUIDLength, keyMaterialBuffer, pKeyMaterialBufferLength);
    }
    // The null rekey UUID selects a new key with a label, which the next call with the same names
    // can find.
    rv = GenerateKey(p11, hSession, keyName, clusterName, inUUID, nullptr, capacity, outUUID,
                     pOutUUIDLength);
    if (rv != CKR_OK) {
      HSM_LOG(ERROR,
              isDare ? "Failed to generate DARE key, rv=0x%08X. Error: %s"
                     : "Failed to generate ZIVU key, rv=0x%08X. Error: %s",
              static_cast<unsigned>(rv), Name(rv));
      return rv;
    }
  }
  return getKeyMaterialByUUID(p11, hSession, outUUID, keyMaterialBuffer, pKeyMaterialBufferLength);
}

}  // namespace vekt::fs
