/*
 * Tests an HSM-backed key store against a PKCS#11 test module whose faults are switched on with
 * Set and whose counters are read back with Get. One fixture goes through the client: it writes a
 * KMIP store whose key is sealed under a KEK held in the module, then asks clients for that key.
 * The other loads the module itself, opens a session and calls the key, slot and PIN functions
 * directly. Start-up faults have to be set before a client is constructed, and finalisation is
 * counted only after the client's scope has ended, which is why many tests wrap clients in blocks.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "hsm/hsm_client.h"
#include "hsm/key_operations.h"
#include "hsm/module_loader.h"
#include "hsm/settings.h"
#include "hsm/slot_selection.h"
#include "hsm/token_session.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using Client = VektHSMClient;

constexpr char kModuleKekUuid[] = "kek-uuid";
// Exactly 32 bytes, the length that getZivuKey's callers below give as their room. The text of
// kModuleZivu is also 32 characters long and names its store, so a wrong source shows in the value
// itself.
const std::string kModuleKek(32, 'k');
const std::string kModuleZivu = "zivu-from-the-kmip-store-32bytes";

// The test module as the default module, with a KMIP store sealed under its core KEK.
class ModuleClient : public ::testing::Test {
 protected:
  // The KEK must be in the module under the same UUID that entry 4104 names in hex, and entry 4108
  // must be sealed with that same KEK; change one and the client can no longer unseal the key.
  void SetUp() override {
    home_.Settings("objectstore.backend = kmip\nobjectstore.usealtbackend = false\n");
    module_.AddKey(kModuleKekUuid, "core", kModuleKek);
    KeyStoreHome::WriteStore("kmip", TestModule::kSerial, TestModule::kPin,
                             {{4102, "01000000"},
                              {4104, Hex(kModuleKekUuid)},
                              {4108, KeyStoreHome::Seal(Hex(kModuleKek), Hex(kModuleZivu))}});
  }

  // Fetches the key and returns the client's error code, leaving key untouched on failure. It uses
  // EXPECT since gtest's ASSERT macros need a function that returns void.
  static int Zivu(Client& client, std::string* key = nullptr) {
    uint8_t buffer[32] = {};
    uint32_t length = 32;
    // Starts as the wrong source, so the check for KMIP passes only if the call really wrote src.
    Client::hsm_key_src src = Client::HSM_KEY_SRC_FILE;
    const int err = client.getZivuKey(buffer, &length, &src);
    if (err == 0) {
      EXPECT_EQ(src, Client::HSM_KEY_SRC_KMIP);
      if (key != nullptr) key->assign(reinterpret_cast<char*>(buffer), length);
    }
    return err;
  }

  KeyStoreHome home_;
  TestModule module_;
};

TEST_F(ModuleClient, TakesTheKmipStore) {
  {
    Client client;
    ASSERT_TRUE(client.isFeatureEnabled());
    std::string key;
    EXPECT_EQ(Zivu(client, &key), 0);
    EXPECT_EQ(key, kModuleZivu);
    EXPECT_EQ(module_.Get("sessions"), 0);
  }
  // The client's destructor has run by now: the last client to go finalises the module and drops
  // the library pointer.
  EXPECT_EQ(module_.Get("finalize"), 1);
  EXPECT_EQ(getP11LibraryPtr(), nullptr);
}

TEST_F(ModuleClient, AModuleTheHostInitialisedStaysInitialised) {
  // A module that reports it is already initialised is usable, but belongs to someone else in the
  // process. The client must not finalise it, hence the count of 0 at the end.
  module_.Set("initialize_result", CKR_CRYPTOKI_ALREADY_INITIALIZED);
  {
    Client client;
    ASSERT_TRUE(client.isFeatureEnabled());
    EXPECT_EQ(Zivu(client), 0);
  }
  EXPECT_EQ(module_.Get("finalize"), 0);
}

TEST_F(ModuleClient, ModulesThatCannotStartDisableTheStore) {
  module_.Set("initialize_result", CKR_DEVICE_ERROR);
  {
    Client client;
    EXPECT_FALSE(client.isFeatureEnabled());
    uint8_t buffer[32];
    uint32_t length = 32;
    Client::hsm_key_src src;
    // A disabled client answers with ENODEV rather than trying the module.
    EXPECT_EQ(client.getZivuKey(buffer, &length, &src), ENODEV);
    // A module that failed to start is not kept for the next client, which starts it anew.
    module_.Set("initialize_result", 0);
    // Made while the failed client is still alive, which shows that the earlier failure is not
    // shared with later clients.
    Client next;
    EXPECT_TRUE(next.isFeatureEnabled());
    EXPECT_EQ(Zivu(next), 0);
    module_.Set("initialize_result", CKR_DEVICE_ERROR);
  }
  // The single finalisation comes from next; the client whose start failed must not add one.
  EXPECT_EQ(module_.Get("finalize"), 1);
  module_.Set("initialize_result", CKR_DEVICE_ERROR);
  {
    Client client;
    EXPECT_FALSE(client.isFeatureEnabled());
  }
  // Still 1, because a module that never got through its initialisation is not finalised either.
  EXPECT_EQ(module_.Get("finalize"), 1);
  module_.Set("initialize_result", 0);
  module_.Set("no_function_list", 1);
  {
    Client client;
    EXPECT_FALSE(client.isFeatureEnabled());
    EXPECT_EQ(getP11LibraryPtr(), nullptr);
  }
  module_.Set("no_function_list", 0);
  // The last way to fail: with the library file gone there is nothing to load, and the client is
  // disabled instead of throwing.
  std::filesystem::remove(module_.path());
  Client client;
  EXPECT_FALSE(client.isFeatureEnabled());
}

TEST_F(ModuleClient, KeyValuesOfOddLengthsAreRefused) {
  // One byte to either side of 32, twice 32, and -1. Each must end in EIO with the session closed;
  // a value_length of 0 puts the real length back.
  for (long length : {-1L, 31L, 33L, 64L}) {
    SCOPED_TRACE(length);
    module_.Set("value_length", length);
    Client client;
    ASSERT_TRUE(client.isFeatureEnabled());
    EXPECT_EQ(Zivu(client), EIO);
    EXPECT_EQ(module_.Get("sessions"), 0);
  }
  module_.Set("value_length", 0);
  Client client;
  EXPECT_EQ(Zivu(client), 0);
}

TEST_F(ModuleClient, ARefusedLoginClosesTheSession) {
  module_.Set("login_result", CKR_PIN_INCORRECT);
  Client client;
  EXPECT_EQ(Zivu(client), EPERM);
  // The client is still alive here, so it is the failed call that closed the session and not the
  // destructor.
  EXPECT_EQ(module_.Get("sessions"), 0);
}

TEST_F(ModuleClient, SlotsWithoutATokenAreNoObstacle) {
  module_.Set("empty_slots", 3);
  Client client;
  ASSERT_TRUE(client.isFeatureEnabled());
  EXPECT_EQ(Zivu(client), 0);
}

TEST_F(ModuleClient, AFailureAtAnyCallLeavesNothingOpen) {
  Client client;
  ASSERT_TRUE(client.isFeatureEnabled());
  for (long call = 1; call <= 12; ++call) {
    SCOPED_TRACE(call);
    module_.Set("fail_call", call);
    const int err = Zivu(client);
    // A result of 0 is accepted as well, since a failing call need not be one that the key depends
    // on. Other error codes are not.
    EXPECT_THAT(err, ::testing::AnyOf(0, EIO, EPERM));
    module_.Set("fail_call", 0);
    // The same client reads again at once, so anything the failed round left behind has to be
    // harmless to a full read.
    EXPECT_EQ(Zivu(client), 0);
  }
}

// Clients on many threads at once: the module sees one caller at a time and one login at a time,
// is initialised by the first of them and finalised by the last.
TEST_F(ModuleClient, ClientsOnManyThreadsTakeTurnsAtTheModule) {
  // Eight threads with eight clients each make 64, and the two on the main thread bring the total
  // to 66.
  constexpr int kThreads = 8;
  constexpr int kCycles = 8;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda holds references to locals of the test, so the threads must be joined before
    // those go out of scope. Failures are tallied in an atomic and judged after the join.
    threads.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        Client client;
        std::string key;
        if (!client.isFeatureEnabled() || Zivu(client, &key) != 0 || key != kModuleZivu) {
          ++failures;
        }
      }
    });
  }
  {
    // Two clients overlap on one thread while the workers run, so the module must be shared and
    // the lock must not be held for a client's lifetime.
    Client first;
    Client second;
    EXPECT_EQ(Zivu(first), 0);
    EXPECT_EQ(Zivu(second), 0);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(module_.Get("overlaps"), 0);
  EXPECT_EQ(module_.Get("sessions"), 0);
  // Not exactly 1: whenever the number of live clients drops to zero the module is finalised, and
  // the next client initialises it again. What must hold is that the two counts match.
  EXPECT_GE(module_.Get("initialize"), 1);
  EXPECT_EQ(module_.Get("finalize"), module_.Get("initialize"));
  EXPECT_EQ(getP11LibraryPtr(), nullptr);
}

// A client starts from the values that the store files were last read well with: a KMIP store
// file that goes away or is damaged leaves the KMIP keys in use, even beside a file store, and
// only a good read that disables the KMIP store moves the keys to the file store, in the log.
TEST_F(ModuleClient, StoreValuesReadEarlierAreKeptAndABackendChangeIsLogged) {
  // Sealed under the same KEK as the KMIP store's key but with a different value, so the key
  // returned tells which store was used.
  const std::string fileZivu = "zivu-from-the-file-store-32bytes";
  KeyStoreHome::WriteStore("file", TestModule::kSerial, TestModule::kPin,
                           {{4102, "01000000"},
                            {4104, Hex(kModuleKekUuid)},
                            {4108, KeyStoreHome::Seal(Hex(kModuleKek), Hex(fileZivu))}});
  const std::string kmipStore = KeyStoreHome::Path("/conf/tokens/vkhsm.conf");
  {
    // Exists only to read the KMIP store well once; the values it read must outlive it.
    Client client;
    ASSERT_TRUE(client.isFeatureEnabled());
  }
  std::filesystem::remove(kmipStore);
  // The first round leaves the file missing, the second puts damaged text in its place.
  for (const char* replaced : {"", "damaged\n"}) {
    SCOPED_TRACE(replaced);
    if (*replaced != '\0') test::PutFile(kmipStore, replaced);
    Client client;
    ASSERT_TRUE(client.isFeatureEnabled());
    std::string key;
    EXPECT_EQ(Zivu(client, &key), 0);
    EXPECT_EQ(key, kModuleZivu);
  }
  const std::string log = KeyStoreHome::Path("/logs/vekthsm.log");
  EXPECT_THAT(test::GetFile(log), testing::Not(testing::HasSubstr("backend changed")));

  KeyStoreHome::WriteStore("kmip", TestModule::kSerial, TestModule::kPin, {{4102, "00000000"}});
  Client client;
  ASSERT_TRUE(client.isFeatureEnabled());
  // Zivu cannot be used here, as it expects KMIP as the source. For the same reason as there, src
  // starts as the wrong answer.
  uint8_t buffer[32];
  uint32_t length = 32;
  Client::hsm_key_src src = Client::HSM_KEY_SRC_KMIP;
  ASSERT_EQ(client.getZivuKey(buffer, &length, &src), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), fileZivu);
  EXPECT_EQ(src, Client::HSM_KEY_SRC_FILE);
  EXPECT_THAT(test::GetFile(log),
              testing::HasSubstr("Key store backend changed from kmip to file"));
}

// A session on the test module, for the key operations.
class ModuleKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* error = nullptr;
    const CK_C_GetFunctionList getList = loadLibrary(module_.path().c_str(), &handle_, &error);
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&p11_), CKR_OK);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    // The session is optional because it needs p11_, which is known only once the module has
    // handed over its function list.
    session_.emplace(p11_);
    ASSERT_EQ(session_->Open(7), CKR_OK);
  }
  void TearDown() override {
    // Teardown runs in reverse: the session works through p11_, and p11_'s functions live in the
    // library, so unloading earlier would leave both pointing at code that is gone.
    session_.reset();
    (void)p11_->C_Finalize(nullptr);
    unloadLibrary(handle_);
  }

  // Looks up or makes a key under the prefix "east", so "zivu" becomes the label "east-zivu". The
  // length goes in as the room in out and comes back as the UUID's length.
  CK_RV GenerateOrGet(const char* name, std::string* uuid = nullptr) {
    char out[256];
    uint32_t length = sizeof out;
    const CK_RV rv =
        generateOrGetAESKey(p11_, session_->handle(), name, "east", nullptr, nullptr, out, &length);
    if (rv == CKR_OK && uuid != nullptr) uuid->assign(out, length);
    return rv;
  }

  KeyStoreHome home_;
  TestModule module_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR p11_ = nullptr;
  std::optional<TokenSession> session_;
};

TEST_F(ModuleKeys, GenerateOrGetFindsWhatItMadeAndMakesNothingAfterAFailedSearch) {
  std::string first;
  std::string second;
  ASSERT_EQ(GenerateOrGet("zivu", &first), CKR_OK);
  ASSERT_EQ(GenerateOrGet("zivu", &second), CKR_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(module_.Get("generated"), 1);

  // Labels made elsewhere may carry the terminator.
  module_.AddKey("elsewhere-uuid", std::string("east-dare\0", 10), std::string(32, 'd'));
  std::string found;
  // The stored label is 10 bytes, nine for "east-dare" and one for the terminator, yet the search
  // for "dare" must find it instead of generating a second key.
  ASSERT_EQ(GenerateOrGet("dare", &found), CKR_OK);
  EXPECT_EQ(found, "elsewhere-uuid");
  EXPECT_EQ(module_.Get("generated"), 1);

  // Both stages of a search can fail. Neither may be taken for "no such key", or a second key
  // would be made beside an existing one.
  for (const char* failing : {"find_init_result", "find_result"}) {
    SCOPED_TRACE(failing);
    module_.Set(failing, CKR_DEVICE_ERROR);
    EXPECT_EQ(GenerateOrGet("other"), CKR_DEVICE_ERROR);
    char out[256];
    uint32_t length = sizeof out;
    // Unlike its neighbours, getAESKey does not pass the device error on.
    EXPECT_EQ(getAESKey(p11_, session_->handle(), "other", "east", out, &length),
              CKR_ATTRIBUTE_VALUE_INVALID);
    uint8_t material[32];
    uint32_t materialLength = 0;
    EXPECT_EQ(generateOrImportOrGetAESKeyAndGetKeyMaterial(p11_, session_->handle(), false, "other",
                                                           "east", nullptr, material, out, &length,
                                                           material, &materialLength),
              CKR_DEVICE_ERROR);
    module_.Set(failing, 0);
    EXPECT_EQ(module_.Get("generated"), 1);
  }
  // A search that failed half-way left nothing open on the session.
  ASSERT_EQ(GenerateOrGet("zivu", &second), CKR_OK);
}

TEST_F(ModuleKeys, ValuesAndUuidsAreCheckedAgainstTheirRoom) {
  const std::string value(32, 'v');
  module_.AddKey("short", "east-short", value);
  uint8_t material[40];
  // Room is 32 bytes. A value of 33 is refused and length keeps its preset 7, while 31 and -1
  // succeed with lengths 31 and 0, so callers must check the length as well as the result.
  const struct {
    long valueLength;
    CK_RV rv;
    uint32_t length;
  } kCases[] = {{0, CKR_OK, 32},
                {-1, CKR_OK, 0},
                {31, CKR_OK, 31},
                {33, CKR_BUFFER_TOO_SMALL, 7},
                {64, CKR_BUFFER_TOO_SMALL, 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.valueLength);
    module_.Set("value_length", c.valueLength);
    memset(material, 0xEE, sizeof material);
    uint32_t length = 7;
    EXPECT_EQ(getKeyMaterialByUUID(p11_, session_->handle(), "short", material, &length), c.rv);
    EXPECT_EQ(length, c.length);
    // The first byte past the room, still holding the fill pattern if nothing was written beyond
    // 32.
    EXPECT_EQ(material[32], 0xEE);
  }
  module_.Set("value_length", 0);
  uint32_t length = 0;
  EXPECT_EQ(getKeyMaterialByUUID(p11_, session_->handle(), "missing", material, &length),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(getKeyMaterialByUUID(p11_, session_->handle(), std::string(256, 'u').c_str(), material,
                                 &length),
            CKR_ARGUMENTS_BAD);

  char uuid[8];
  uint32_t capacity = 5;  // "short" and no room for its terminator
  EXPECT_EQ(getAESKeyUUIDByName(p11_, session_->handle(),
                                reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("east-short")),
                                10, uuid, &capacity),
            CKR_ARGUMENTS_BAD);
  // Five letters and the terminator fit exactly.
  capacity = 6;
  EXPECT_EQ(getAESKeyUUIDByName(p11_, session_->handle(),
                                reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("east-short")),
                                10, uuid, &capacity),
            CKR_OK);
  EXPECT_STREQ(uuid, "short");

  // A module's UUID longer than the caller's room is refused, not copied.
  module_.AddKey(std::string(300, 'L'), "east-long", value);
  char out[256];
  uint32_t outLength = sizeof out;
  EXPECT_EQ(generateOrGetAESKey(p11_, session_->handle(), "long", "east", nullptr, nullptr, out,
                                &outLength),
            CKR_ARGUMENTS_BAD);
  // The key was found but its UUID did not fit; that is an error, not a reason to generate
  // another.
  EXPECT_EQ(module_.Get("generated"), 0);
  module_.Set("no_id", 1);
  outLength = sizeof out;
  EXPECT_NE(
      generateAESKey(p11_, session_->handle(), "noid", "east", nullptr, nullptr, out, &outLength),
      CKR_OK);
}

TEST_F(ModuleKeys, TemplatesFollowTheRequest) {
  char out[256];
  uint32_t length = sizeof out;
  // A caller's UUID adds one template entry, 9 against 8. Only the row with backend "file" expects
  // a private key; "kmip" and the upper-case "FILE" expect 0. The -1 values belong to refused rows
  // and are not compared.
  const struct {
    const char* name;
    const char* key;
    const char* uuid;
    const char* rekey;
    const char* backend;
    CK_RV rv;
    long size;
    long isPrivate;
  } kCases[] = {
      {"by name with a UUID", "a", "uuid-a", nullptr, "file", CKR_OK, 9, 1},
      {"by name", "b", nullptr, nullptr, "kmip", CKR_OK, 8, 0},
      {"a re-key", nullptr, nullptr, "uuid-a", "FILE", CKR_OK, 8, 0},
      {"a re-key with a name", "c", nullptr, "uuid-a", "file", CKR_ARGUMENTS_BAD, -1, -1},
      {"an empty re-key", nullptr, nullptr, "", "file", CKR_ARGUMENTS_BAD, -1, -1},
      {"an empty name", "", nullptr, nullptr, "file", CKR_ARGUMENTS_BAD, -1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Configuration::i()->setString("objectstore.backend", c.backend);
    const long before = module_.Get("generated");
    EXPECT_EQ(generateAESKey(p11_, session_->handle(), c.key, c.rekey ? nullptr : "east", c.uuid,
                             c.rekey, out, &length),
              c.rv);
    if (c.rv != CKR_OK) {
      // A refused request must be turned down before the module generates anything.
      EXPECT_EQ(module_.Get("generated"), before);
      continue;
    }
    EXPECT_EQ(module_.Get("template_size"), c.size);
    EXPECT_EQ(module_.Get("private"), c.isPrivate);
  }
  const std::string value(32, 'i');
  uint8_t material[32];
  uint32_t materialLength = 0;
  length = sizeof out;
  ASSERT_EQ(importAESKeyAndGetKeyMaterial(p11_, session_->handle(), "imported", "east",
                                          reinterpret_cast<const uint8_t*>(value.data()), nullptr,
                                          out, &length, material, &materialLength),
            CKR_OK);
  EXPECT_EQ(module_.Get("template_size"), 9);
  // The backend is still "file" from the last row, yet an imported key is not private.
  EXPECT_EQ(module_.Get("private"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(material), materialLength), value);
  EXPECT_EQ(importAESKeyAndGetKeyMaterial(p11_, session_->handle(), "imported", "",
                                          reinterpret_cast<const uint8_t*>(value.data()), nullptr,
                                          out, &length, material, &materialLength),
            CKR_ARGUMENTS_BAD);

  // An existing key wins over the caller's value.
  const std::string other(32, 'o');
  length = sizeof out;
  ASSERT_EQ(
      generateOrImportOrGetAESKeyAndGetKeyMaterial(
          p11_, session_->handle(), true, "imported", "east", nullptr,
          reinterpret_cast<const uint8_t*>(other.data()), out, &length, material, &materialLength),
      CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(material), materialLength), value);
}

TEST_F(ModuleKeys, SlotsAndOfficersAndServers) {
  CK_SLOT_ID slot = 99;
  const std::string longLabel(33, 't');
  // Serials have 16 characters and labels 32 at most in PKCS#11, so 17 and 33 are bad arguments.
  // "TESTSERIAL" is merely a prefix of the real serial and matches nothing, and a serial given
  // with a label needs both to match.
  const struct {
    const char* slotText;
    const char* serial;
    const char* token;
    bool freeToken;
    int result;
    CK_SLOT_ID slot;
  } kCases[] = {
      {"-1", nullptr, nullptr, false, CKR_ARGUMENTS_BAD, 99},
      {"abc", nullptr, nullptr, true, 0, 0},
      {"3", nullptr, nullptr, false, 0, 3},
      {nullptr, nullptr, nullptr, false, CKR_ARGUMENTS_BAD, 99},
      {nullptr, "TESTSERIAL0000012", nullptr, false, CKR_ARGUMENTS_BAD, 99},
      {nullptr, nullptr, longLabel.c_str(), false, CKR_ARGUMENTS_BAD, 99},
      {nullptr, "TESTSERIAL000001", nullptr, false, 0, 7},
      {nullptr, "TESTSERIAL", nullptr, false, CKR_GENERAL_ERROR, 99},
      {nullptr, nullptr, "test token", false, 0, 7},
      {nullptr, "TESTSERIAL000001", "other", false, CKR_GENERAL_ERROR, 99},
      {nullptr, "TESTSERIAL000001", nullptr, true, CKR_GENERAL_ERROR, 99},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.slotText ? c.slotText : "") + "/" + (c.serial ? c.serial : "") +
                 "/" + (c.token ? c.token : ""));
    // 99 is no slot of the module, so it shows that a failed search leaves the caller's slot
    // alone.
    slot = 99;
    EXPECT_EQ(findSlot(p11_, c.slotText, c.serial, c.token, c.freeToken, slot), c.result);
    EXPECT_EQ(slot, c.slot);
  }
  module_.Set("empty_slots", 2);
  slot = 99;
  EXPECT_EQ(findSlot(p11_, nullptr, "TESTSERIAL000001", nullptr, slot), 0);
  EXPECT_EQ(slot, 7U);
  CK_TOKEN_INFO info;
  ASSERT_EQ(p11_->C_GetTokenInfo(7, &info), CKR_OK);
  EXPECT_EQ(findSlot(p11_, info, slot), 0);
  // One changed character in the serial is enough for the token not to be recognised.
  info.serialNumber[0] = 'X';
  EXPECT_EQ(findSlot(p11_, info, slot), CKR_GENERAL_ERROR);

  EXPECT_EQ(validateSOPIN(p11_, 7, "1234"), 0);
  EXPECT_EQ(validateSOPIN(p11_, 7, "0000"), EINVAL);
  EXPECT_EQ(validateSOPIN(p11_, 3, "1234"), EINVAL);
  EXPECT_EQ(module_.Get("sessions"), 1);  // The fixture's own.
  EXPECT_TRUE(isServerActive(p11_, session_->handle(), "10.0.0.1"));
  // A search that fails counts as an inactive server, since the function has only a bool to answer
  // with.
  module_.Set("find_init_result", CKR_DEVICE_ERROR);
  EXPECT_FALSE(isServerActive(p11_, session_->handle(), "10.0.0.1"));
}

}  // namespace
}  // namespace vekt::fs
