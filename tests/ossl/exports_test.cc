/*
 * Checks the built shared library from outside, by running programs and reading their output.
 * Symbol listings show that the listed OpenSSL names are exported under the library's own version
 * and that it does not depend on OpenSSL at link time. Helper programs then compute known digests
 * through those names and fetch a page over HTTPS, where the dynamic linker's log shows which
 * library each call was bound to. The tests need nm, readelf and openssl on the path and the
 * helpers in the build directory.
 */
#include <gmock/gmock.h>

#include <set>
#include <sstream>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::test {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string Library() { return BuildDir() + "/lib/libvektclient.so"; }

TEST(Exports, AreTheListedNamesUnderOurOwnVersion) {
  const std::string defined = RunProgram({"nm", "-D", "--defined-only", Library()}).output;
  std::set<std::string> names;
// The include below expands one of these two macros for each entry: public names are collected,
// and private ones must not occur anywhere in the symbol list.
#define VEKT_OSSL(name, ...) names.insert(#name);
#define VEKT_OSSL_PRIVATE(name, ...) EXPECT_THAT(defined, Not(HasSubstr(#name)));
#include "ossl/entry_points.inc"
  // A set drops duplicates, so this counts distinct names and has to be raised with each public
  // entry added.
  EXPECT_EQ(names.size(), 150u);
  for (const std::string& name : names) {
    // " T " marks a global function and "@@" its default version. The leading blank and the final
    // newline keep a longer name or version from matching.
    EXPECT_TRUE(defined.find(" T " + name + "@@VEKT_1\n") != std::string::npos) << name;
  }

  const std::string needs = RunProgram({"readelf", "-dV", Library()}).output;
  // Shows that readelf gave real output; the searches for absent words below would also pass on an
  // empty text.
  EXPECT_THAT(needs, HasSubstr("[libc.so"));
  for (const char* word : {"libssl", "libcrypto", "Name: OPENSSL_"}) {
    EXPECT_EQ(needs.find(word), std::string::npos) << word;
  }
}

TEST(Exports, ComputePublishedVectors) {
  // FIPS 180-4 "abc", RFC 4231 case 2, and case 14 of the GCM submission.
  EXPECT_EQ(RunProgram({BuildDir() + "/bin/ossl_forwarders"}).output,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843\n"
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919\n");
}

TEST(Exports, NeverForwardToThemselves) {
  // Given our own library as the OpenSSL to load, the program must fail its first digest and exit
  // with 2, not call itself without end.
  EXPECT_EQ(RunProgram({BuildDir() + "/bin/ossl_forwarders", Library()}).status, 2);
}

TEST(Exports, DoNotCaptureOtherLibrariesCalls) {
  const std::string pem = MakeTempDir() + "/server.pem";
  // The client connects by address and checks the certificate, so the address has to be in its
  // subjectAltName. Key and certificate share one file.
  ASSERT_EQ(
      RunProgram({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=test",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", pem, "-out", pem})
          .status,
      0);
  // Port 0 lets the system choose a free port, which the server then reports in its ACCEPT line.
  Subprocess server(
      {"openssl", "s_server", "-www", "-no_dhe", "-cert", pem, "-accept", "127.0.0.1:0"});
  const std::string accept = server.ReadLine();
  ASSERT_THAT(accept, testing::StartsWith("ACCEPT "));

  for (const char* order : {"first", "last"}) {
    SCOPED_TRACE(order);
    const std::string log = MakeTempDir() + "/bindings";
    Subprocess host(
        {BuildDir() + "/bin/ossl_https_ours_" + order, "https://" + accept.substr(7), pem},
        {"LD_BIND_NOW=1", "LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + log});
    // The dynamic linker appends the process id to the name given in LD_DEBUG_OUTPUT.
    const std::string logFile = log + "." + std::to_string(host.pid());
    EXPECT_THAT(host.ReadAll(), HasSubstr("<HTML>"));
    ASSERT_EQ(host.Wait(), 0);

    int checked = 0;
    std::istringstream lines(GetFile(logFile));
    for (std::string line; std::getline(lines, line);) {
      const size_t to = line.find(" to ");
      for (const char* user : {"/libssl.so", "/libcrypto.so", "/libcurl.so"}) {
        // A binding line names the calling library before " to " and the provider after it. A name
        // that is absent gives npos, which is greater than `to`, so such lines are skipped too.
        if (to == std::string::npos || line.find(user) > to) continue;
        ++checked;
        EXPECT_THAT(line.substr(to), Not(HasSubstr("libvektclient")));
      }
    }
    // Guards against an empty or unread log, with which the loop would pass without checking
    // anything.
    EXPECT_GT(checked, 100);
  }
}

}  // namespace
}  // namespace vekt::test
