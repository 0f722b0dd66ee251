#include "cluster/posix/cluster_group.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "cluster/settings/cluster_registry.h"
#include "cluster/settings/config_paths.h"
#include "cluster/zivu/zivu_list.h"
#include "ossl/ossl.h"
#include "security/security.h"
#include "trace/trace.h"

namespace vekt::fs {

bool g_ignoreClusterGroup = false;

namespace {

using Group = google::protobuf::RepeatedPtrField<zivu::ClusterGroupConf>;

constexpr size_t kMaxAddressText = 1022;

std::string GlobalListPath() { return VektHomePath("/conf/global-vekt-clusters.conf"); }
std::string TrustStorePath() { return VektHomePath("/conf/global-ssl-truststore"); }

// The first certificate of `pem` in canonical form; empty if there is none.
std::string FirstCertificate(const std::string& pem) {
  if (pem.empty()) return {};
  BIO* input = ossl::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = input ? ossl::PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
  if (input != nullptr) ossl::BIO_free(input);
  char reason[256] = {};
  const auto lastError = [&] {
    const unsigned long code = ossl::ERR_get_error();
    ossl::ERR_error_string(code, reason);
    return code;
  };
  if (certificate == nullptr) {
    const unsigned long code = lastError();
    VEKT_TRACE(Cidcache, Err, "PEM_read_X509: err=%s(%d)", reason, code);
    return {};
  }

  char* text = nullptr;
  size_t length = 0;
  const ScopeExit release([&] {
    free(text);
    ossl::X509_free(certificate);
  });
  FILE* output = open_memstream(&text, &length);
  if (output == nullptr) return {};
  const bool written = ossl::PEM_write_X509(output, certificate) == 1;
  if (fclose(output) == 0 && written) return {text, length};
  const unsigned long code = lastError();
  VEKT_TRACE(Cidcache, Err, "PEM_write_X509: err=%s(%d)", reason, code);
  return {};
}

// The lines of the local cluster list that the group does not replace.
std::string LocalLines(const Group& group) {
  const std::string path = GetClusterConfFile();
  std::string text, kept;
  if (const int err = ReadSmallFile(path, &text)) {
    VEKT_TRACE(Cidcache, Err, "Failed to open %s err: %d", path, err);
    return {};
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' '), end = line.find(' ', start);
    if (start == std::string::npos) {
      VEKT_TRACE(Cidcache, Warn, "Failed to read vekt-clusters.conf file line %s : ", line);
      continue;
    }
    const std::string name = line.substr(start, end - start);
    if (name[0] == '#' || std::ranges::count(group, name, &zivu::ClusterGroupConf::clustername)) {
      continue;
    }
    kept += name + " " + (end == std::string::npos ? "" : line.substr(end + 1)) + "\n";
  }
  return kept;
}

// The default cluster stays the first, and so the default.
std::vector<const zivu::ClusterGroupConf*> DefaultFirst(const Group& group, const char* name) {
  std::vector<const zivu::ClusterGroupConf*> ordered;
  bool seenDefault = false;
  for (const zivu::ClusterGroupConf& cluster : group) {
    if (name == nullptr || cluster.clustername() != name) {
      ordered.push_back(&cluster);
    } else if (!std::exchange(seenDefault, true)) {
      ordered.insert(ordered.begin(), &cluster);
    }
  }
  return ordered;
}

bool Install(ClusterRegistry& registry, const std::string& path, const std::string& contents) {
  const std::string temporary = StringPrintf("%s.tmp.%lx", path.c_str(), RandomU64());
  if (const int err = ReplaceFile(temporary, contents)) {
    VEKT_TRACE(Cidcache, Err, "Failed Opening %s errno %d", temporary, err);
    return false;
  }
  if (registry.RenameGlobalClusterConfFile(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace

std::string GetZivuIpsString(const google::protobuf::RepeatedPtrField<ZIVUNodeIpPorts>& nodes) {
  std::string text;
  for (const ZIVUNodeIpPorts& node : nodes) {
    bool full = false;
    for (const auto* entries : {&node.internalipports(), &node.externalipports()}) {
      for (const IPPort& entry : *entries) {
        for (const IpAddr& ip : AddressesOf(entry)) {
          const std::string item =
              StringPrintf("%s:%u;", ip.toString().c_str(), static_cast<uint16_t>(entry.port()));
          full |= text.size() + item.size() > kMaxAddressText;
          if (!full) text += item;
        }
      }
    }
    if (!text.empty()) text.back() = ' ';
    if (full) {
      VEKT_TRACE(Cidcache, Err, "Receivied Zivus Nodes(%d) Info is more than allocated Len",
                 nodes.size());
      break;
    }
  }
  return text;
}

void UpdateGlobalNsClusters(const Group& group, bool isNfs4Server) {
  ClusterRegistry* registry = ProcessClusterRegistry();
  if (g_ignoreClusterGroup || registry == nullptr) return;

  std::string list, trustStore;
  for (const auto* cluster : DefaultFirst(group, registry->GetDefaultClusterName())) {
    const std::string nodes = cluster->zivunodeipports().empty()
                                  ? cluster->zivuips()
                                  : GetZivuIpsString(cluster->zivunodeipports());
    list += StringPrintf("%s secure=true %s\n", cluster->clustername().c_str(), nodes.c_str());
    if (isNfs4Server && cluster->has_serverticket()) {
      // The store reports a bad ticket itself, and the other clusters stay usable.
      static_cast<void>(Security::GetSecurityInstance()->SetTicketAndKeyWithEncodedString(
          cluster->clustername().c_str(), cluster->serverticket().c_str()));
    } else {
      trustStore += FirstCertificate(cluster->rootcacontent());
    }
  }
  list += LocalLines(group);

  // Both files come from the same reply.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!Install(*registry, GlobalListPath(), list)) return;
  registry->SetNewClusterConfFile(GlobalListPath().c_str());
  if (!trustStore.empty()) Install(*registry, TrustStorePath(), trustStore);
}

void RemoveGlobalNsFiles() {
  unlink(GlobalListPath().c_str());
  unlink(TrustStorePath().c_str());
}

}  // namespace vekt::fs
