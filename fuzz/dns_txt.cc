// Cluster discovery by DNS: the answer to a TXT query, as it comes or laid out from records whose
// type, lengths and character-strings the input chooses, each string a piece of a cluster line.
// Whatever the answer, the lookup ends with 0 or a documented error, and cannot change the nodes
// or the options of a cluster that was known before. The resolver never leaves the process, and
// host names resolve without a network: each that does not begin with 'x' to an address made
// from its letters.

#include <arpa/nameser.h>
#include <dlfcn.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/settings/cluster_discovery.h"
#include "cluster/settings/cluster_registry.h"
#include "fuzz/fuzz.h"
#include "security/security.h"
#include "tests/support/sandbox/sandbox.h"

namespace fs = vekt::fs;

namespace {

std::string g_answer;  // What the resolver hands back next.
int g_claimed = 0;     // The length that it reports, which may be more than it wrote.

constexpr char kKnownLine[] = "known secure=true 10.0.0.1:7222 10.0.0.2:7222";

}  // namespace

extern "C" int res_nsearch(res_state, const char*, int, int, unsigned char* answer, int length) {
  if (g_answer.empty()) return -1;
  const size_t written = std::min(g_answer.size(), static_cast<size_t>(length));
  std::memcpy(answer, g_answer.data(), written);
  return g_claimed;
}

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

void PutShort(std::string* bytes, uint16_t value) {
  bytes->push_back(static_cast<char>(value >> 8));
  bytes->push_back(static_cast<char>(value));
}

// Words of cluster lines: names, options and nodes, some known ones among them.
std::string Piece(FuzzedDataProvider& in) {
  const char* const words[] = {"known",       "KNOWN",
                               "c9",          "secure=false",
                               "secure=true", "10.0.0.3:7222",
                               "10.6.6.6",    "zivu.example:7222",
                               "xmissing",    " ",
                               "\t",          "\n"};
  std::string piece;
  for (int count = in.ConsumeIntegralInRange(1, 6); count > 0; --count) {
    piece += in.ConsumeBool() ? std::string(in.PickValueInArray(words)) + " "
                              : in.ConsumeRandomLengthString(24);
  }
  return piece;
}

std::string Record(FuzzedDataProvider& in) {
  std::string rdata;
  for (int strings = in.ConsumeIntegralInRange(0, 4); strings > 0; --strings) {
    std::string text = Piece(in);
    if (text.size() > 255) text.resize(255);
    const bool truthful = in.ConsumeIntegralInRange(0, 7) != 0;
    rdata.push_back(static_cast<char>(truthful ? text.size() : in.ConsumeIntegral<uint8_t>()));
    rdata += text;
  }
  std::string record("\xc0\x0c", 2);  // The question's name.
  const uint16_t types[] = {ns_t_txt, ns_t_txt, ns_t_txt, ns_t_cname,
                            in.ConsumeIntegral<uint16_t>()};
  PutShort(&record, in.PickValueInArray(types));
  PutShort(&record, ns_c_in);
  record.append("\0\0\0\x3c", 4);  // The time to live.
  const bool truthful = in.ConsumeIntegralInRange(0, 7) != 0;
  PutShort(&record,
           truthful ? static_cast<uint16_t>(rdata.size()) : in.ConsumeIntegral<uint16_t>());
  return record + rdata;
}

std::string Answer(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRemainingBytesAsString();
  std::vector<std::string> records;
  for (int count = in.ConsumeIntegralInRange(0, 5); count > 0 && in.remaining_bytes() > 0;
       --count) {
    records.push_back(Record(in));
  }
  std::string message("\x12\x34\x81\x80", 4);  // An answer without an error.
  PutShort(&message, 1);
  PutShort(&message, in.ConsumeIntegralInRange(0, 7) != 0 ? static_cast<uint16_t>(records.size())
                                                          : in.ConsumeIntegral<uint8_t>());
  PutShort(&message, 0);
  PutShort(&message, 0);
  message.append(
      "\x02"
      "c9\x07"
      "example\0",
      12);
  PutShort(&message, ns_t_txt);
  PutShort(&message, ns_c_in);
  for (const std::string& record : records) message += record;
  return message;
}

std::string NodesOf(const fs::ClusterConfEntry& entry) {
  std::string text;
  for (const fs::ZIVUHost& host : entry.GetZIVUHosts()) {
    for (const fs::IpAddr& ip : host.GetIPs()) text += ip.toString() + ":";
    text += std::to_string(host.GetPort()) + " ";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  fs::InstallClusterOptionSink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fs::ClusterRegistry registry({.parseConfOptions = false, .initGT = false});
  const fs::Security& security = *fs::Security::GetSecurityInstance();
  const fs::ClusterRegistry::Entry* known = registry.ParseAndAddCluster(kKnownLine);
  FUZZ_CHECK(known != nullptr && security.IsSecurityEnabled("known"));
  const std::string nodes = NodesOf(*known);

  const int shortBy = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(-16, 16) : 0;
  g_answer = Answer(in);
  g_claimed = static_cast<int>(g_answer.size()) + shortBy;
  const int err = fs::LookupClusterInDns(registry, "c9.example");
  FUZZ_CHECK(err == 0 || err == ENOENT || err == EBADMSG || err == EIO);

  FUZZ_CHECK(registry.LookupCluster("known") == known);
  FUZZ_CHECK(NodesOf(*known) == nodes);
  FUZZ_CHECK(security.IsSecurityEnabled("known"));
  for (const fs::ClusterRegistry::Entry* entry : registry.Entries()) {
    FUZZ_CHECK(registry.LookupCluster(entry->GetClusterName()) != nullptr);
  }
  return 0;
}
