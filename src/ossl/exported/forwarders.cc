// OpenSSL's names, exported from the shared object under its own version node. This file must
// never reach an executable: unversioned, these would capture the calls of OpenSSL itself.

#define OPENSSL_SUPPRESS_DEPRECATED
#include "ossl/ossl.h"

#define VEKT_OSSL(name, library, Result, ...)                         \
  extern "C" VEKT_EXPORT Result name(VEKT_OSSL_PARAMS(__VA_ARGS__)) { \
    return vekt::fs::ossl::name(VEKT_OSSL_ARGS(__VA_ARGS__));         \
  }
#define VEKT_OSSL_PRIVATE(...)
#include "ossl/entry_points.inc"
