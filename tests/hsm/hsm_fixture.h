#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

inline std::string Python() { return "/usr/bin/python3"; }
inline std::string Oracle() { return test::SourceDir() + "/tests/hsm/store_oracle.py"; }

// Runs a program and returns what it printed; fails the test on a non-zero exit.
inline std::string RunTool(const std::vector<std::string>& argv, std::string_view input = {}) {
  const test::ProgramResult result = test::RunProgram(argv, input);
  EXPECT_EQ(result.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                              << result.output;
  return result.output;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The store, settings and administrator files a key store needs, under this process's VEKT_HOME.
class KeyStoreHome {
 public:
  KeyStoreHome() {
    std::filesystem::create_directories(Path("/conf/tokens"));
    test::PutFile(Path("/conf/daemon.conf"), "vekt.daemon.user=root\n");
    Settings(
        "objectstore.backend = file\nobjectstore.usealtbackend = false\n"
        "objectstore.altbackend = kmip\n");
  }

  static std::string Path(const std::string& suffix) { return test::HomeDir() + suffix; }

  void Settings(const std::string& text) {
    test::PutFile(settingsPath_, text);
    setenv("VEKTHSM_CONF", settingsPath_.c_str(), 1);
  }
  const std::string& settingsPath() const { return settingsPath_; }

  // A store file written by the independent writer. `records` maps a record type to hex.
  static void WriteStore(const std::string& kind, const std::string& serial, const std::string& pin,
                         const std::vector<std::pair<int, std::string>>& records) {
    std::string json = "{\"serial\": \"" + serial + "\", \"pin\": \"" + pin +
                       "\", \"passphrase\": \"vekt.hsm.store.1\", \"records\": {";
    for (size_t i = 0; i < records.size(); ++i) {
      json += (i ? ", \"" : "\"") + std::to_string(records[i].first) + "\": \"" +
              records[i].second + "\"";
    }
    json += "}}";
    RunTool({Python(), Oracle(), "write", kind, Path(StoreName(kind))}, json);
  }
  static std::string StoreName(const std::string& kind) {
    return kind == "kmip" ? "/conf/tokens/vkhsm.conf" : "/conf/tokens/vkhsm-file.conf";
  }

  // The 32 bytes sealed under `key` by the independent writer, in hex.
  static std::string Seal(const std::string& keyHex, const std::string& plainHex) {
    std::string sealed = RunTool({Python(), Oracle(), "seal", keyHex, plainHex});
    while (!sealed.empty() && sealed.back() == '\n') sealed.pop_back();
    return sealed;
  }

 private:
  std::string settingsPath_ = Path("/conf/vekthsm.conf");
};

// The test module, installed as the default module and held open so that its state outlives the
// key store's unloading of it.
class TestModule {
 public:
  TestModule() {
    const std::string built = test::BuildDir() + "/lib/libvekt_test_pkcs11.so";
    std::filesystem::create_directories(KeyStoreHome::Path("/lib"));
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(built, path_);
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    set_ = reinterpret_cast<void (*)(const char*, long)>(dlsym(handle_, "TestModuleSet"));
    get_ = reinterpret_cast<long (*)(const char*)>(dlsym(handle_, "TestModuleGet"));
    add_ =
        reinterpret_cast<void (*)(const char*, const char*, const unsigned char*, unsigned long)>(
            dlsym(handle_, "TestModuleAddKey"));
  }
  ~TestModule() { dlclose(handle_); }

  void Set(const char* name, long value) { set_(name, value); }
  long Get(const char* name) { return get_(name); }
  void AddKey(const std::string& uuid, const std::string& label, const std::string& value) {
    add_(uuid.c_str(), label.c_str(), reinterpret_cast<const unsigned char*>(value.data()),
         value.size());
  }
  const std::string& path() const { return path_; }

  static constexpr char kSerial[] = "TESTSERIAL000001";
  static constexpr char kPin[] = "1234";

 private:
  std::string path_ = KeyStoreHome::Path("/lib/libVektPkcs11_kmip.so");
  void* handle_ = nullptr;
  void (*set_)(const char*, long) = nullptr;
  long (*get_)(const char*) = nullptr;
  void (*add_)(const char*, const char*, const unsigned char*, unsigned long) = nullptr;
};

}  // namespace vekt::fs
