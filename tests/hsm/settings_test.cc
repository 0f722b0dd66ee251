/*
 * Checks how the settings file is found, read, written back and used to choose a backend. Load
 * writes a text through the KeyStoreHome and reloads the Configuration singleton from it, after
 * which the tests ask the singleton for values or look at the file and the log. The singleton
 * outlives each test, so a test starts with a reload to replace what an earlier one left. Storing
 * goes the other way and merges memory into the lines already in the file.
 */
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "hsm/settings_file.h"
#include "hsm/token_state.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string SettingsLog() {
  const std::string path = KeyStoreHome::Path("/logs/vekthsm.log");
  return std::filesystem::exists(path) ? test::GetFile(path) : "";
}

class Settings : public ::testing::Test {
 protected:
  // The result tells whether the file could be read, not whether its lines were good: a malformed
  // line is logged and skipped, and the reload still succeeds.
  bool Load(const std::string& text) {
    home_.Settings(text);
    return Configuration::i()->reload(SimpleConfigLoader::i());
  }
  // The fallback text makes an unset key visible, where an empty default could pass for a value.
  std::string Text(const char* key) { return Configuration::i()->getString(key, "<unset>"); }

  KeyStoreHome home_;
};

TEST_F(Settings, LinesAreReadAsTheirKeysType) {
  // A line is cut at its '=' signs, leading ones are skipped and a third piece is dropped:
  // "==objectstore.type=x=y" gives the key objectstore.type and the value x. "= value" leaves a
  // single piece, so it has no value and is refused. A key given twice keeps its last value.
  const struct {
    const char* line;
    const char* key;
    const char* value;  // As a text; "<unset>" when the key stays unset.
    const char* warning;
  } kCases[] = {
      {"objectstore.backend = file # comment", "objectstore.backend", "file", nullptr},
      {"objectstore.backend = a = b", "objectstore.backend", "a", nullptr},
      {"==objectstore.type=x=y", "objectstore.type", "x", nullptr},
      {"   ", "objectstore.type", "<unset>", "Bad format on line 1, skip"},
      {"slots.removable =", "slots.removable", "<unset>", "Bad format on line 1, skip"},
      {"= value", "slots.removable", "<unset>", "Bad format on line 1, skip"},
      {"slots.removable = Yes", "slots.removable", "<unset>", "The value Yes is not a boolean"},
      {"slots.removable = TRUE", "slots.removable", "true", nullptr},
      {"token.kmip.read.timeout = 12abc", "token.kmip.read.timeout", "12", nullptr},
      {"token.kmip.read.timeout = abc", "token.kmip.read.timeout", "0", nullptr},
      {"foo = bar", "foo", "<unset>", "The following configuration is not supported: foo = bar"},
      {"log.level = INFO\r\nlog.level = DEBUG\n", "log.level", "DEBUG", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // Without this, a warning from an earlier case could satisfy the check of this one.
    std::filesystem::remove(KeyStoreHome::Path("/logs/vekthsm.log"));
    ASSERT_TRUE(Load(c.line));
    Configuration* settings = Configuration::i();
    std::string value = "<unset>";
    // A value has to be fetched with the getter of its key's type. An unsupported key such as foo
    // matches no case and stays "<unset>".
    switch (Configuration::getType(c.key)) {
      case CONFIG_TYPE_STRING:
        if (settings->hasString(c.key)) value = settings->getString(c.key, "");
        break;
      case CONFIG_TYPE_BOOL:
        if (settings->hasBool(c.key)) value = settings->getBool(c.key, false) ? "true" : "false";
        break;
      case CONFIG_TYPE_INT:
        // The default of -7 differs from each expected number, so the 0 for "abc" is shown to be a
        // stored value and not a missing one.
        value = std::to_string(settings->getInt(c.key, -7));
        break;
    }
    EXPECT_EQ(value, c.value);
    if (c.warning != nullptr) {
      EXPECT_THAT(SettingsLog(), HasSubstr(c.warning));
    }
  }
  EXPECT_EQ(Configuration::getType("OBJECTSTORE.BACKEND"), CONFIG_TYPE_UNSUPPORTED);
  EXPECT_EQ(Configuration::getType(""), CONFIG_TYPE_UNSUPPORTED);

  // A long line is read in pieces, each its own line.
  ASSERT_TRUE(Load("#" + std::string(1100, 'c') + "\nobjectstore.backend = file\n"));
  EXPECT_EQ(Text("objectstore.backend"), "file");
  EXPECT_THAT(SettingsLog(), HasSubstr("Bad format on line 2, skip"));
}

TEST_F(Settings, TheFileIsFoundByItsRules) {
  // The variable must be gone first, because it wins over the other places whenever it is set,
  // even to an empty text. Next comes the file under HOME if it exists, and last the fixed path.
  unsetenv("VEKTHSM_CONF");
  const std::string home = test::MakeTempDir();
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(SimpleConfigLoader::getConfigPath(), "/opt/vekt/conf/vekthsm.conf");
  test::PutFile(home + "/.config/softhsm2/softhsm2.conf", "objectstore.backend = file\n");
  EXPECT_EQ(SimpleConfigLoader::getConfigPath(), home + "/.config/softhsm2/softhsm2.conf");
  setenv("VEKTHSM_CONF", "", 1);
  EXPECT_EQ(SimpleConfigLoader::getConfigPath(), "");
  setenv("VEKTHSM_CONF", (home + "/missing").c_str(), 1);
  EXPECT_FALSE(Configuration::i()->reload(SimpleConfigLoader::i()));
  EXPECT_THAT(SettingsLog(), HasSubstr("Could not open the config file: " + home + "/missing"));
  // A failed reload does not bring back the old values; it leaves memory without them.
  EXPECT_EQ(Text("objectstore.backend"), "<unset>");
}

TEST_F(Settings, AStoreChangesOnlyWhatMemoryChanged) {
  const std::string before =
      "# settings\n"
      "objectstore.backend = file\n"
      "   \n"
      "objectstore.usealtbackend = false  # note\n"
      "#" +
      std::string(1500, 'c') +
      "\n"
      "slots.removable = TRUE\n"
      "directories.tokendir = /somewhere\n"
      "token.kmip.read.timeout = 12\n"
      "unknown.key = 1\n";
  const std::string path = home_.settingsPath();

  // Nothing changed: not a byte moves. ("TRUE" is no change only where it reads "true".)
  std::string plain = before;
  // Both words have four letters, so the expected text differs from the other in these bytes
  // alone.
  plain.replace(plain.find("TRUE"), 4, "true");
  ASSERT_TRUE(Load(plain));
  ASSERT_TRUE(Configuration::i()->store(SimpleConfigLoader::i()));
  EXPECT_EQ(test::GetFile(path), plain);

  // A bool whose text differs is written anew.
  ASSERT_TRUE(Load(before));
  ASSERT_TRUE(Configuration::i()->store(SimpleConfigLoader::i()));
  EXPECT_EQ(test::GetFile(path), plain);

  // After a failed reload memory lacks every key, and their lines keep their bytes.
  test::PutFile(path, before);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // The variable names a missing file just long enough to empty the memory, and then the real one
  // again, because the store below writes to the path it names at that time.
  setenv("VEKTHSM_CONF", (path + ".missing").c_str(), 1);
  EXPECT_FALSE(Configuration::i()->reload(SimpleConfigLoader::i()));
  setenv("VEKTHSM_CONF", path.c_str(), 1);
  Configuration::i()->setBool("objectstore.usealtbackend", true);
  // This number does not reach the file: the store leaves the timeout's line at 12, and the reload
  // at the end reads 12 back.
  Configuration::i()->setInt("token.kmip.read.timeout", 99);
  ASSERT_TRUE(Configuration::i()->store(SimpleConfigLoader::i()));
  std::string expected = before;
  // A rewritten line is built from key and value alone, so its trailing note is lost. Untouched
  // lines keep theirs.
  expected.replace(expected.find("objectstore.usealtbackend = false  # note"),
                   strlen("objectstore.usealtbackend = false  # note"),
                   "objectstore.usealtbackend = true");
  EXPECT_EQ(test::GetFile(path), expected);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The stored file must carry the mode that was set before the store, not a default one.
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(KeyStoreHome::Path("/conf")),
                          std::filesystem::directory_iterator()),
            3);  // tokens/, daemon.conf and the settings: no leftovers.
  ASSERT_TRUE(Configuration::i()->reload());
  EXPECT_TRUE(Configuration::i()->getBool("objectstore.usealtbackend", false));
  EXPECT_EQ(Configuration::i()->getInt("token.kmip.read.timeout", 0), 12);
}

TEST_F(Settings, AStoreThatCannotWriteFailsAndKeepsTheFile) {
  SKIP_UNLESS_ISOLATED();
  const std::string dir = test::MakeTempDir();
  // A tiny file system of its own lets the test run out of space. The settings take 3036 bytes of
  // the 8k, and the filler offers 16k, so it stops when the rest is used up.
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k"), 0);
  const std::string path = dir + "/vekthsm.conf";
  const std::string before = "objectstore.usealtbackend = false\n#" + std::string(3000, 'c') + "\n";
  test::PutFile(path, before);
  {
    // The inner block closes the filler before the end of the test; an open file would make umount
    // fail.
    std::ofstream filler(dir + "/filler");
    for (int i = 0; i < 4 && filler; ++i) filler << std::string(4096, 'f') << std::flush;
  }
  setenv("VEKTHSM_CONF", path.c_str(), 1);
  ASSERT_TRUE(Configuration::i()->reload(SimpleConfigLoader::i()));
  Configuration::i()->setBool("objectstore.usealtbackend", true);
  // The store must report the lack of space and leave the old content whole, not cut short.
  EXPECT_FALSE(Configuration::i()->store(SimpleConfigLoader::i()));
  EXPECT_EQ(test::GetFile(path), before);
  EXPECT_EQ(umount(dir.c_str()), 0);
}

TEST_F(Settings, TheBackendInForce) {
  ASSERT_TRUE(
      Load("objectstore.backend = kmip\nobjectstore.usealtbackend = true\n"
           "objectstore.altbackend = file\n"));
  // Two questions with different answers: getConfiguredBackend follows the alternate setting and
  // gives file, while getBackendStoreType keeps to objectstore.backend and gives kmip.
  bool alternate = false;
  EXPECT_EQ(getConfiguredBackend(&alternate), "file");
  EXPECT_TRUE(alternate);
  EXPECT_EQ(getBackendStoreType(), "kmip");
  ASSERT_TRUE(Load("log.level = INFO\n"));
  EXPECT_EQ(getBackendStoreType(), "kmip");
  EXPECT_THAT(SettingsLog(),
              HasSubstr("Missing objectstore.backend in configuration. Using default value: "
                        "kmip"));
}

}  // namespace
}  // namespace vekt::fs
