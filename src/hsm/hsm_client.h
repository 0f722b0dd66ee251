#pragma once

// The way into the hardware key store: whether a store is configured and enabled on this node,
// and its ZIVU and DARE keys. A caller makes a client, asks, and drops it at once; one thread uses
// a client, and clients on any number of threads live side by side.
//
// The module and the client count are process-wide. The first client loads and initialises the
// module and the last destruction finalises and unloads it; every construction selects its own
// store configuration (KMIP first, then file), starting from the last values that the store files
// were read with in this process: a file removed or unreadable since leaves them as they were, and
// a change of backend is logged. One process-wide lock guards the count, the settings, the kept
// values and every call into the module, which is initialised as having one caller at a time and
// keeps one login for all of the process's sessions; the store files are read and opened outside
// it, so that their key derivations run in parallel.

#include <cstdint>
#include <memory>
#include <string>

#include "hsm/pkcs11.h"
#include "vekt/export.h"

namespace vekt::fs {

class VEKT_EXPORT VektHSMClient {
 public:
  enum hsm_key_type : uint32_t { HSM_KEY_TYPE_ZIVU = 1, HSM_KEY_TYPE_DARE = 2 };
  enum hsm_key_src : uint32_t { HSM_KEY_SRC_KMIP = 1, HSM_KEY_SRC_FILE = 2 };

  // Never fails; the outcome shows in isFeatureEnabled().
  VektHSMClient();
  VektHSMClient(const VektHSMClient&) = delete;
  VektHSMClient& operator=(const VektHSMClient&) = delete;
  ~VektHSMClient();

  bool isFeatureEnabled() const;
  bool doesDareKeyExist() const;

  // `keyBuffer` holds `*keyBufferLen` bytes, at least 32. 0 with the key, its length and its
  // store; EINVAL for bad arguments; ENODEV with no store selected; EPERM when the token refuses
  // the stored PIN; ENOENT (length 0) when the store has no such key; EIO for any other failure.
  int getZivuKey(uint8_t* keyBuffer, uint32_t* keyBufferLen, hsm_key_src* src);
  int getDareKey(uint8_t* keyBuffer, uint32_t* keyBufferLen, hsm_key_src* src);

  // "ZIVU", "DARE", or the value in decimal.
  static std::string getHSMKeyTypeString(hsm_key_type key_type);

 private:
  struct Store;

  bool initializeHSMifNeeded();
  bool initStoreConfiguration();
  bool selectStore();
  int getKey(hsm_key_type key_type, uint8_t* keyBuffer, uint32_t* keyBufferLen, hsm_key_src* src);
  static bool isValidKeyType(hsm_key_type key_type);
  void finalizeHSM();

  std::unique_ptr<Store> store_;  // The store this client selected.
  bool _hsm_valid = false;
};

// Makes the security core take the metadata service's key from the key store.
VEKT_EXPORT void InstallHsmKeySource();

}  // namespace vekt::fs
