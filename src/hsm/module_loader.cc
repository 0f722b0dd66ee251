#include "hsm/module_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/new_fd.h"
#include "hsm/hsm_log.h"

namespace vekt::fs {
namespace {

std::atomic<void*> pDynLib{nullptr};

// The loader's text lives only until its next call, which closing a handle is; callers get a copy
// that lasts until this thread loads again.
thread_local std::string lastError;

const char* KeepError(const char* error) {
  if (error == nullptr) return nullptr;
  lastError = error;
  return lastError.c_str();
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The one message without the function's name.
constexpr char kFoundVendor[] = "Found vendor %s\n";

bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

#define MODULE_LOG(...) HSM_LOG(DEBUG, __VA_ARGS__)

std::string find_vendor_library(const std::string& vendor_version_path) {
  const char* self = __func__;
  MODULE_LOG("%s: Looking for vendor library at %s\n", self, vendor_version_path.c_str());
  if (const Dir dir{OpenDirAboveStdio(vendor_version_path.c_str())}) {
    while (const dirent* entry = readdir(dir.get())) {
      if (IsDots(entry->d_name)) continue;
      MODULE_LOG("%s: Found entry %s\n", self, entry->d_name);
      if (strlen(entry->d_name) <= 6) {
        MODULE_LOG("%s: %s is not a real library name, returning dummy\n", self, entry->d_name);
        return "";
      }
      if (strncmp(entry->d_name, "lib", 3) != 0) {
        MODULE_LOG("%s: %s does not start with lib, returning dummy\n", self, entry->d_name);
        return "";
      }
      std::string path = vendor_version_path + "/" + entry->d_name;
      MODULE_LOG("%s: Found file %s\n", self, path.c_str());
      struct stat status;
      if (stat(path.c_str(), &status) != 0) {
        MODULE_LOG("%s: Cannot stat file %s\n", self, path.c_str());
        continue;
      }
      if (S_ISREG(status.st_mode)) {
        MODULE_LOG("%s: Found vendor library %s\n", self, path.c_str());
        return path;
      }
      MODULE_LOG("%s: %s is not a file\n", self, path.c_str());
    }
  }
  MODULE_LOG("%s: Cannot find vendor library, returning dummy\n", self);
  return "";
}

// The texts and the next step of one level of the search: the vendors, or a vendor's versions.
struct Level {
  const char* function;
  const char* found;
  const char* tested;
  const char* notDirectory;
  const char* directory;
  const char* library;
  const char* missing;  // Null where a miss says nothing.
  const char* separator;
  std::string (*next)(const std::string& path);
};

// The first module that a subdirectory of `path`, in listing order, yields.
std::string FirstInSubdirectories(const std::string& path, const Level& level) {
  const char* self = level.function;
  const Dir dir{OpenDirAboveStdio(path.c_str())};
  if (!dir) return "";
  while (const dirent* entry = readdir(dir.get())) {
    if (IsDots(entry->d_name)) continue;
    if (level.found == kFoundVendor) {
      MODULE_LOG(kFoundVendor, entry->d_name);
    } else {
      MODULE_LOG(level.found, self, entry->d_name);
    }
    const std::string child = path + level.separator + entry->d_name;
    MODULE_LOG(level.tested, self, child.c_str());
    struct stat status;
    if (stat(child.c_str(), &status) != 0) continue;
    if (!S_ISDIR(status.st_mode)) {
      MODULE_LOG(level.notDirectory, self, child.c_str());
      continue;
    }
    MODULE_LOG(level.directory, self, child.c_str());
    std::string library = level.next(child);
    if (!library.empty()) {
      MODULE_LOG(level.library, self, library.c_str());
      return library;
    }
    if (level.missing != nullptr) MODULE_LOG(level.missing, self, child.c_str());
  }
  return "";
}

std::string find_vendor_version_library(const std::string& vendor_path) {
  static constexpr Level kVersions = {"find_vendor_version_library",
                                      "%s: Found version %s\n",
                                      "%s: Testing for vendor %s\n",
                                      "%s: %s is not a directory\n",
                                      "%s: Found version directory %s\n",
                                      "%s: Returning vendor library %s\n",
                                      nullptr,
                                      "/",
                                      find_vendor_library};
  MODULE_LOG("%s: Looking for vendor version library at %s\n", kVersions.function,
             vendor_path.c_str());
  return FirstInSubdirectories(vendor_path, kVersions);
}

}  // namespace

std::string find_pkcs11_library() {
  const char* self = __func__;
  static constexpr Level kVendors = {"find_pkcs11_library",
                                     kFoundVendor,
                                     "%s: Testing for vendor %s\n",
                                     "%s:%s is not a directory\n",
                                     "%s: Found vendor version directory %s\n",
                                     "%s: Found vendor library %s\n",
                                     "%s: Cannot find vendor library at %s, continuing\n",
                                     "",
                                     find_vendor_version_library};
  const std::string home = VektHome();
  MODULE_LOG("VEKT_HOME is %s\n", home.c_str());
  const std::string hsm_home = home + "/conf/" + "hsm/pkcs11/";
  std::string default_pkcs11_library = home + "/lib/" + "libVektPkcs11_kmip.so";
  MODULE_LOG("HSM home is %s\n", hsm_home.c_str());
  std::string library = FirstInSubdirectories(hsm_home, kVendors);
  if (!library.empty()) return library;
  MODULE_LOG("%s: HSM directory does not exist. Looking for default library\n", self);
  MODULE_LOG("%s: Default library is %s\n", self, default_pkcs11_library.c_str());
  if (access(default_pkcs11_library.c_str(), R_OK) == 0) {
    MODULE_LOG("%s: Returning default library %s\n", self, default_pkcs11_library.c_str());
    return default_pkcs11_library;
  }
  return "";
}

CK_C_GetFunctionList loadLibrary(const char* module, void** moduleHandle, const char** pErrMsg) {
  std::string path;
  if (module != nullptr) {
    path = module;
  } else {
    path = find_pkcs11_library();
    if (path.empty()) return nullptr;
  }
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  pDynLib = handle;
  const char* error = KeepError(dlerror());
  *pErrMsg = error;
  if (handle == nullptr) return nullptr;
  if (error != nullptr) {
    dlclose(handle);
    pDynLib = nullptr;
    return nullptr;
  }
  void* entry = dlsym(handle, "C_GetFunctionList");
  error = KeepError(dlerror());
  *pErrMsg = error;
  if (error != nullptr || entry == nullptr) {
    dlclose(handle);
    pDynLib = nullptr;
    return nullptr;
  }
  *moduleHandle = handle;
  return reinterpret_cast<CK_C_GetFunctionList>(entry);
}

void* getP11LibraryPtr() { return pDynLib; }

void unloadLibrary(void* moduleHandle) {
  if (moduleHandle == nullptr) return;
  dlclose(moduleHandle);
  void* expected = moduleHandle;
  pDynLib.compare_exchange_strong(expected, nullptr);
}

}  // namespace vekt::fs
