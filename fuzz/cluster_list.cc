// The cluster list, read by the library and by the token login's reader. Both share the line and
// host rules, and the login reader only skips the options, so every line that the library takes
// the login reader takes too, with the same nodes; unless the text holds a NUL, which ends the
// login reader's words as C strings. Host names resolve without a network: each
// name that does not begin with 'x' has one address made from its letters.

#include <dlfcn.h>
#include <netdb.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/cluster_conf.h"
#include "fuzz/fuzz.h"
#include "login/cluster_list_reader.h"
#include "security/security.h"

namespace fs = vekt::fs;

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  if (real(node, service, &numeric, res) == 0) return 0;
  if (node == nullptr || node[0] == '\0' || node[0] == 'x') return EAI_NONAME;
  uint32_t hash = 0;
  for (const char* c = node; *c != '\0'; ++c) hash = hash * 31 + static_cast<uint8_t>(*c);
  const std::string made = "10." + std::to_string(hash >> 16 & 255) + "." +
                           std::to_string(hash >> 8 & 255) + "." + std::to_string(hash & 255);
  return real(made.c_str(), service, &numeric, res);
}

namespace {

struct Node {
  int port;
  std::vector<fs::IpAddr> ips;
};

std::vector<Node> NodesOf(const fs::ClusterConfEntry& entry) {
  std::vector<Node> nodes;
  for (const fs::ZIVUHost& host : entry.GetZIVUHosts()) {
    FUZZ_CHECK(host.GetNumIps() > 0 && host.GetNumIps() <= static_cast<int>(fs::ZIVUHost::kMaxIps));
    nodes.push_back({host.GetPort(), {host.GetIPs().begin(), host.GetIPs().end()}});
  }
  return nodes;
}

std::vector<Node> NodesOf(const ClusterConfEntry& entry) {
  std::vector<Node> nodes;
  for (const ZIVUHost& host : entry.GetZIVUHosts()) {
    nodes.push_back({host.GetPort(), host.GetIPs()});
  }
  return nodes;
}

bool Same(const std::vector<Node>& a, const std::vector<Node>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].port != b[i].port || a[i].ips.size() != b[i].ips.size()) return false;
    for (size_t j = 0; j < a[i].ips.size(); ++j) {
      if (!a[i].ips[j].Equals(&b[i].ips[j])) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::InstallClusterOptionSink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  fs::ClusterConfParser library(text.data(), static_cast<int>(text.size()));
  std::optional<std::string> first;
  while (const fs::ClusterConfEntry* entry = library.GetNextEntry()) {
    FUZZ_CHECK(entry->GetZIVUHosts().size() <= fs::ClusterConfParser::MaxZIVUHosts);
    if (!first) first = entry->GetClusterName();
  }
  const char* name = library.GetDefaultClusterName();
  FUZZ_CHECK(first ? name != nullptr && *first == name : name == nullptr);
  if (first) FUZZ_CHECK(library.FindEntry(*first) != nullptr);

  // Line by line, each as a list of its own.
  if (text.find('\0') != std::string::npos) return 0;
  std::string_view rest = text;
  while (const std::optional<std::string_view> line = fs::NextClusterLine(&rest)) {
    std::string one = std::string(*line) + "\n";
    fs::ClusterConfParser ours(one.data(), static_cast<int>(one.size()));
    const fs::ClusterConfEntry* entry = ours.GetNextEntry();
    if (entry == nullptr) continue;
    ClusterConfParser login(one.data(), static_cast<int>(one.size()));
    const ClusterConfEntry* other = login.GetNextEntry();
    FUZZ_CHECK(other != nullptr);
    FUZZ_CHECK(strcmp(other->GetClusterName(), entry->GetClusterName()) == 0);
    FUZZ_CHECK(Same(NodesOf(*entry), NodesOf(*other)));
  }
  return 0;
}
