// The key operations against a token module whose answers the input shapes: key values of any
// length, identifiers of any length or none, labels, caller capacities, and a failure at any call.
// Whatever the module answers, nothing is written past a caller's buffer (the sanitizers watch
// buffers of exactly the given size), a success reports what fits, and no search stays open.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "hsm/key_operations.h"
#include "hsm/pkcs11.h"

using namespace vekt::fs;

namespace {

struct Module {
  Module() {
    char self[PATH_MAX] = {};
    FUZZ_CHECK(readlink("/proc/self/exe", self, sizeof self - 1) > 0);
    std::string path = self;
    path = path.substr(0, path.rfind('/')) + "/../lib/libvekt_test_pkcs11.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    FUZZ_CHECK(handle != nullptr);
    set = reinterpret_cast<void (*)(const char*, long)>(dlsym(handle, "TestModuleSet"));
    clear = reinterpret_cast<void (*)()>(dlsym(handle, "TestModuleClear"));
    add = reinterpret_cast<void (*)(const char*, const char*, const unsigned char*, unsigned long)>(
        dlsym(handle, "TestModuleAddKey"));
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    FUZZ_CHECK(set && clear && add && getList && getList(&p11) == CKR_OK);
    FUZZ_CHECK(p11->C_Initialize(nullptr) == CKR_OK);
    FUZZ_CHECK(p11->C_OpenSession(7, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session) == CKR_OK);
    FUZZ_CHECK(p11->C_Login(session, CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")),
                            4) == CKR_OK);
  }

  CK_FUNCTION_LIST_PTR p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  void (*set)(const char*, long) = nullptr;
  void (*clear)() = nullptr;
  void (*add)(const char*, const char*, const unsigned char*, unsigned long) = nullptr;
};

// A buffer of exactly `size` bytes, so that a write past it is caught.
std::unique_ptr<unsigned char[]> Exactly(size_t size) {
  return std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Module module;
  FuzzedDataProvider input(data, size);
  module.clear();
  const int operation = input.ConsumeIntegralInRange(0, 4);
  const long valueLength = input.ConsumeIntegralInRange<long>(-1, 300);
  const bool noId = input.ConsumeBool();
  const long failCall = input.ConsumeIntegralInRange<long>(0, 12);
  const uint32_t capacity = input.ConsumeIntegralInRange<uint32_t>(0, 300);
  const std::string uuid = input.ConsumeRandomLengthString(400);
  const std::string cluster = input.ConsumeRandomLengthString(64);
  const std::string name = input.ConsumeRandomLengthString(64);
  const std::string value = input.ConsumeRandomLengthString(64);
  const std::string label = cluster + "-" + name;
  module.add(uuid.c_str(), input.ConsumeBool() ? label.c_str() : name.c_str(),
             reinterpret_cast<const unsigned char*>(value.data()), value.size());
  module.set("value_length", valueLength);
  module.set("no_id", noId);
  module.set("fail_call", failCall);

  CK_FUNCTION_LIST_PTR p11 = module.p11;
  const CK_SESSION_HANDLE session = module.session;
  // Callers give room for a 32-byte key; the UUID buffers of the interface hold 256 bytes.
  auto key = Exactly(32);
  uint32_t keyLength = 32;
  auto outUuid = Exactly(kMaxUuidText);
  uint32_t outUuidLength = kMaxUuidText;
  CK_RV rv = CKR_OK;
  switch (operation) {
    case 0:
      rv = getKeyMaterialByUUID(p11, session, uuid.c_str(), key.get(), &keyLength);
      if (rv == CKR_OK) FUZZ_CHECK(keyLength <= 32);
      break;
    case 1: {
      auto out = Exactly(capacity);
      uint32_t length = capacity;
      rv = getAESKeyUUIDByName(p11, session,
                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(label.data())),
                               label.size(), reinterpret_cast<char*>(out.get()), &length);
      if (rv == CKR_OK) FUZZ_CHECK(length < capacity && out[length] == '\0');
      break;
    }
    case 2:
      rv = getAESKey(p11, session, name.c_str(), cluster.c_str(),
                     reinterpret_cast<char*>(outUuid.get()), &outUuidLength);
      break;
    case 3:
      rv = generateOrGetAESKeyAndGetKeyMaterial(
          p11, session, name.c_str(), cluster.c_str(), nullptr, nullptr,
          reinterpret_cast<char*>(outUuid.get()), &outUuidLength, key.get(), &keyLength);
      if (rv == CKR_OK) FUZZ_CHECK(keyLength <= 32);
      break;
    default: {
      const std::string imported = value + std::string(32, 'i');
      rv = generateOrImportOrGetAESKeyAndGetKeyMaterial(
          p11, session, input.ConsumeBool(), name.c_str(), cluster.c_str(), nullptr,
          reinterpret_cast<const unsigned char*>(imported.data()),
          reinterpret_cast<char*>(outUuid.get()), &outUuidLength, key.get(), &keyLength);
      if (rv == CKR_OK) FUZZ_CHECK(keyLength <= 32);
    }
  }
  if (rv == CKR_OK && operation != 1) FUZZ_CHECK(outUuidLength <= kMaxUuidText);

  // Whatever happened, the session takes a new search.
  module.set("fail_call", 0);
  module.set("value_length", 0);
  module.set("no_id", 0);
  CK_ATTRIBUTE any = {CKA_LABEL, const_cast<char*>(""), 0};
  FUZZ_CHECK(p11->C_FindObjectsInit(session, &any, 1) == CKR_OK);
  FUZZ_CHECK(p11->C_FindObjectsFinal(session) == CKR_OK);
  return 0;
}
