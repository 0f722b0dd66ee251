#pragma once

// The AES-256 keys the key store keeps on a token: read a value by UUID (the text in CKA_ID),
// find a UUID by name (the label "<cluster>-<key>"), generate, re-key, import a caller's value,
// and generate-or-get. Each works on a session the caller opened and logged into and serialises;
// results are the failing module call's CK_RV or the codes named.
//
// Key values are at most kMaxKeyMaterial bytes: a longer one gives CKR_BUFFER_TOO_SMALL with
// nothing copied. A UUID written out is followed by a zero byte.

#include <cstdint>
#include <string>

#include "hsm/pkcs11.h"
#include "vekt/export.h"

namespace vekt::fs {

inline constexpr uint32_t kMaxKeyMaterial = 32;
inline constexpr uint32_t kMaxUuidText = 256;

// 0 when an SO login with the PIN succeeds on the slot, else EINVAL.
VEKT_EXPORT int validateSOPIN(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slotID, const char* soPIN);
VEKT_EXPORT bool isServerActive(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                const std::string& ipAddress);

// CKR_ATTRIBUTE_VALUE_INVALID when no key has the UUID; CKR_ARGUMENTS_BAD for a UUID of 256
// characters or more. `*pKeyMaterialBufferLength` is only written.
VEKT_EXPORT CK_RV getKeyMaterialByUUID(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                       const char* UUID, unsigned char* keyMaterialBuffer,
                                       uint32_t* pKeyMaterialBufferLength);
// `*pOutUUIDLength` is the capacity on entry; CKR_ARGUMENTS_BAD when the UUID and its zero do
// not fit, CKR_ATTRIBUTE_VALUE_INVALID when no key has the label.
VEKT_EXPORT CK_RV getAESKeyUUIDByName(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                      CK_UTF8CHAR_PTR keyName, CK_ULONG keyNameLength,
                                      char* outUUID, uint32_t* pOutUUIDLength);
// "<cluster>-<key>" zero-filled over the capacity; the length counts the terminator.
VEKT_EXPORT CK_RV getAESKeyNameWithCluster(const char* keyName, const char* clusterName,
                                           CK_UTF8CHAR_PTR out_key_name, CK_ULONG_PTR out_key_len);
// CKR_ATTRIBUTE_VALUE_INVALID for any failed look-up.
VEKT_EXPORT CK_RV getAESKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                            const char* keyName, const char* clusterName, char* outUUID,
                            uint32_t* pOutUUIDLength);
// By name (with an optional UUID), or a re-key of `inRekeyUUID` with no name. `outUUID` holds
// 256 bytes.
VEKT_EXPORT CK_RV generateAESKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                 const char* keyName, const char* clusterName, const char* inUUID,
                                 const char* inRekeyUUID, char* outUUID, uint32_t* pOutUUIDLength);
// Registers the 32 bytes at `inKeyBuffer` and reads the value back from the token.
VEKT_EXPORT CK_RV importAESKeyAndGetKeyMaterial(
    CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
    const char* clusterName, const uint8_t* inKeyBuffer, const char* inUUID, char* outUUID,
    uint32_t* pOutUUIDLength, unsigned char* keyMaterialBuffer, uint32_t* pKeyMaterialBufferLength);
VEKT_EXPORT CK_RV generateAESKeyAndGetKeyMaterial(
    CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
    const char* clusterName, const char* inUUID, const char* inRekeyUUID, char* outUUID,
    uint32_t* outUUIDLength, unsigned char* keyMaterialBuffer, uint32_t* pKeyMaterialBufferLength);
// The key with the name, or a new one when a search found none; a failed search makes nothing.
VEKT_EXPORT CK_RV generateOrGetAESKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession,
                                      const char* keyName, const char* clusterName,
                                      const char* inUUID, const char* inRekeyUUID, char* outUUID,
                                      uint32_t* pOutUUIDLength);
VEKT_EXPORT CK_RV generateOrGetAESKeyAndGetKeyMaterial(
    CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, const char* keyName,
    const char* clusterName, const char* inUUID, const char* inRekeyUUID, char* outUUID,
    uint32_t* pOutUUIDLength, unsigned char* keyMaterialBuffer, uint32_t* pKeyMaterialBufferLength);
// The existing key with the name; else imports `existingKeyBuf` when given, else generates.
VEKT_EXPORT CK_RV generateOrImportOrGetAESKeyAndGetKeyMaterial(
    CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE hSession, bool isDare, const char* keyName,
    const char* clusterName, const char* inUUID, const unsigned char* existingKeyBuf, char* outUUID,
    uint32_t* pOutUUIDLength, unsigned char* keyMaterialBuffer, uint32_t* pKeyMaterialBufferLength);

}  // namespace vekt::fs
