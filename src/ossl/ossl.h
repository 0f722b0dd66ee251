#pragma once

// OpenSSL for the rest of the library: write `ossl::BIO_new(...)` for `BIO_new(...)`. The first
// call loads OpenSSL. When that fails, or the function is missing, the result is null, 0 for an
// unsigned type and -1 for a signed one: compare with the success value, never test for truth.
//
// OpenSSL's convenience macros (`BIO_flush` and the like) expand to the global names; spell
// them out. Include this header from .cc files only.

#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <type_traits>

#include "ossl/ossl_dyn.h"

// Functions in older generations of OpenSSL, macros in this one.
#undef SSL_library_init
#undef EVP_MD_CTX_create
#undef EVP_MD_CTX_destroy
#undef EVP_MD_CTX_init

// From a list of up to eight types: the parameters `T1 p1, T2 p2`, and the arguments `p1, p2`.
#define VEKT_OSSL_PARAMS(...) __VA_OPT__(VEKT_OSSL_MAP(VEKT_OSSL_PARAM, __VA_ARGS__))
#define VEKT_OSSL_ARGS(...) __VA_OPT__(VEKT_OSSL_MAP(VEKT_OSSL_ARG, __VA_ARGS__))
#define VEKT_OSSL_PARAM(Type, name) Type name
#define VEKT_OSSL_ARG(Type, name) name
#define VEKT_OSSL_MAP(f, T, ...) f(T, p1) __VA_OPT__(, VEKT_OSSL_MAP2(f, __VA_ARGS__))
#define VEKT_OSSL_MAP2(f, T, ...) f(T, p2) __VA_OPT__(, VEKT_OSSL_MAP3(f, __VA_ARGS__))
#define VEKT_OSSL_MAP3(f, T, ...) f(T, p3) __VA_OPT__(, VEKT_OSSL_MAP4(f, __VA_ARGS__))
#define VEKT_OSSL_MAP4(f, T, ...) f(T, p4) __VA_OPT__(, VEKT_OSSL_MAP5(f, __VA_ARGS__))
#define VEKT_OSSL_MAP5(f, T, ...) f(T, p5) __VA_OPT__(, VEKT_OSSL_MAP6(f, __VA_ARGS__))
#define VEKT_OSSL_MAP6(f, T, ...) f(T, p6) __VA_OPT__(, VEKT_OSSL_MAP7(f, __VA_ARGS__))
#define VEKT_OSSL_MAP7(f, T, ...) f(T, p7) __VA_OPT__(, f(__VA_ARGS__, p8))

namespace vekt::fs::ossl {
namespace internal {

// An entry is null when the loaded library lacks the function.
struct Table {
#define VEKT_OSSL(name, library, Result, ...) Result (*name)(__VA_ARGS__);
#include "ossl/entry_points.inc"
};
extern Table table;

inline bool Loaded() {
  return OsslDyn::isInitialised.load(std::memory_order_acquire) || initOssl();
}

template <typename Result>
Result Failure() {
  if constexpr (std::is_signed_v<Result>) {
    return -1;
  } else {
    return Result();
  }
}

// Calls `own`, or `twin` in a library that has only that.
template <typename Result, typename... Args>
Result CallEither(Result (*const& own)(Args...), Result (*const& twin)(Args...), Args... args) {
  if (!Loaded()) return Failure<Result>();
  const auto function = own != nullptr ? own : twin;
  return function != nullptr ? function(args...) : Failure<Result>();
}

}  // namespace internal

#define VEKT_OSSL(name, library, Result, ...)                                  \
  inline Result name(VEKT_OSSL_PARAMS(__VA_ARGS__)) {                          \
    if (!internal::Loaded() || internal::table.name == nullptr) [[unlikely]] { \
      return internal::Failure<Result>();                                      \
    }                                                                          \
    return internal::table.name(VEKT_OSSL_ARGS(__VA_ARGS__));                  \
  }
#define VEKT_OSSL_PAIRED(...)
#include "ossl/entry_points.inc"

inline EVP_MD_CTX* EVP_MD_CTX_new() {
  return internal::CallEither(internal::table.EVP_MD_CTX_new, internal::table.EVP_MD_CTX_create);
}

inline EVP_MD_CTX* EVP_MD_CTX_create() {
  return internal::CallEither(internal::table.EVP_MD_CTX_create, internal::table.EVP_MD_CTX_new);
}

inline void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  internal::CallEither(internal::table.EVP_MD_CTX_free, internal::table.EVP_MD_CTX_destroy,
                       context);
}

inline void EVP_MD_CTX_destroy(EVP_MD_CTX* context) {
  internal::CallEither(internal::table.EVP_MD_CTX_destroy, internal::table.EVP_MD_CTX_free,
                       context);
}

inline int OPENSSL_init_ssl(uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  using internal::table;
  if (!internal::Loaded()) return -1;
  if (table.OPENSSL_init_ssl != nullptr) return table.OPENSSL_init_ssl(options, settings);
  return table.SSL_library_init != nullptr ? table.SSL_library_init() : -1;
}

inline int SSL_library_init() {
  using internal::table;
  if (!internal::Loaded()) return -1;
  if (table.SSL_library_init != nullptr) return table.SSL_library_init();
  return table.OPENSSL_init_ssl != nullptr ? table.OPENSSL_init_ssl(0, nullptr) : -1;
}

}  // namespace vekt::fs::ossl
