#pragma once

// Questions about the node and its token around the key operations: the backend in force and
// the switch to the alternate one, the first slot's token, the cluster's name, cluster keys kept
// in files, and KMIP version texts. Callers hold the key store's lock wherever the settings or
// the module are touched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hsm/kmip_configuration.h"
#include "hsm/pkcs11.h"
#include "vekt/export.h"

namespace vekt::fs {

// objectstore.altbackend while objectstore.usealtbackend is true, else objectstore.backend, as
// last loaded.
VEKT_EXPORT std::string getConfiguredBackend(bool* useAltBackend);
// objectstore.backend after a reload; empty when the reload fails.
VEKT_EXPORT std::string getBackendStoreType();
// Points the settings at `newBackend` and restarts the module when another is in force; sets
// `*hsm_config_changed` when it changed the settings. The module is finalised only when
// `finalizeModule` (it is ours to restart); a module already initialised counts as restarted.
VEKT_EXPORT CK_RV changeConfiguredBackendIfNeeded(CK_FUNCTION_LIST_PTR p11,
                                                  const std::string& newBackend,
                                                  bool* hsm_config_changed,
                                                  bool finalizeModule = true);

VEKT_EXPORT bool isTokenInitialized(CK_FUNCTION_LIST_PTR p11);
// The 16 blank-padded bytes and a zero; `*tokenSerialLen` is the capacity, at least 17.
VEKT_EXPORT CK_RV getTokenSerialForSlot0(CK_FUNCTION_LIST_PTR p11, char* tokenSerial,
                                         const uint32_t* tokenSerialLen);

// The first word of the cluster list's first line. 0, ENOENT, EIO, or E2BIG beyond the capacity.
VEKT_EXPORT int get_current_cluster_name(char* cluster_name, size_t* cluster_name_len);

// Whether $VEKT_HOME/conf/dare.master.key is readable; copies its path when asked.
VEKT_EXPORT bool hasExistingDAREKey(char* out_dare_buffer, uint32_t* pDAREKeyPathLen);
// The key file's hexadecimal text, white space trimmed, into at most 32 bytes. EINVAL without a
// length or for text that does not decode, ENOENT without the file, EFBIG over 32 bytes.
VEKT_EXPORT int getExistingDAREKey(uint8_t* binaryDareKeyBuffer, uint32_t* pBinaryDareKeyBufferLen);
// The 32-byte key of $VEKT_HOME/conf/zivu.key: base64 of a sealed key message. EINVAL without a
// length, for text that does not decode or a key of another size; -1 without the file; EIO for
// a record that does not open or parse.
VEKT_EXPORT int getExistingZIVUKey(uint8_t* binaryZIVUKeyBuffer, uint32_t* pBinaryZIVUKeyBufferLen);

VEKT_EXPORT std::string getKMIPVersionString(kmip_version v);
VEKT_EXPORT int getKMIPVersionEnum(const char* v, kmip_version* version);
VEKT_EXPORT bool isValidKMIPVersionString(const char* kmipVersion);

// A slot list: all slots, or those with a token. `*countFailed` tells a failed count from a
// failed listing.
CK_RV GetSlotList(CK_FUNCTION_LIST_PTR p11, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>* slots,
                  bool* countFailed);

}  // namespace vekt::fs
