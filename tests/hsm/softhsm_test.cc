/*
 * Runs the HSM client against a real SoftHSM module. The fixture makes a token that holds a
 * key-encrypting key (KEK), links the module where the vendor search looks, and writes a file
 * store with the PIN, the KEK's UUID and two keys sealed under that KEK. A client then has to find
 * the module, log in and unseal the keys. Later tests vary the store, put the client behind the
 * KeyStore, switch backends, call the module directly and use many threads at once.
 */
#include <gmock/gmock.h>

#include <thread>

#include "hsm/hsm_client.h"
#include "hsm/key_operations.h"
#include "hsm/module_loader.h"
#include "hsm/token_session.h"
#include "proto/security.pb.h"
#include "security/key_store.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using ::testing::HasSubstr;
using Client = VektHSMClient;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kPin[] = "1234";
constexpr char kKekUuid[] = "core-kek-uuid-1";

const std::string kKek(32, 'K');
// The dots pad both texts to exactly 32 bytes, the size that the capacity checks below count on.
const std::string kZivu = "zivu-key-of-thirty-two-bytes....";
const std::string kDare = "dare-key-of-thirty-two-bytes....";

// Listing the directory opens a descriptor that is counted too. It is there in each count, so two
// results can be compared, but a single one is one too high.
int OpenDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// A SoftHSM token with a core KEK, found as a vendor module, and a file store that seals both
// keys under it.
class SoftHsm : public ::testing::Test {
 protected:
  // The order matters: the tool finds its token directory through SOFTHSM2_CONF, the script needs
  // the token that the tool made, and the store can be written only once the script has printed
  // the token's serial.
  void SetUp() override {
    const std::string dir = test::MakeTempDir();
    std::filesystem::create_directories(dir + "/tokens");
    test::PutFile(dir + "/softhsm2.conf",
                  "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\n");
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    RunTool({"softhsm2-util", "--init-token", "--free", "--label", "vekt", "--so-pin", "5678",
             "--pin", kPin});
    serial_ = RunTool({Python(), test::SourceDir() + "/tests/hsm/softhsm_setup.py", kSoftHsm, kPin,
                       kKekUuid, Hex(kKek)});
    while (!serial_.empty() && serial_.back() == '\n') serial_.pop_back();
    // PKCS#11 serial numbers are 16 characters long, so another length means that the tool or the
    // script failed, and going on would only hide that.
    ASSERT_EQ(serial_.size(), 16U);
    const std::string vendor = KeyStoreHome::Path("/conf/hsm/pkcs11/softhsm/2");
    std::filesystem::create_directories(vendor);
    std::filesystem::create_symlink(kSoftHsm, vendor + "/libsofthsm2.so");
    WriteStore();
  }

  // An empty sealedZivu stands for an intact key sealed here. Without the DARE key its record is
  // still written, but with no data. A client made before the call is not expected to notice the
  // change, so tests write first and then open a client.
  void WriteStore(const std::string& pin = kPin, const std::string& uuid = kKekUuid,
                  std::string sealedZivu = "", bool withDare = true) {
    if (sealedZivu.empty()) sealedZivu = KeyStoreHome::Seal(Hex(kKek), Hex(kZivu));
    KeyStoreHome::WriteStore("file", serial_, pin,
                             {{4102, "01000000"},
                              {4104, Hex(uuid)},
                              {4108, sealedZivu},
                              {4111, withDare ? KeyStoreHome::Seal(Hex(kKek), Hex(kDare)) : ""}});
  }

  // Opens a fresh client for each call, so it sees the store as last written. The key is assigned
  // only on success. The capacity may be lower than 32 to provoke an error, but never higher,
  // since the buffer has 32 bytes.
  static int Zivu(std::string* key, Client::hsm_key_src* src, uint32_t capacity = 32) {
    Client client;
    if (!client.isFeatureEnabled()) return -1;
    uint8_t buffer[32] = {};
    uint32_t length = capacity;
    const int err = client.getZivuKey(buffer, &length, src);
    if (err == 0) key->assign(reinterpret_cast<char*>(buffer), length);
    return err;
  }

  KeyStoreHome home_;
  std::string serial_;
};

TEST_F(SoftHsm, GivesTheKeysSealedInTheFileStore) {
  Client client;
  ASSERT_TRUE(client.isFeatureEnabled());
  EXPECT_TRUE(client.doesDareKeyExist());
  uint8_t buffer[40];
  uint32_t length = sizeof buffer;
  // Starts with the wrong source, so that the later check proves the call has set it.
  Client::hsm_key_src src = Client::HSM_KEY_SRC_KMIP;
  ASSERT_EQ(client.getZivuKey(buffer, &length, &src), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), kZivu);
  EXPECT_EQ(src, Client::HSM_KEY_SRC_FILE);
  // The length now holds a result, so it is set again to serve as the capacity. Exactly 32 is
  // enough.
  length = 32;
  ASSERT_EQ(client.getDareKey(buffer, &length, &src), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), kDare);
  EXPECT_THAT(test::GetFile(KeyStoreHome::Path("/logs/vekthsm.log")),
              HasSubstr("Successfully obtained ZIVU key (length 32)"));
  // The PIN must not appear in any entry of the log, including those of the login.
  EXPECT_THAT(test::GetFile(KeyStoreHome::Path("/logs/vekthsm.log")),
              ::testing::Not(HasSubstr(kPin)));
}

TEST_F(SoftHsm, FailuresHaveTheirOwnResults) {
  std::string damaged = KeyStoreHome::Seal(Hex(kKek), Hex(kZivu));
  // Two digits make a byte, so digit 40 changes byte 20. The choice between '0' and '1' makes sure
  // that the digit differs and is still hexadecimal, so the failure comes from unsealing and not
  // from parsing.
  damaged[40] = damaged[40] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string pin;
    std::string uuid;
    std::string sealed;
    uint32_t capacity;
    int err;
  } kCases[] = {
      {"a wrong PIN", "9999", kKekUuid, "", 32, EPERM},
      {"a KEK the token lacks", kPin, "no-such-uuid", "", 32, EIO},
      {"a changed byte", kPin, kKekUuid, damaged, 32, EIO},
      {"too small a buffer", kPin, kKekUuid, "", 31, EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteStore(c.pin, c.uuid, c.sealed);
    std::string key;
    Client::hsm_key_src src;
    EXPECT_EQ(Zivu(&key, &src, c.capacity), c.err);
  }
  WriteStore(kPin, kKekUuid, "", /*withDare=*/false);
  Client client;
  ASSERT_TRUE(client.isFeatureEnabled());
  EXPECT_FALSE(client.doesDareKeyExist());
  uint8_t buffer[32];
  uint32_t length = 32;
  Client::hsm_key_src src;
  EXPECT_EQ(client.getDareKey(buffer, &length, &src), ENOENT);
  // The capacity of 32 is replaced by 0, so a caller that looks only at the length does not take
  // the buffer for a key.
  EXPECT_EQ(length, 0U);
}

TEST_F(SoftHsm, TheSecurityCoreTakesTheKeyFromTheStore) {
  InstallHsmKeySource();
  KeyStore store;
  // The path does not exist, so success means that the key came from the installed source and not
  // from a file.
  ASSERT_EQ(store.SetKeyFile(ServerKey, "/no/such/key/file"), 0);
  Key key;
  ASSERT_EQ(store.GetKey(ServerKey, &key), 0);
  EXPECT_EQ(key.key(), kZivu);

  WriteStore("9999");
  EXPECT_EQ(store.SetKeyFile(ServerKey, "/no/such/key/file"), EINVAL);
  // The source is shared by the process and would otherwise serve later tests as well.
  HardwareKeySource::Install(nullptr);
}

TEST_F(SoftHsm, ABackendSwitchLastsAsLongAsTheClients) {
  // Both settings name kmip, but the fixture wrote a file store only, so the client has to switch
  // to file by itself.
  home_.Settings(
      "objectstore.backend = kmip\nobjectstore.usealtbackend = false\n"
      "objectstore.altbackend = kmip\n");
  {
    Client client;
    ASSERT_TRUE(client.isFeatureEnabled());
    // The switch is written to the settings file, where the module reads its backend, and not just
    // kept in memory.
    const std::string during = test::GetFile(home_.settingsPath());
    EXPECT_THAT(during, HasSubstr("objectstore.usealtbackend = true\n"));
    EXPECT_THAT(during, HasSubstr("objectstore.altbackend = file\n"));
    std::string key;
    Client::hsm_key_src src;
    uint8_t buffer[32];
    uint32_t length = 32;
    EXPECT_EQ(client.getZivuKey(buffer, &length, &src), 0);
  }
  // The inner block has destroyed the client by now, and with it the switch is taken back.
  EXPECT_THAT(test::GetFile(home_.settingsPath()),
              HasSubstr("objectstore.usealtbackend = false\n"));
}

TEST_F(SoftHsm, GenerateOrGetMakesOneKey) {
  void* handle = nullptr;
  const char* error = nullptr;
  const CK_C_GetFunctionList getList = loadLibrary(kSoftHsm, &handle, &error);
  ASSERT_NE(getList, nullptr) << error;
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  ASSERT_EQ(getList(&p11), CKR_OK);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[4];
  // Goes in as the room in the array and comes out as the number of slots.
  CK_ULONG count = 4;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  std::string values[2];
  for (std::string& value : values) {
    // Each round has its own session and login. The first makes the key and the second must find
    // it, which only works if the key belongs to the token and not to the session.
    TokenSession session(p11);
    ASSERT_EQ(session.Open(slots[0]), CKR_OK);
    ASSERT_EQ(session.Login(CKU_USER, kPin), CKR_OK);
    char uuid[256];
    uint32_t uuidLength = sizeof uuid;
    uint8_t material[32];
    uint32_t materialLength = 0;
    ASSERT_EQ(
        generateOrGetAESKeyAndGetKeyMaterial(p11, session.handle(), "zivu", "east", "zivu-uuid-1",
                                             nullptr, uuid, &uuidLength, material, &materialLength),
        CKR_OK);
    EXPECT_STREQ(uuid, "zivu-uuid-1");
    ASSERT_EQ(materialLength, 32U);
    value.assign(reinterpret_cast<char*>(material), materialLength);
  }
  EXPECT_EQ(values[0], values[1]);
  (void)p11->C_Finalize(nullptr);
  // Comes after C_Finalize, because that call still runs code inside the module.
  unloadLibrary(handle);

  // Counts the keys from a separate process, so the answer comes from the token itself. Equal
  // values alone would not show a second key with the same label.
  const std::string objects = RunTool({"pkcs11-tool", "--module", kSoftHsm, "--login", "--pin",
                                       kPin, "--list-objects", "--type", "secrkey"});
  size_t labelled = 0;
  // The step past each match is what ends the loop: without it, find would return the same place
  // again.
  for (size_t at = 0; (at = objects.find("label:      east-zivu\n", at)) != std::string::npos;
       ++at) {
    ++labelled;
  }
  EXPECT_EQ(labelled, 1U) << objects;
}

TEST_F(SoftHsm, ManyThreadsShareTheStore) {
  constexpr int kThreads = 8;
  // Each cycle opens a whole client, which derives the store's keys: milliseconds of processor
  // time each. 500 a thread took over four minutes on a loaded machine, near the time limit.
  constexpr int kCycles = 100;
  {
    std::string key;
    Client::hsm_key_src src;
    ASSERT_EQ(Zivu(&key, &src), 0);  // Loads what stays loaded, so that the count is fair.
  }
  // Counted after the first client and before the threads start, so a descriptor left open by any
  // of the 800 cycles shows up at the end.
  const int before = OpenDescriptors();
  // Threads only count here, and the totals are checked after the joins. Failed calls and wrong
  // keys are kept apart, because a wrong key would mean that clients mix up their data.
  std::atomic<int> failures = 0;
  std::atomic<int> wrongKeys = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        std::string key;
        Client::hsm_key_src src;
        if (Zivu(&key, &src) != 0) {
          ++failures;
        } else if (key != kZivu) {
          ++wrongKeys;
        }
      }
    });
  }
  // One thread may hold two clients at once.
  {
    Client first;
    // A lock that the same thread cannot take twice would hang here, while the other threads are
    // still opening and closing clients.
    Client second;
    EXPECT_TRUE(second.isFeatureEnabled());
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrongKeys, 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace vekt::fs
