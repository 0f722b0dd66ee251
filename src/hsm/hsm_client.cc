#include "hsm/hsm_client.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/no_destructor.h"
#include "hsm/hsm_log.h"
#include "hsm/key_operations.h"
#include "hsm/kmip_configuration.h"
#include "hsm/module_loader.h"
#include "hsm/seal.h"
#include "hsm/secret_bytes.h"
#include "hsm/settings_file.h"
#include "hsm/slot_selection.h"
#include "hsm/token_session.h"
#include "hsm/token_state.h"
#include "ossl/ossl.h"
#include "ossl/ossl_dyn.h"
#include "security/key_store.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kKeySize = 32;
constexpr uint32_t kCoreKekBuffer = 33;

// What all clients share, guarded by `mutex` together with the settings and every call into the
// module. The module is initialised without asking for its own locking, which promises it one
// caller at a time; and a login holds for all of the process's sessions on a token, so that one
// client's logout would end another's login between its search and its read.
struct HsmState {
  std::mutex mutex;
  bool sslInitialized = false;
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  void* moduleHandle = nullptr;
  // Whether C_Initialize was ours: a module that the host initialised is the host's to finalise.
  bool initializedByUs = false;
  int refCount = 0;
  // The settings were switched to the alternate backend while clients lived; the last one
  // switches them back.
  bool configChanged = false;
  // The last values each store file was read with. Every client starts from them, so that a file
  // removed, or one read that fails, leaves what was read well before.
  KMIPConfiguration kmipConfig;
  FileConfiguration fileConfig;
  // The backend of the last selection, empty when it selected none; a change is logged.
  std::string selected;
};

HsmState& State() {
  static NoDestructor<HsmState> state;
  return *state;
}

// Lets a held lock go for a scope.
class Unlocked {
 public:
  explicit Unlocked(std::mutex& mutex) : mutex_(mutex) { mutex_.unlock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() { mutex_.lock(); }

 private:
  std::mutex& mutex_;
};

}  // namespace

// A client's own choice of store, and its own copies of the store values: the process's last
// values, then what its own reads of the files gave.
struct VektHSMClient::Store {
  bool featureEnabled = false;
  StoreConfiguration* config = nullptr;
  std::string configType = "kmip";
  CK_SLOT_ID slotId = 0;
  FileConfiguration fileConfig;
  KMIPConfiguration kmipConfig;
};

namespace {

const char* SourceName(const std::string& configType) {
  return configType == "kmip" ? "KMIP" : "file";
}

bool IsEnabled(const StoreConfiguration& config) {
  if (config.isValid()) return config.getEnabled();
  HSM_LOG(INFO, "Invalid or corrupted store configuration");
  return false;
}

// Reads a store file over the process's last values of it, without the state's lock, and keeps
// what a good read gave for the clients after. Whether the values are valid and enabled.
template <typename Config>
bool ReadStore(Config& own, Config& kept, const char* serial, std::mutex& mutex) {
  own = kept;
  own.setSerial(serial);
  int read = 0;
  bool enabled = false;
  {
    const Unlocked unlocked(mutex);
    read = own.readConfigFile();
    enabled = IsEnabled(own);
  }
  if (read == 0) kept = own;
  return enabled;
}

// Says when this selection's backend differs from the one before it.
void NoteSelection(HsmState& state, const std::string& selected) {
  if (selected == state.selected) return;
  if (!state.selected.empty()) {
    HSM_LOG(WARNING, "Key store backend changed from %s to %s", state.selected.c_str(),
            selected.empty() ? "none" : selected.c_str());
  }
  state.selected = selected;
}

class HsmKeySource final : public HardwareKeySource {
 public:
  Result GetZivuKey(std::string* key) override {
    VektHSMClient client;
    if (!client.isFeatureEnabled()) return Result::kDisabled;
    SecretBytes buffer(kKeySize);
    uint32_t length = buffer.size();
    VektHSMClient::hsm_key_src src = VektHSMClient::HSM_KEY_SRC_FILE;
    if (client.getZivuKey(buffer.data(), &length, &src) != 0) return Result::kFailed;
    key->assign(reinterpret_cast<const char*>(buffer.data()), length);
    return src == VektHSMClient::HSM_KEY_SRC_KMIP ? Result::kFromKmip : Result::kFromFile;
  }
};

}  // namespace

VektHSMClient::VektHSMClient() : store_(std::make_unique<Store>()) {
  _hsm_valid = initializeHSMifNeeded();
}

VektHSMClient::~VektHSMClient() {
  HsmState& state = State();
  const std::lock_guard lock(state.mutex);
  if (--state.refCount == 0) finalizeHSM();
}

bool VektHSMClient::isFeatureEnabled() const { return store_->featureEnabled; }

bool VektHSMClient::doesDareKeyExist() const {
  return store_->featureEnabled && store_->config != nullptr &&
         store_->config->getEncryptedDareKeyLength() != 0;
}

int VektHSMClient::getZivuKey(uint8_t* keyBuffer, uint32_t* keyBufferLen, hsm_key_src* src) {
  return getKey(HSM_KEY_TYPE_ZIVU, keyBuffer, keyBufferLen, src);
}

int VektHSMClient::getDareKey(uint8_t* keyBuffer, uint32_t* keyBufferLen, hsm_key_src* src) {
  return getKey(HSM_KEY_TYPE_DARE, keyBuffer, keyBufferLen, src);
}

std::string VektHSMClient::getHSMKeyTypeString(hsm_key_type key_type) {
  switch (key_type) {
    case HSM_KEY_TYPE_ZIVU:
      return "ZIVU";
    case HSM_KEY_TYPE_DARE:
      return "DARE";
    default:
      return std::to_string(static_cast<int>(key_type));
  }
}

bool VektHSMClient::isValidKeyType(hsm_key_type key_type) {
  return key_type == HSM_KEY_TYPE_ZIVU || key_type == HSM_KEY_TYPE_DARE;
}

bool VektHSMClient::initializeHSMifNeeded() {
  HsmState& state = State();
  const std::lock_guard lock(state.mutex);
  ++state.refCount;
  std::string report;
  if (OsslDyn::getInstance()->init(&report) != 0) {
    HSM_LOG(ERROR, "%s", report.c_str());
    return false;
  }
  HSM_LOG(DEBUG, "%s", report.c_str());
  if (!state.sslInitialized) {
    (void)ossl::OPENSSL_init_ssl(0, nullptr);
    state.sslInitialized = true;
  }
  if (state.p11 != nullptr) return initStoreConfiguration();

  const char* error = nullptr;
  const CK_C_GetFunctionList getFunctionList = loadLibrary(nullptr, &state.moduleHandle, &error);
  if (getFunctionList == nullptr) {
    HSM_LOG(ERROR, "Error loading PKCS#11 library: %s",
            error != nullptr ? error : "no module found");
    return false;
  }
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (getFunctionList(&p11) != CKR_OK || p11 == nullptr) {
    HSM_LOG(ERROR, "Error loading PKCS#11 library: %s", "C_GetFunctionList failed");
    unloadLibrary(state.moduleHandle);
    state.moduleHandle = nullptr;
    return false;
  }
  const CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // Not kept: the next client loads and starts the module again.
    HSM_LOG(ERROR, "Error initializing PKCS#11 library: %lu", rv);
    unloadLibrary(state.moduleHandle);
    state.moduleHandle = nullptr;
    return false;
  }
  state.p11 = p11;
  state.initializedByUs = rv == CKR_OK;
  return initStoreConfiguration();
}

// Called with the state's lock held; lets it go while the store files are read and opened,
// which derives two keys from each, and takes it again for the backend switch. The module stays
// loaded meanwhile, since this client is counted.
bool VektHSMClient::initStoreConfiguration() {
  const bool result = selectStore();
  NoteSelection(State(), store_->featureEnabled ? store_->configType : std::string());
  return result;
}

bool VektHSMClient::selectStore() {
  HsmState& state = State();
  CK_FUNCTION_LIST_PTR p11 = state.p11;
  if (!isTokenInitialized(p11)) {
    HSM_LOG(DEBUG, "PKCS#11 token is not yet initialized. Skipping store configuration");
    return true;
  }
  char serial[17] = {};
  const uint32_t serialLength = sizeof serial;
  if (getTokenSerialForSlot0(p11, serial, &serialLength) != CKR_OK) {
    HSM_LOG(INFO, "Unable to obtain token serial number");
    return false;
  }
  Store& store = *store_;
  if (findSlot(p11, nullptr, serial, nullptr, false, store.slotId) != 0) {
    HSM_LOG(INFO, "Unable to find slot with serial %s", serial);
    return false;
  }
  if (!Configuration::i()->reload(SimpleConfigLoader::i())) {
    HSM_LOG(ERROR, "Could not load the vekthsm configuration file");
    return false;
  }
  const auto select = [&](StoreConfiguration& config, const char* type) {
    store.config = &config;
    store.configType = type;
    store.featureEnabled = true;
    bool changed = false;
    const CK_RV rv = changeConfiguredBackendIfNeeded(p11, type, &changed, state.initializedByUs);
    if (changed) state.configChanged = true;
    return rv == CKR_OK;
  };
  if (ReadStore(store.kmipConfig, state.kmipConfig, serial, state.mutex)) {
    return select(store.kmipConfig, "kmip");
  }
  if (ReadStore(store.fileConfig, state.fileConfig, serial, state.mutex)) {
    return select(store.fileConfig, "file");
  }
  return false;
}

int VektHSMClient::getKey(hsm_key_type key_type, uint8_t* keyBuffer, uint32_t* keyBufferLen,
                          hsm_key_src* src) {
  if (!isValidKeyType(key_type) || keyBuffer == nullptr || keyBufferLen == nullptr ||
      *keyBufferLen < kKeySize || src == nullptr) {
    return EINVAL;
  }
  const Store& store = *store_;
  if (!store.featureEnabled || store.config == nullptr) return ENODEV;
  const StoreConfiguration& config = *store.config;
  const std::string typeName = getHSMKeyTypeString(key_type);
  const std::string uuid = config.getCoreKekUUID();
  SecretBytes coreKek(kCoreKekBuffer);
  {
    HsmState& state = State();
    const std::lock_guard lock(state.mutex);
    if (state.p11 == nullptr) return ENODEV;
    TokenSession session(state.p11);
    CK_RV rv = session.Open(store.slotId);
    if (rv != CKR_OK) {
      HSM_LOG(ERROR, "Slot %lu failed to open a session (error:%lx)", store.slotId, rv);
      return EIO;
    }
    {
      std::string pin = config.getUserPin();
      rv = session.Login(CKU_USER, pin);
      WipeString(pin);
    }
    if (rv != CKR_OK) {
      HSM_LOG(ERROR, "Unable to log in to token. Store configuration may be corrupted");
      return EPERM;
    }
    HSM_LOG(INFO, "Obtained core KEK UUID %s from %s store configuration", uuid.c_str(),
            SourceName(store.configType));
    uint32_t coreKekLength = coreKek.size();
    rv = getKeyMaterialByUUID(state.p11, session.handle(), uuid.c_str(), coreKek.data(),
                              &coreKekLength);
    session.Close();
    if (rv != CKR_OK) {
      HSM_LOG(ERROR, "Error obtaining Core KEK from HSM, rv=0x%08X. Error: %s",
              static_cast<unsigned>(rv), get_p11_error_string(rv));
      return EIO;
    }
  }

  const bool dare = key_type == HSM_KEY_TYPE_DARE;
  uint32_t sealedLength =
      dare ? config.getEncryptedDareKeyLength() : config.getEncryptedZIVUKeyLength();
  SecretBytes sealed(sealedLength);
  (void)(dare ? config.getEncryptedDareKey(sealed.data(), &sealedLength)
              : config.getEncryptedZIVUKey(sealed.data(), &sealedLength));
  if (sealedLength == 0) {
    HSM_LOG(INFO, "%s key not found", typeName.c_str());
    *keyBufferLen = 0;
    return ENOENT;
  }
  memset(keyBuffer, 0, kKeySize);
  uint32_t plainLength = kKeySize;
  if (gcm_decrypt(sealed.data(), sealedLength, coreKek.data(), keyBuffer, &plainLength) != 0) {
    HSM_LOG(ERROR, "Unable to decrypt %s key using Core KEK %s", typeName.c_str(), uuid.c_str());
    return EIO;
  }
  HSM_LOG(INFO, "Successfully obtained %s key (length %u)", typeName.c_str(), plainLength);
  *keyBufferLen = plainLength;
  *src = store.configType == "kmip" ? HSM_KEY_SRC_KMIP : HSM_KEY_SRC_FILE;
  return 0;
}

// Called with the state's lock held.
void VektHSMClient::finalizeHSM() {
  HsmState& state = State();
  if (state.p11 != nullptr) {
    if (state.initializedByUs) (void)state.p11->C_Finalize(nullptr);
    state.p11 = nullptr;
    state.initializedByUs = false;
  }
  if (state.configChanged) {
    state.configChanged = false;
    Configuration* settings = Configuration::i();
    if (!settings->reload(SimpleConfigLoader::i())) {
      HSM_LOG(ERROR, "Could not load the vekthsm configuration file");
    }
    if (settings->getBool("objectstore.usealtbackend", false)) {
      settings->setBool("objectstore.usealtbackend", false);
    }
    (void)settings->store(SimpleConfigLoader::i());
    if (!settings->reload(SimpleConfigLoader::i())) {
      HSM_LOG(ERROR, "Could not load the vekthsm configuration file");
    }
  }
  if (state.moduleHandle != nullptr) {
    unloadLibrary(state.moduleHandle);
    state.moduleHandle = nullptr;
  }
}

void InstallHsmKeySource() {
  static NoDestructor<HsmKeySource> source;
  HardwareKeySource::Install(&*source);
}

}  // namespace vekt::fs
