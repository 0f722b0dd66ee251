#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vekt/export.h"

namespace vekt::fs {

// The files tried for each library, in order. Bare names: the dynamic linker does the search.
VEKT_EXPORT extern const char* OSSL_SSL_LIBRARY[2];
VEKT_EXPORT extern const char* OSSL_CRYPTO_LIBRARY[2];

// Opens libssl and libcrypto while the process runs and fills the table behind "ossl/ossl.h".
// One object per process, never destroyed; nothing is ever unloaded. Thread-safe.
class VEKT_EXPORT OsslDyn {
 public:
  // Creating the loader loads nothing.
  static std::shared_ptr<OsslDyn> getInstance();

  // Loads whichever library is not open yet and replaces `*log` with a report. Returns 0 when
  // both are open, else -1; a failure is not remembered. A missing function is no failure.
  int init(std::string* log);

  // Set, with release order, once the table is complete.
  static std::atomic<bool> isInitialised;

 private:
  OsslDyn() = default;

  std::mutex mutex_;  // Guards the handles, and the table until `isInitialised` is set.
  void* pDynSslLib = nullptr;
  void* pDynCryptoLib = nullptr;
};

}  // namespace vekt::fs

// Loads OpenSSL if need be. On failure writes the loader's report to standard error.
extern "C" VEKT_EXPORT bool initOssl();
