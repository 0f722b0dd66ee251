#include "hsm/hsm_client.h"

#include <cerrno>
#include <cstring>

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

// What all clients share; guarded by Lock().
struct HsmState {
  bool sslInitialized = false;
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  void* moduleHandle = nullptr;
  // Whether C_Initialize was ours: a module that the host initialised is the host's to finalise.
  bool initializedByUs = false;
  int refCount = 0;
  bool featureEnabled = false;
  StoreConfiguration* config = nullptr;
  std::string configType = "kmip";
  CK_SLOT_ID slotId = 0;
  // The settings were switched to the alternate backend while clients lived; the last one
  // switches them back.
  bool configChanged = false;
  FileConfiguration fileConfig;
  KMIPConfiguration kmipConfig;
};

std::recursive_mutex& Lock() {
  static NoDestructor<std::recursive_mutex> lock;
  return *lock;
}

HsmState& State() {
  static NoDestructor<HsmState> state;
  return *state;
}

const char* SourceName(const HsmState& state) {
  return state.configType == "kmip" ? "KMIP" : "file";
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

VektHSMClient::VektHSMClient() : lock_(Lock()) {
  HsmState& state = State();
  state.featureEnabled = false;
  state.configType = "kmip";
  state.config = nullptr;
  ++state.refCount;
  _hsm_valid = initializeHSMifNeeded();
}

VektHSMClient::~VektHSMClient() {
  if (--State().refCount == 0) finalizeHSM();
}

bool VektHSMClient::isFeatureEnabled() const { return State().featureEnabled; }

bool VektHSMClient::doesDareKeyExist() const {
  const HsmState& state = State();
  return state.featureEnabled && state.config != nullptr &&
         state.config->getEncryptedDareKeyLength() != 0;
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
  if (state.p11 != nullptr) return initStoreConfiguration(state.p11);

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
  state.p11 = p11;
  const CK_RV rv = p11->C_Initialize(nullptr);
  state.initializedByUs = rv == CKR_OK;
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    HSM_LOG(ERROR, "Error initializing PKCS#11 library: %lu", rv);
    return false;
  }
  return initStoreConfiguration(p11);
}

bool VektHSMClient::initStoreConfiguration(CK_FUNCTION_LIST_PTR p11) {
  HsmState& state = State();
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
  if (findSlot(p11, nullptr, serial, nullptr, false, state.slotId) != 0) {
    HSM_LOG(INFO, "Unable to find slot with serial %s", serial);
    return false;
  }
  if (!Configuration::i()->reload(SimpleConfigLoader::i())) {
    HSM_LOG(ERROR, "Could not load the vekthsm configuration file");
    return false;
  }
  struct Backend {
    StoreConfiguration* config;
    const char* type;
  };
  for (const Backend backend :
       {Backend{&state.kmipConfig, "kmip"}, Backend{&state.fileConfig, "file"}}) {
    backend.config->setSerial(serial);
    (void)backend.config->readConfigFile();
    if (!_isFeatureEnabledForStoreConfiguration(backend.config)) continue;
    state.config = backend.config;
    state.configType = backend.type;
    state.featureEnabled = true;
    bool changed = false;
    const CK_RV rv =
        changeConfiguredBackendIfNeeded(p11, backend.type, &changed, state.initializedByUs);
    if (changed) state.configChanged = true;
    return rv == CKR_OK;
  }
  return false;
}

bool VektHSMClient::_isFeatureEnabledForStoreConfiguration(StoreConfiguration* config) {
  if (config->isValid()) return config->getEnabled();
  HSM_LOG(INFO, "Invalid or corrupted store configuration");
  return false;
}

int VektHSMClient::getKey(hsm_key_type key_type, uint8_t* keyBuffer, uint32_t* keyBufferLen,
                          hsm_key_src* src) {
  if (!isValidKeyType(key_type) || keyBuffer == nullptr || keyBufferLen == nullptr ||
      *keyBufferLen < kKeySize || src == nullptr) {
    return EINVAL;
  }
  HsmState& state = State();
  if (!state.featureEnabled || state.config == nullptr || state.p11 == nullptr) return ENODEV;
  const StoreConfiguration& config = *state.config;
  const std::string typeName = getHSMKeyTypeString(key_type);

  TokenSession session(state.p11);
  CK_RV rv = session.Open(state.slotId);
  if (rv != CKR_OK) {
    HSM_LOG(ERROR, "Slot %lu failed to open a session (error:%lx)", state.slotId, rv);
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
  const std::string uuid = config.getCoreKekUUID();
  HSM_LOG(INFO, "Obtained core KEK UUID %s from %s store configuration", uuid.c_str(),
          SourceName(state));
  SecretBytes coreKek(kCoreKekBuffer);
  uint32_t coreKekLength = coreKek.size();
  rv = getKeyMaterialByUUID(state.p11, session.handle(), uuid.c_str(), coreKek.data(),
                            &coreKekLength);
  session.Close();
  if (rv != CKR_OK) {
    HSM_LOG(ERROR, "Error obtaining Core KEK from HSM, rv=0x%08X. Error: %s",
            static_cast<unsigned>(rv), get_p11_error_string(rv));
    return EIO;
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
  *src = state.configType == "kmip" ? HSM_KEY_SRC_KMIP : HSM_KEY_SRC_FILE;
  return 0;
}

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
