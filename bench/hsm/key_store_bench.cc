// What a node pays to take its ZIVU key from the key store, against the least that could do the
// job: the same token calls and one GCM open made directly; and reading a store file, against an
// independent reader of the format in Python.

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "hsm/hsm_client.h"
#include "hsm/kmip_configuration.h"
#include "hsm/pkcs11.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// The same module file is linked into the vendor directory for the client and opened directly by
// the baseline, so both benchmarks time one library.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
// The token is initialised with this PIN, the store file carries it and C_Login presents it, so
// the three must agree.
constexpr char kPin[] = "1234";
// The setup script gets this name for the KEK, record 4104 holds it in hex, and the direct search
// matches it against CKA_ID.
constexpr char kKekUuid[] = "core-kek-uuid-1";
constexpr char kPassPhrase[] = "vekt.hsm.store.1";
// It must stay 32 bytes long, since the baseline opens the sealed key with AES-256.
const std::string kKek(32, 'K');
// Exactly 32 bytes: both key benchmarks fail on any other length.
const std::string kZivu = "zivu-key-of-thirty-two-bytes....";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The byte is taken as unsigned because a negative char would shift to a negative index into
  // kDigits. For example 'K', 0x4b, gives "4b".
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string Oracle() { return test::SourceDir() + "/tests/hsm/store_oracle.py"; }

// Empty on failure.
std::string Run(const std::vector<std::string>& argv, std::string_view input = {}) {
  test::ProgramResult result = test::RunProgram(argv, input);
  // A program that succeeds but prints nothing also yields "", so callers can treat an empty
  // result as failure.
  if (result.status != 0) return "";
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

// The JSON is put together without escaping, so no argument may hold a quote or a backslash.
// Callers keep to this by passing record values as hex digits.
bool WriteStore(const std::string& kind, const std::string& path, const std::string& serial,
                const std::vector<std::pair<int, std::string>>& records) {
  std::string json = "{\"serial\": \"" + serial + "\", \"pin\": \"" + kPin +
                     "\", \"passphrase\": \"" + kPassPhrase + "\", \"records\": {";
  for (size_t i = 0; i < records.size(); ++i) {
    // The comma goes before every record but the first, which leaves none trailing. A first record
    // {4098, "35363936"} becomes "4098": "35363936".
    json += (i ? ", \"" : "\"") + std::to_string(records[i].first) + "\": \"" + records[i].second +
            "\"";
  }
  json += "}}";
  return test::RunProgram({"/usr/bin/python3", Oracle(), "write", kind, path}, json).status == 0;
}

// A SoftHSM token with a core KEK, found as a vendor module, and a file store that seals the
// ZIVU key under it. Empty when something is missing.
std::string SetUpToken() {
  const std::string dir = test::MakeTempDir();
  std::filesystem::create_directories(dir + "/tokens");
  test::PutFile(dir + "/softhsm2.conf",
                "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\n");
  // This has to be set before softhsm2-util and the setup script run, because they inherit the
  // environment, and before this process loads the module, so that all of them find the same token
  // directory.
  setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
  test::PutFile(test::HomeDir() + "/conf/daemon.conf", "vekt.daemon.user=root\n");
  test::PutFile(test::HomeDir() + "/conf/vekthsm.conf",
                "objectstore.backend = file\nobjectstore.usealtbackend = false\n");
  setenv("VEKTHSM_CONF", (test::HomeDir() + "/conf/vekthsm.conf").c_str(), 1);
  std::filesystem::create_directories(test::HomeDir() + "/logs");
  std::filesystem::create_directories(test::HomeDir() + "/conf/tokens");
  // With --free the tool picks an uninitialised slot itself, so no slot number has to be known
  // here.
  if (test::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", "vekt", "--so-pin",
                        "5678", "--pin", kPin})
          .status != 0) {
    return "";
  }
  const std::string serial =
      Run({"/usr/bin/python3", test::SourceDir() + "/tests/hsm/softhsm_setup.py", kSoftHsm, kPin,
           kKekUuid, Hex(kKek)});
  // A PKCS#11 token serial number is a field of 16 characters; any other length means the script
  // failed or printed something else.
  if (serial.size() != 16) return "";
  const std::string vendor = test::HomeDir() + "/conf/hsm/pkcs11/softhsm/2";
  std::filesystem::create_directories(vendor);
  std::filesystem::create_symlink(kSoftHsm, vendor + "/libsofthsm2.so");
  const std::string sealed = Run({"/usr/bin/python3", Oracle(), "seal", Hex(kKek), Hex(kZivu)});
  // The store is written last because it needs both earlier results: the token's serial and the
  // key sealed under the KEK that the script was given.
  if (sealed.empty() ||
      !WriteStore("file", test::HomeDir() + "/conf/tokens/vkhsm-file.conf", serial,
                  {{4102, "01000000"}, {4104, Hex(kKekUuid)}, {4108, sealed}})) {
    return "";
  }
  return serial;
}

const std::string& Token() {
  // The static runs the setup once per process, and a failure is kept as well: an empty serial
  // makes both key benchmarks skip without another try. A second run would throw at
  // create_symlink, as the link would already exist.
  static const std::string serial = SetUpToken();
  return serial;
}

void BM_GetZivuKey(benchmark::State& state) {
  if (Token().empty()) return state.SkipWithError("no SoftHSM token");
  // The client is built only after Token() has set the environment and written the store file, and
  // outside the loop, so its construction is not timed.
  VektHSMClient client;
  if (!client.isFeatureEnabled()) return state.SkipWithError("the store is not enabled");
  bool ok = true;
  for (auto _ : state) {
    uint8_t key[32];
    // The length is set afresh on each pass because the call gets a pointer to it: it goes in as
    // the buffer's size and must come back as the key's.
    uint32_t length = sizeof key;
    VektHSMClient::hsm_key_src src;
    ok &= client.getZivuKey(key, &length, &src) == 0 && length == 32;
  }
  if (!ok) state.SkipWithError("a key request failed");
}

// The same module calls on the first slot's token, then one GCM open of the sealed key.
void BM_DirectZivuKey(benchmark::State& state) {
  if (Token().empty()) return state.SkipWithError("no SoftHSM token");
  // RTLD_NOW resolves the module's symbols at load, which keeps lazy binding out of the timed
  // loop.
  void* handle = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
  // A null handle must not reach dlsym, which may take it as a request to search the whole
  // process.
  auto getList = handle == nullptr
                     ? nullptr
                     : reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (getList == nullptr || getList(&p11) != CKR_OK) return state.SkipWithError("no module");
  // The library may already be initialised, by the client in this process or by an earlier run of
  // this function, so that answer counts as success.
  const CK_RV init = p11->C_Initialize(nullptr);
  CK_SLOT_ID slotList[16];
  // This goes in as the array's capacity and comes back as the number of slots; more than 16 makes
  // the call fail and the benchmark skip.
  CK_ULONG slots = std::size(slotList);
  if ((init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) ||
      p11->C_GetSlotList(CK_TRUE, slotList, &slots) != CKR_OK || slots == 0) {
    return state.SkipWithError("no slot");
  }
  const CK_SLOT_ID slot = slotList[0];
  const std::string sealedHex = Run({"/usr/bin/python3", Oracle(), "seal", Hex(kKek), Hex(kZivu)});
  std::string sealed;
  for (size_t at = 0; at + 1 < sealedHex.size(); at += 2) {
    sealed += static_cast<char>(std::stoi(sealedHex.substr(at, 2), nullptr, 16));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(sealed.data());
  // The blob is a 16-byte IV, the ciphertext and a 16-byte tag, so a 32-byte key is sealed into 64
  // bytes and leaves a textLength of 32.
  const int textLength = static_cast<int>(sealed.size()) - 32;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool ok = textLength == 32;
  for (auto _ : state) {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    // The terminating NUL is not part of the ID, so 15 bytes are compared.
    CK_ATTRIBUTE find[] = {{CKA_ID, const_cast<char*>(kKekUuid), sizeof kKekUuid - 1}};
    uint8_t kek[64];
    // The module overwrites the length in this attribute with the value's size, so the template is
    // rebuilt on each pass.
    CK_ATTRIBUTE value[] = {{CKA_VALUE, kek, sizeof kek}};
    ok &= p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &session) == CKR_OK;
    // Login state belongs to the token and not to one session. Without the logout at the end of
    // the pass, the next C_Login would report that the user is already logged in.
    ok &=
        p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                     sizeof kPin - 1) == CKR_OK;
    ok &= p11->C_FindObjectsInit(session, find, 1) == CKR_OK;
    ok &= p11->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1;
    ok &= p11->C_FindObjectsFinal(session) == CKR_OK;
    ok &= p11->C_GetAttributeValue(session, object, value, 1) == CKR_OK;
    (void)p11->C_Logout(session);
    (void)p11->C_CloseSession(session);

    uint8_t plain[32];
    int n = 0;
    // The order matters: the cipher is chosen first, then the IV length is raised from GCM's
    // default of 12 to 16, and only then are key and IV loaded. The tag, at offset 48, must be set
    // before the final call, which checks it.
    ok &= EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
          EVP_DecryptInit_ex(context, nullptr, nullptr, kek, bytes) == 1 &&
          EVP_DecryptUpdate(context, plain, &n, bytes + 16, textLength) == 1 &&
          EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16,
                              const_cast<uint8_t*>(bytes + 16 + textLength)) == 1 &&
          EVP_DecryptFinal_ex(context, plain + n, &n) == 1;
  }
  EVP_CIPHER_CTX_free(context);
  if (!ok) state.SkipWithError("a module call failed");
}

BENCHMARK(BM_GetZivuKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectZivuKey)->Unit(benchmark::kMicrosecond);
// At most 1.3 times the direct calls' time.
const bench::Comparison kKey("getZivuKey on SoftHSM vs direct calls", "BM_GetZivuKey",
                             "BM_DirectZivuKey", 1 / 1.3);

// WriteStore, setSerial and the Python reader must all get this same serial; no token is involved
// in reading the file.
constexpr char kSerial[] = "0123456789ABCDEF";

// A KMIP store of about 4 KiB of text, most of it the CA chain.
const std::string& StoreFile() {
  static const std::string path = [] {
    const std::string file = test::MakeTempDir() + "/vkhsm.conf";
    const bool ok = WriteStore("kmip", file, kSerial,
                               {{4097, Hex("10.0.0.1,10.0.0.2")},
                                {4098, Hex("5696")},
                                {4099, Hex(std::string(1500, 'c'))},
                                {4102, "01000000"},
                                {4104, Hex(kKekUuid)},
                                {4108, Hex(std::string(64, 'z'))}});
    return ok ? file : "";
  }();
  return path;
}

void BM_ReadStoreFile(benchmark::State& state) {
  if (StoreFile().empty()) return state.SkipWithError("no store file");
  const std::string dir = test::HomeDir() + "/conf/tokens";
  std::filesystem::create_directories(dir);
  // readConfigFile is given no path, so the file must lie where the configuration looks for it.
  // Overwriting is needed because the library may call this function several times while it
  // settles the iteration count.
  std::filesystem::copy_file(StoreFile(), dir + "/vkhsm.conf",
                             std::filesystem::copy_options::overwrite_existing);
  state.SetLabel(std::to_string(std::filesystem::file_size(StoreFile())) + " bytes");
  bool ok = true;
  for (auto _ : state) {
    // A new object on each pass keeps values of the previous read from satisfying the checks. The
    // two IPs expected are the comma-separated ones in record 4097.
    KMIPConfiguration config;
    config.setSerial(kSerial);
    ok &= config.readConfigFile() == 0 && config.getEnabled() && config.getNumIps() == 2;
  }
  if (!ok) state.SkipWithError("the store did not read");
}

void BM_PythonReadStoreFile(benchmark::State& state) {
  if (StoreFile().empty()) return state.SkipWithError("no store file");
  bool ok = true;
  for (auto _ : state) {
    // Each pass starts a new interpreter, so the time includes process start as well as the read
    // itself.
    ok &= !Run({"/usr/bin/python3", Oracle(), "read", "kmip", StoreFile(), kSerial, kPassPhrase})
               .empty();
  }
  if (!ok) state.SkipWithError("the Python reader failed");
}

BENCHMARK(BM_ReadStoreFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonReadStoreFile)->Unit(benchmark::kMillisecond);
// At most half the Python reader's time.
const bench::Comparison kRead("read a 4 KiB store file vs Python", "BM_ReadStoreFile",
                              "BM_PythonReadStoreFile", 2.0);

}  // namespace
}  // namespace vekt::fs
