/*
 * Exercises the node's HSM helpers: finding and loading a PKCS#11 module, writing the log, and
 * reading the cluster name, key files and KMIP version texts. The tests put small files under the
 * directory that KeyStoreHome::Path gives, call a helper, and check its result code together with
 * what it did to the caller's buffers. The log file, the log level and VEKT_HOME are shared by the
 * whole process, so the log test sets the level and the variable back after changing them.
 */
#include <gmock/gmock.h>

#include "hsm/encoding.h"
#include "hsm/hsm_client.h"
#include "hsm/hsm_log.h"
#include "hsm/module_loader.h"
#include "hsm/token_state.h"
#include "security/crypto/base64.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string LogPath() { return KeyStoreHome::Path("/logs/vekthsm.log"); }
// A missing log reads as an empty text, so a check for "nothing logged" holds whether or not the
// file was ever made.
std::string Log() { return std::filesystem::exists(LogPath()) ? test::GetFile(LogPath()) : ""; }

TEST(ModuleSearch, FirstUsableVendorModuleElseTheDefault) {
  const std::string base = KeyStoreHome::Path("/conf/hsm/pkcs11/");
  const std::string module = test::BuildDir() + "/lib/libvekt_test_pkcs11.so";
  std::filesystem::create_directories(base);
  // This has to run before the default module is put in place: with neither a vendor module nor
  // the default, the search gives an empty path.
  EXPECT_EQ(find_pkcs11_library(), "");

  const std::string fallback = KeyStoreHome::Path("/lib/libVektPkcs11_kmip.so");
  test::PutFile(fallback, "");
  EXPECT_EQ(find_pkcs11_library(), fallback);

  // The default module stays on disk through the whole table, so a case whose candidate is refused
  // must fall back to it and not to an empty path.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under base, link target
    std::string found;
  } kCases[] = {
      {"a vendor module beside a plain file",
       {{"plain", ""}, {"vendor/1.0/libvendor.so", module}},
       base + "vendor/1.0/libvendor.so"},
      {"a name that does not start with lib", {{"vendor/1.0/readme.txt", ""}}, fallback},
      {"a name too short", {{"vendor/1.0/libsub", ""}}, fallback},
      {"a link to a file",
       {{"vendor/2/libvendor.so", "@" + module}},
       base + "vendor/2/libvendor.so"},
      {"a dangling link", {{"vendor/2/libvendor.so", "@/no/such/file"}}, fallback},
      {"a directory in place of a module", {{"vendor/2/libvendor.so/x", ""}}, fallback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    for (const auto& [path, target] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(base + path).parent_path());
      // Only a target that starts with '@' becomes a symbolic link; otherwise an empty file is
      // made. The search accepts such an empty file, so it judges by name and kind of file and
      // loads nothing.
      if (!target.empty() && target[0] == '@') {
        std::filesystem::create_symlink(target.substr(1), base + path);
      } else {
        test::PutFile(base + path, "");
      }
    }
    EXPECT_EQ(find_pkcs11_library(), c.found);
  }
}

TEST(ModuleSearch, LoadingWantsTheEntryPoint) {
  // A made-up pointer value shows that a failed load leaves the caller's handle as it was. libz
  // can be opened but lacks the entry point, so this failure comes after the opening, unlike that
  // of the missing path below.
  void* handle = reinterpret_cast<void*>(0x1);
  const char* error = nullptr;
  EXPECT_EQ(loadLibrary("libz.so.1", &handle, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_THAT(error, HasSubstr("C_GetFunctionList"));
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(getP11LibraryPtr(), nullptr);
  EXPECT_EQ(loadLibrary("/no/such/module.so", &handle, &error), nullptr);
  EXPECT_NE(error, nullptr);
  // There is no result to check here: a null handle must simply be accepted.
  unloadLibrary(nullptr);

  // No module at all: one entry and no store.
  std::filesystem::remove_all(LogPath());
  // Construction reports no failure to the caller. A client without a module merely answers that
  // the feature is off, and the reason goes to the log.
  VektHSMClient client;
  EXPECT_FALSE(client.isFeatureEnabled());
  EXPECT_FALSE(client.doesDareKeyExist());
  EXPECT_THAT(Log(), HasSubstr("ERROR hsm_client.cc("));
  EXPECT_THAT(Log(), HasSubstr("initializeHSMifNeeded: Error loading PKCS#11 library: "));
}

TEST(KeyStoreLog, LevelsPathsAndNames) {
  // Taken before VEKT_HOME changes, because the variable is set back from this copy at the end.
  const std::string home = KeyStoreHome::Path("");
  vektHSMLog(true, true, HSM_LOG_DEBUG, "f", "file.cc", 1, "dropped %d", 1);
  EXPECT_EQ(Log(), "");
  vektHSMLog(true, true, HSM_LOG_INFO, "f", "file.cc", 12, "kept %s", "text");
  EXPECT_THAT(Log(), HasSubstr(" INFO file.cc(12) f: kept text\n"));
  // The entry that made the file gives it to the administrator, or says why not.
  EXPECT_THAT(Log(), HasSubstr("Cannot get UID and/or GID of vekt cluster administrator"));
  // Level names are matched with their case. A refused name is logged and leaves the level as it
  // was, so the DEBUG entry further down needs the second call.
  EXPECT_FALSE(setLogLevel("debug"));
  EXPECT_THAT(Log(), HasSubstr("Unknown value (debug) for log.level in configuration"));
  EXPECT_TRUE(setLogLevel("DEBUG"));
  vektHSMLog(true, true, HSM_LOG_DEBUG, "f", "file.cc", 1, "now %d", 2);
  EXPECT_THAT(Log(), HasSubstr(" DEBUG file.cc(1) f: now 2\n"));
  // The first flag asks for the prefix with level, file and function, the second for the line end.
  // Two calls can thus build one line: "a" without a line end, then "b" with one, give "ab\n".
  vektHSMLog(false, false, 5, "f", "file.cc", 1, "a");
  vektHSMLog(false, true, 5, "f", "file.cc", 1, "b");
  EXPECT_THAT(Log(), HasSubstr("\nab\n"));
  EXPECT_TRUE(setLogLevel("INFO"));
  EXPECT_EQ(getLogLevelString(5), "UNKNOWN LOG LEVEL");

  // The directory for the log does not exist under this home, so the entry cannot be written and a
  // message goes to stderr instead. The change takes effect at once, without any call to reopen
  // the log.
  setenv("VEKT_HOME", (home + "/nowhere").c_str(), 1);
  testing::internal::CaptureStderr();
  vektHSMLog(true, true, HSM_LOG_ERROR, "f", "file.cc", 1, "lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unable to open log file " + home + "/nowhere/logs/vekthsm.log for writing\n");
  setenv("VEKT_HOME", home.c_str(), 1);

  // Codes are matched one by one, not by range: 0x80000000 has a name, while 0x80000001 right
  // after it gets the text for unknown codes.
  const std::pair<CK_ULONG, const char*> kNames[] = {{0, "CKR_OK"},
                                                     {0xA0, "CKR_PIN_INCORRECT"},
                                                     {0x1C4, "CKR_PUBLIC_KEY_INVALID"},
                                                     {0x80000000, "CKR_VENDOR_DEFINED"},
                                                     {0x140, "UNKNOWN_PKCS11_ERROR"},
                                                     {0x80000001, "UNKNOWN_PKCS11_ERROR"}};
  for (const auto& [code, name] : kNames) EXPECT_STREQ(get_p11_error_string(code), name);
}

TEST(NodeFiles, ClusterNameAndKeyFiles) {
  KeyStoreHome home;
  const std::string clusters = KeyStoreHome::Path("/conf/vekt-clusters.conf");
  // The length is the capacity going in and the name's size coming out. "clusterten" has 10
  // characters, so a capacity of 10 is enough without room for a terminator and 9 gives E2BIG. A
  // line that ends right after the name is refused with EIO.
  const struct {
    const char* text;
    size_t capacity;
    int err;
    const char* name;
  } kCases[] = {
      {"clusterten secure=true x:7222\n", 10, 0, "clusterten"},
      {"clusterten secure=true\n", 9, E2BIG, ""},
      {"clusterten\n", 64, EIO, ""},
      {"", 64, EIO, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    test::PutFile(clusters, c.text);
    char name[64] = {};
    size_t length = c.capacity;
    EXPECT_EQ(get_current_cluster_name(name, &length), c.err);
    if (c.err == 0) {
      EXPECT_EQ(std::string(name, length), c.name);
    }
  }
  std::filesystem::remove(clusters);
  char name[8];
  size_t length = sizeof name;
  EXPECT_EQ(get_current_cluster_name(name, &length), ENOENT);

  const std::string dare = KeyStoreHome::Path("/conf/dare.master.key");
  uint8_t key[40];
  uint32_t keyLength = 0;
  EXPECT_EQ(getExistingDAREKey(key, nullptr), EINVAL);
  EXPECT_EQ(getExistingDAREKey(key, &keyLength), ENOENT);
  // Two hexadecimal digits make a byte, so 64 of them give 32 bytes of 0xAA, and the line end is
  // not counted.
  test::PutFile(dare, std::string(64, 'A') + "\n");
  ASSERT_EQ(getExistingDAREKey(key, &keyLength), 0);
  EXPECT_EQ(keyLength, 32U);
  EXPECT_EQ(key[31], 0xAA);
  memset(key, 0, sizeof key);
  // 66 digits would make 33 bytes. That is refused although the buffer has 40, and the cleared
  // buffer shows that nothing was copied.
  test::PutFile(dare, std::string(66, 'B'));
  EXPECT_EQ(getExistingDAREKey(key, &keyLength), EFBIG);
  EXPECT_EQ(key[0], 0);
  test::PutFile(dare, "XYZ");
  EXPECT_EQ(getExistingDAREKey(key, &keyLength), EINVAL);
  // A path that does not fit is cut, not refused: 8 bytes hold 7 characters and the terminator.
  // The answer is true although the file's content was just rejected, so only its presence counts.
  char path[8];
  uint32_t pathLength = sizeof path;
  EXPECT_TRUE(hasExistingDAREKey(path, &pathLength));
  EXPECT_EQ(std::string(path), dare.substr(0, 7));

  const std::string zivu = KeyStoreHome::Path("/conf/zivu.key");
  // Writes the key file as the reader expects it: the message sealed, turned from hexadecimal to
  // bytes, then put in base64. The leading space and the tail check that white space around the
  // text is ignored. A failed ASSERT leaves only this lambda, not the test.
  const auto writeZivu = [&](const std::string& message, const std::string& tail) {
    const std::string sealed =
        KeyStoreHome::Seal(Hex("vekt.hsm.zivu-key-file.key.v1..."), Hex(message));
    std::string bytes(sealed.size() / 2, '\0');
    uint32_t count = bytes.size();
    ASSERT_EQ(hexadecimalToBinary(sealed.c_str(), reinterpret_cast<uint8_t*>(bytes.data()), &count),
              0);
    test::PutFile(zivu, " " + base64_encode(bytes, false) + tail);
  };
  // A missing file gives -1 here, where the DARE reader gives ENOENT.
  EXPECT_EQ(getExistingZIVUKey(key, &keyLength), -1);
  // The second byte is the length of the key after it: 0x20 for 32 bytes here, 0x10 for 16 below.
  writeZivu("\x0a\x20" + std::string(32, 'Z'), "\n");
  // Zero is accepted going in, so the length is purely a result and callers must bring a buffer
  // that holds 32 bytes.
  keyLength = 0;
  ASSERT_EQ(getExistingZIVUKey(key, &keyLength), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), keyLength), std::string(32, 'Z'));
  // A well-formed message with a key of the wrong size gives EINVAL, and the buffer stays
  // untouched. A message that opens but starts with another byte gives EIO.
  writeZivu("\x0a\x10" + std::string(16, 'z'), "");
  memset(key, 0, sizeof key);
  EXPECT_EQ(getExistingZIVUKey(key, &keyLength), EINVAL);
  EXPECT_EQ(key[0], 0);
  writeZivu("\x12\x01x", "");
  EXPECT_EQ(getExistingZIVUKey(key, &keyLength), EIO);
  test::PutFile(zivu, "not base64!");
  EXPECT_EQ(getExistingZIVUKey(key, &keyLength), EINVAL);
  EXPECT_EQ(getExistingZIVUKey(key, nullptr), EINVAL);
}

TEST(NodeFiles, KmipVersionTexts) {
  kmip_version version = KMIP_1_0;
  EXPECT_EQ(getKMIPVersionEnum("1.4", &version), 0);
  EXPECT_EQ(version, KMIP_1_4);
  EXPECT_EQ(getKMIPVersionEnum("2.0", &version), EINVAL);
  // A refused text leaves the caller's version alone.
  EXPECT_EQ(version, KMIP_1_4);
  // The enum has a 2.0 value without a text, so turning a version into text can give an empty
  // string.
  EXPECT_EQ(getKMIPVersionString(KMIP_2_0), "");
  EXPECT_EQ(getKMIPVersionString(KMIP_1_2), "1.2");
  // Null counts as valid, so a true answer does not mean that there is a text to read.
  EXPECT_TRUE(isValidKMIPVersionString(nullptr));
  EXPECT_FALSE(isValidKMIPVersionString("1.5"));
  EXPECT_EQ(VektHSMClient::getHSMKeyTypeString(VektHSMClient::HSM_KEY_TYPE_DARE), "DARE");
  // A key type without a name is shown as its number.
  EXPECT_EQ(VektHSMClient::getHSMKeyTypeString(static_cast<VektHSMClient::hsm_key_type>(-1)), "-1");
}

}  // namespace
}  // namespace vekt::fs
