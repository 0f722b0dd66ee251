/*
 * Drives the loader that finds OpenSSL at run time, through its init() and through the forwarding
 * functions that load on first use. The tests steer it by overwriting the global lists of library
 * names and then check the report, or what a forwarder returns when a name is absent. A successful
 * load lasts for the process, so each test counts on starting in a process where nothing has been
 * loaded yet.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "ossl/ossl.h"
#include "tests/support/sandbox/paths.h"

namespace vekt::fs {
namespace {

using testing::MatchesRegex;

std::string Load(int expected) {
  // Each expectation matches the whole report, so old text left in the string would show.
  std::string report = "stale";
  EXPECT_EQ(OsslDyn::getInstance()->init(&report), expected);
  return report;
}

TEST(Loader, ReportsEachMissingLibraryAndTriesAgain) {
  OSSL_SSL_LIBRARY[0] = OSSL_CRYPTO_LIBRARY[0] = "absent1.so";
  OSSL_SSL_LIBRARY[1] = OSSL_CRYPTO_LIBRARY[1] = "absent2.so";
  const std::string errors = "absent1.so: [^\n]*\nabsent2.so: [^\n]*\n";
  EXPECT_THAT(Load(-1), MatchesRegex(errors + "Cannot load libssl, file not found in common "
                                              "locations, Exiting...\nCannot Initialize OpenSSL"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(ossl::BIO_s_mem(), nullptr);
  // The null arguments never reach OpenSSL, because no library is loaded. Each forwarder returns
  // its own failure value: null, -1, or 0 for ERR_get_error.
  EXPECT_EQ(ossl::RAND_bytes(nullptr, 0), -1);
  EXPECT_EQ(ossl::BIO_ctrl(nullptr, 0, 0, nullptr), -1);
  EXPECT_EQ(ossl::ERR_get_error(), 0u);
  ossl::BIO_free_all(nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex("([^:]*ossl_dyn.cc:[0-9]+: " + errors +
                           "[^\n]*\nCannot Initialize OpenSSL){5}"));

  // Now libssl loads from the second name while libcrypto still fails. The next attempt keeps the
  // loaded libssl and goes on with libcrypto alone.
  OSSL_SSL_LIBRARY[1] = "libssl.so.3";
  EXPECT_THAT(Load(-1), MatchesRegex("Loaded libssl dynamically from libssl.so.3\n" + errors +
                                     "Cannot Initialize OpenSSL"));
  OSSL_CRYPTO_LIBRARY[0] = "libcrypto.so.3";
  EXPECT_EQ(Load(0),
            "libssl is already loaded \nLoaded libcrypto dynamically from libcrypto.so.3\n");
  EXPECT_EQ(Load(0), "Dynamic Loading OpenSSL already initialised");
  EXPECT_NE(ossl::BIO_s_mem(), nullptr);
}

TEST(Loader, OlderNamesStandInForNewer) {
  const std::string stub = test::BuildDir() + "/lib/libold_openssl_stub.so";
  OSSL_SSL_LIBRARY[0] = OSSL_CRYPTO_LIBRARY[0] = stub.c_str();
  // The stub lacks this name, so the call lands on its SSL_library_init, which takes no arguments
  // and returns 41.
  EXPECT_EQ(ossl::OPENSSL_init_ssl(7, nullptr), 41);
  EVP_MD_CTX* context = ossl::EVP_MD_CTX_new();
  ASSERT_NE(context, nullptr);
  ossl::EVP_MD_CTX_free(context);
  // The stub's context is a static int that its destroy function increments, so it can be read
  // after the free, and 1 means destroyed once.
  EXPECT_EQ(*reinterpret_cast<int*>(context), 1);
  EXPECT_EQ(ossl::X509_get_version(nullptr), -1);
}

TEST(Loader, NewerNamesStandInForOlder) {
  EXPECT_EQ(ossl::SSL_library_init(), 1);
  EVP_MD_CTX* context = ossl::EVP_MD_CTX_create();
  ASSERT_NE(context, nullptr);
  // No newer name stands in for this one, so it reports failure and the context still has to be
  // destroyed.
  EXPECT_EQ(ossl::EVP_MD_CTX_cleanup(context), -1);
  ossl::EVP_MD_CTX_destroy(context);
  ossl::HMAC_CTX_init(nullptr);
}

TEST(Loader, PairWithNeitherNameFails) {
  // The maths library can be opened but has neither name of any pair, so the forwarders must
  // return their failure values.
  OSSL_SSL_LIBRARY[0] = OSSL_CRYPTO_LIBRARY[0] = "libm.so.6";
  EXPECT_EQ(ossl::SSL_library_init(), -1);
  EXPECT_EQ(ossl::OPENSSL_init_ssl(0, nullptr), -1);
  EXPECT_EQ(ossl::EVP_MD_CTX_new(), nullptr);
}

TEST(Loader, RacingFirstCallsLoadOnce) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> loads = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2 == 0) loads += Load(0).starts_with("Loaded");
      EXPECT_NE(ossl::EVP_sha256(), nullptr);
    });
  }
  // Clearing the vector joins the threads, so `loads` is final when it is read.
  threads.clear();
  // It may be 0: when an odd thread's EVP_sha256 loads the libraries first, no Load() reports
  // "Loaded".
  EXPECT_LE(loads, 1);
}

}  // namespace
}  // namespace vekt::fs
