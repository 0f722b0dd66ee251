#include "ossl/ossl_dyn.h"

#include <dlfcn.h>

#include <cstdio>
#include <span>

#include "ossl/ossl.h"

namespace vekt::fs {

const char* OSSL_SSL_LIBRARY[2] = {"libssl.so.3", "libssl.so"};
const char* OSSL_CRYPTO_LIBRARY[2] = {"libcrypto.so.3", "libcrypto.so"};

std::atomic<bool> OsslDyn::isInitialised{false};
ossl::internal::Table ossl::internal::table;

namespace {

enum LibraryId { kSsl, kCrypto };

struct Library {
  LibraryId id;
  const char* name;
  std::span<const char* const> candidates;
  const char* lastWords;  // Closes the report when no candidate opens.
};

constexpr Library kLibSsl = {
    kSsl, "libssl", OSSL_SSL_LIBRARY,
    "Cannot load libssl, file not found in common locations, Exiting...\n"};
constexpr Library kLibCrypto = {kCrypto, "libcrypto", OSSL_CRYPTO_LIBRARY, ""};

// A library that depends on this one would hand back our own forwarder, which would call itself.
void* linkSym(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  Dl_info theirs;
  Dl_info ours;
  if (address != nullptr && dladdr(address, &theirs) != 0 && dladdr(&kLibSsl, &ours) != 0 &&
      theirs.dli_fbase == ours.dli_fbase) {
    return nullptr;
  }
  return address;
}

void FillTable(LibraryId id, void* handle) {
  auto link = [&]<typename Function>(Function*& entry, LibraryId home, const char* name) {
    if (home == id) entry = reinterpret_cast<Function*>(linkSym(handle, name));
  };
#define VEKT_OSSL(name, library, ...) link(ossl::internal::table.name, library, #name);
#include "ossl/entry_points.inc"
  dlerror();  // The host must not find the error of a name that this generation lacks.
}

// Appends what happened to `report`.
bool Load(const Library& library, void*& handle, std::string& report) {
  const std::string name = library.name;
  if (handle != nullptr) {
    report += name + " is already loaded \n";
    return true;
  }
  std::string errors;
  for (const char* file : library.candidates) {
    dlerror();
    void* opened = dlopen(file, RTLD_NOW);
    const char* error = dlerror();
    if (opened != nullptr && error == nullptr) {
      handle = opened;
      FillTable(library.id, handle);
      report += "Loaded " + name + " dynamically from " + file + "\n";
      return true;
    }
    errors += error != nullptr ? error : "Cannot load " + name + ", at " + file;
    errors += '\n';
    if (opened != nullptr) dlclose(opened);
  }
  report += errors + library.lastWords;
  return false;
}

}  // namespace

std::shared_ptr<OsslDyn> OsslDyn::getInstance() {
  static const auto* const instance = new std::shared_ptr<OsslDyn>(new OsslDyn);
  return *instance;
}

int OsslDyn::init(std::string* log) {
  std::lock_guard lock(mutex_);
  if (isInitialised.load(std::memory_order_relaxed)) {
    *log = "Dynamic Loading OpenSSL already initialised";
    return 0;
  }
  log->clear();
  if (!Load(kLibSsl, pDynSslLib, *log) || !Load(kLibCrypto, pDynCryptoLib, *log)) {
    *log += "Cannot Initialize OpenSSL";
    return -1;
  }
  isInitialised.store(true, std::memory_order_release);
  return 0;
}

}  // namespace vekt::fs

bool initOssl() try {
  std::string log;
  if (vekt::fs::OsslDyn::getInstance()->init(&log) == 0) return true;
  std::fprintf(stderr, "%s:%d: %s", __FILE__, __LINE__, log.c_str());
  return false;
} catch (const std::exception&) {
  return false;
}
