// A small token interface module for tests: one initialised token whose keys are kept in
// memory, with switches for the behaviour a vendor's module may show. Tests reach the switches
// through TestModuleSet and read counters through TestModuleGet, by opening the same file.

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Object {
  CK_OBJECT_HANDLE handle;
  std::string id;
  bool hasId;
  std::string label;
  std::string value;
};

struct Search {
  bool active = false;
  std::vector<CK_OBJECT_HANDLE> results;
};

struct Module {
  std::mutex mutex;
  std::map<std::string, long> settings;
  std::map<std::string, long> counters;
  bool initialized = false;
  // A login holds for every session, until a logout or the last session's close.
  bool loggedIn = false;
  std::vector<Object> objects;
  std::map<CK_SESSION_HANDLE, Search> sessions;
  CK_SESSION_HANDLE nextSession = 1;
  CK_OBJECT_HANDLE nextObject = 100;
  long calls = 0;

  long Setting(const char* name) {
    const auto found = settings.find(name);
    return found == settings.end() ? 0 : found->second;
  }
};

Module& M() {
  static Module* module = new Module();
  return *module;
}

constexpr CK_SLOT_ID kTokenSlot = 7;
constexpr char kSerial[] = "TESTSERIAL000001";

// CKR_DEVICE_ERROR on the call the test names, counted from when it named it.
CK_RV Enter() {
  Module& m = M();
  ++m.calls;
  const long failAt = m.Setting("fail_call");
  if (failAt > 0 && m.calls == failAt) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// The module is initialised as having one caller at a time: a call that finds another one inside
// counts an overlap.
#define ENTER()                                       \
  std::unique_lock lock(M().mutex, std::try_to_lock); \
  if (!lock.owns_lock()) {                            \
    lock.lock();                                      \
    ++M().counters["overlaps"];                       \
  }                                                   \
  if (CK_RV rv = Enter()) return rv;                  \
  Module& m = M();                                    \
  (void)m

void Pad(unsigned char* field, size_t size, const char* text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text));
}

bool Matches(const Object& object, const CK_ATTRIBUTE& attribute) {
  const std::string wanted(static_cast<const char*>(attribute.pValue), attribute.ulValueLen);
  switch (attribute.type) {
    case CKA_ID:
      return object.hasId && object.id == wanted;
    case CKA_LABEL:
      return object.label == wanted;
    default:
      return false;
  }
}

CK_RV C_Initialize(CK_VOID_PTR) {
  ENTER();
  ++m.counters["initialize"];
  if (long rv = m.Setting("initialize_result")) {
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) m.initialized = true;
    return rv;
  }
  if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  m.initialized = true;
  return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR) {
  ENTER();
  ++m.counters["finalize"];
  m.initialized = false;
  m.loggedIn = false;
  m.sessions.clear();
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  ENTER();
  std::vector<CK_SLOT_ID> slots = {kTokenSlot};
  if (!tokenPresent) {
    for (long i = 0; i < m.Setting("empty_slots"); ++i) slots.push_back(20 + i);
  }
  if (list == nullptr) {
    *count = slots.size();
    return CKR_OK;
  }
  if (*count < slots.size()) {
    *count = slots.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(list, slots.data(), slots.size() * sizeof(CK_SLOT_ID));
  *count = slots.size();
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  ENTER();
  memset(info, 0, sizeof *info);
  info->flags = slot == kTokenSlot ? CKF_TOKEN_PRESENT : 0;
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  ENTER();
  if (slot != kTokenSlot) return CKR_TOKEN_NOT_PRESENT;
  memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, "test token");
  Pad(info->serialNumber, sizeof info->serialNumber, kSerial);
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR s) {
  ENTER();
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kTokenSlot) return CKR_SLOT_ID_INVALID;
  *s = m.nextSession++;
  m.sessions[*s] = {};
  ++m.counters["sessions"];
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE s) {
  ENTER();
  if (m.sessions.erase(s) == 0) return CKR_SESSION_HANDLE_INVALID;
  --m.counters["sessions"];
  if (m.sessions.empty()) m.loggedIn = false;
  return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  ENTER();
  if (long rv = m.Setting("login_result")) return rv;
  if (std::string(reinterpret_cast<char*>(pin), length) != "1234") return CKR_PIN_INCORRECT;
  if (m.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  m.loggedIn = true;
  return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE) {
  ENTER();
  if (!m.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  m.loggedIn = false;
  return CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  ENTER();
  if (long rv = m.Setting("find_init_result")) return rv;
  auto session = m.sessions.find(s);
  if (session == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (session->second.active) return CKR_OPERATION_ACTIVE;
  session->second = {true, {}};
  for (const Object& object : m.objects) {
    bool all = true;
    for (CK_ULONG i = 0; i < count; ++i) all = all && Matches(object, attributes[i]);
    if (all) session->second.results.push_back(object.handle);
  }
  return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR found) {
  ENTER();
  if (long rv = m.Setting("find_result")) return rv;
  auto session = m.sessions.find(s);
  if (session == m.sessions.end() || !session->second.active) return CKR_OPERATION_NOT_INITIALIZED;
  auto& results = session->second.results;
  *found = 0;
  while (*found < max && !results.empty()) {
    objects[(*found)++] = results.front();
    results.erase(results.begin());
  }
  return CKR_OK;
}

// A failed end still ends the search, so that a search left open is always its caller's doing.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE s) {
  std::lock_guard lock(M().mutex);
  const CK_RV failed = Enter();
  Module& m = M();
  auto session = m.sessions.find(s);
  if (failed != CKR_OK) {
    if (session != m.sessions.end()) session->second.active = false;
    return failed;
  }
  if (session == m.sessions.end() || !session->second.active) return CKR_OPERATION_NOT_INITIALIZED;
  session->second.active = false;
  return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
  ENTER();
  const Object* object = nullptr;
  for (const Object& candidate : m.objects) {
    if (candidate.handle == handle) object = &candidate;
  }
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  for (CK_ULONG i = 0; i < count; ++i) {
    std::string value;
    if (attributes[i].type == CKA_VALUE) {
      value = object->value;
      const long length = m.Setting("value_length");
      if (length > 0) value.resize(length, 'v');
      if (length < 0) value.clear();
    } else if (attributes[i].type == CKA_ID && object->hasId && !m.Setting("no_id")) {
      value = object->id;
    } else {
      attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (attributes[i].pValue != nullptr) {
      if (attributes[i].ulValueLen < value.size()) return CKR_BUFFER_TOO_SMALL;
      memcpy(attributes[i].pValue, value.data(), value.size());
    }
    attributes[i].ulValueLen = value.size();
  }
  return CKR_OK;
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  ENTER();
  if (mechanism->mechanism != CKM_AES_KEY_GEN) return CKR_MECHANISM_INVALID;
  Object object = {m.nextObject++, "", true, "", ""};
  object.id = "test-uuid-" + std::to_string(object.handle);
  object.value = std::string(32, static_cast<char>(object.handle));
  m.counters["template_size"] = static_cast<long>(count);
  m.counters["private"] = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    const std::string value(static_cast<const char*>(attributes[i].pValue),
                            attributes[i].ulValueLen);
    if (attributes[i].type == CKA_ID) object.id = value;
    if (attributes[i].type == CKA_LABEL) object.label = value;
    if (attributes[i].type == CKA_VALUE) object.value = value;
    if (attributes[i].type == CKA_PRIVATE) m.counters["private"] = value[0];
  }
  if (m.Setting("no_id")) object.hasId = false;
  m.objects.push_back(object);
  ++m.counters["generated"];
  *key = object.handle;
  return CKR_OK;
}

CK_FUNCTION_LIST functionList = [] {
  CK_FUNCTION_LIST list = {};
  list.version = {2, 40};
  list.C_Initialize = C_Initialize;
  list.C_Finalize = C_Finalize;
  list.C_GetInfo = C_GetInfo;
  list.C_GetSlotList = C_GetSlotList;
  list.C_GetSlotInfo = C_GetSlotInfo;
  list.C_GetTokenInfo = C_GetTokenInfo;
  list.C_OpenSession = C_OpenSession;
  list.C_CloseSession = C_CloseSession;
  list.C_Login = C_Login;
  list.C_Logout = C_Logout;
  list.C_FindObjectsInit = C_FindObjectsInit;
  list.C_FindObjects = C_FindObjects;
  list.C_FindObjectsFinal = C_FindObjectsFinal;
  list.C_GetAttributeValue = C_GetAttributeValue;
  list.C_GenerateKey = C_GenerateKey;
  return list;
}();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (M().settings.count("no_function_list")) return CKR_GENERAL_ERROR;
  *list = &functionList;
  return CKR_OK;
}

// Switches: initialize_result, login_result, find_init_result, find_result, value_length (a
// negative one empties it), no_id, empty_slots, fail_call (the n-th call from now fails),
// no_function_list. 0 turns one off.
__attribute__((visibility("default"))) void TestModuleSet(const char* name, long value) {
  std::lock_guard lock(M().mutex);
  M().settings[name] = value;
  if (std::string(name) == "fail_call") M().calls = 0;
  if (value == 0) M().settings.erase(name);
}

// Counters: initialize, finalize, sessions (open now), generated, template_size, private,
// overlaps.
__attribute__((visibility("default"))) long TestModuleGet(const char* name) {
  std::lock_guard lock(M().mutex);
  return M().counters[name];
}

// Drops every key.
__attribute__((visibility("default"))) void TestModuleClear() {
  std::lock_guard lock(M().mutex);
  M().objects.clear();
}

// Adds a key with the UUID and value.
__attribute__((visibility("default"))) void TestModuleAddKey(const char* uuid, const char* label,
                                                             const unsigned char* value,
                                                             unsigned long length) {
  std::lock_guard lock(M().mutex);
  Module& m = M();
  m.objects.push_back({m.nextObject++, uuid, true, label,
                       std::string(reinterpret_cast<const char*>(value), length)});
}
}
