/*
 * Makes the one `Security` object of each dispatch instance on first use and feeds it the options
 * of the cluster list. Construction loads OpenSSL and reads the log level from the environment.
 * Options arrive through the installed sink, are split into name and value, and go to the calling
 * thread's object.
 */
#include "security/security.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/cluster_conf.h"
#include "base/cpu_queue.h"
#include "ossl/ossl.h"
#include "security/security_log.h"

namespace vekt::fs {
namespace {

std::mutex security_mtx;  // Held while an object is made.
std::atomic<Security*> globSecurity_[MAX_INSTANCES];

// Without OpenSSL the object is made all the same; its ciphers then fail.
void LoadOpenSsl() {
  std::string report;
  const bool loaded = OsslDyn::getInstance()->init(&report) == 0;
  VEKT_SECURITY_LOG(loaded ? 2 : 0, "%s\n", report.c_str());
  // The library's threads still encrypt while the host runs its exit handlers.
  if (loaded) ossl::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void ReadLogLevel() {
  const char* text = std::getenv("VEKT_SECURITY_LOGLEVEL");
  // Only the exact texts 1 and 2 count; with anything else, such as 0 or 12, the level stays as it
  // is.
  if (text != nullptr && (std::strcmp(text, "1") == 0 || std::strcmp(text, "2") == 0)) {
    security_logLevel = text[0] - '0';
  }
  VEKT_SECURITY_LOG(1, "Security log level configured at level %d PROD_BUILD %d\n",
                    security_logLevel.load(), 1);
}

class OptionSink final : public ClusterOptionSink {
 public:
  int ParseClusterOptions(std::string_view cluster, std::string_view option) override {
    // A view need not end in a NUL, so both are copied; the copies live until the call returns.
    return fs::ParseClusterOptions(std::string(cluster).c_str(), std::string(option).c_str());
  }
  void SetClusterConfParsingDone() override { fs::SetClusterConfParsingDone(); }
};

}  // namespace

// The validator and the issuer take references to other bases, so the class must list the key
// store and blacklist before the validator, and the validator before the issuer.
Security::Security()
    : TicketAndKeyStore(geteuid()),
      TicketValidator(static_cast<KeyStore&>(*this), static_cast<Blacklist&>(*this)),
      TicketIssuer(static_cast<KeyStore&>(*this), static_cast<TicketValidator&>(*this), getuid()) {
  LoadOpenSsl();
  ReadLogLevel();
}

Security* Security::GetSecurityInstance() {
  std::atomic<Security*>& slot = globSecurity_[GetMyInstanceId()];
  if (Security* security = slot.load(std::memory_order_acquire)) return security;
  std::lock_guard lock(security_mtx);
  // Looks again under the lock, as another thread may have made the object meanwhile. The mutex is
  // not recursive, so the constructor must not call `GetSecurityInstance`.
  if (slot == nullptr) slot = new Security;
  return slot;
}

int ParseClusterOptions(const char* clusterName, const char* opt) {
  if (clusterName == nullptr || opt == nullptr) {
    VEKT_SECURITY_LOG(0, "Invalid Option. Either clusterName or Option is NULL\n");
    return EINVAL;
  }
  // Splits at the first equals sign: `a=b=c` gives the name `a` and the value `b=c`.
  const char* equals = std::strchr(opt, '=');
  if (equals == nullptr) {
    VEKT_SECURITY_LOG(0, "Invalid Option: %s for cluster: %s\n", opt, clusterName);
    return EINVAL;
  }
  return Security::GetSecurityInstance()->SetClusterOption(
      clusterName, std::string(opt, equals).c_str(), equals + 1);
}

void SetClusterConfParsingDone() { Security::GetSecurityInstance()->SetParsingDone(); }

void InstallClusterOptionSink() {
  // Static because its address stays registered after this function returns.
  static OptionSink sink;
  SetClusterOptionSink(&sink);
}

}  // namespace vekt::fs
