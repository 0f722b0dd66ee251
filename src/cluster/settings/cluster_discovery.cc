/*
 * Turns DNS answers and connect strings into cluster lines and hands them to the registry, which
 * parses and stores them. The DNS path joins each TXT record into one line and filters it before
 * adding it. The connect string path first offers a lookup over the listed hosts, and separately
 * builds a new line from them. The functions keep no state of their own, and the registry does the
 * locking.
 */
#include "cluster/settings/cluster_discovery.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kDnsAnswerBytes = 8192;
constexpr int kDnsRetransmitSeconds = 2;
constexpr size_t kMaxConnectStringLength = 1023;

// A TXT record's character-strings, joined, up to the first that overruns the record.
std::string JoinCharacterStrings(std::span<const uint8_t> data) {
  // Each character-string is a length byte followed by that many bytes. The bytes 3 "c1 " 2 "h1"
  // give "c1 h1": nothing is put between the parts, so a record must carry its own blanks.
  std::string text;
  for (size_t offset = 0; offset < data.size();) {
    const size_t length = data[offset++];
    // offset has just passed the length byte and is at most data.size(), so the subtraction cannot
    // wrap. What was joined before the bad length is kept.
    if (length > data.size() - offset) {
      VEKT_TRACE(LibHdfsFCClusterconf, Err,
                 "QueryDns: Invalid string length received currstrlen %d, rdlen %d, parsedlen %d",
                 length, data.size(), offset);
      break;
    }
    text.append(reinterpret_cast<const char*>(data.data()) + offset, length);
    offset += length;
  }
  return text;
}

void AddClusterFromDns(ClusterRegistry& registry, const std::string& record) {
  // Everything below sees the name as a C string, so a NUL ends the line.
  const std::vector<std::string_view> words = SplitTokens(record.c_str(), " \t\r\n");
  if (words.empty()) return;
  const bool known = registry.LookupCluster(words.front()) != nullptr;
  std::string line(words.front());
  for (const std::string_view word : std::span(words).subspan(1)) {
    // For a known cluster, words with '=' are dropped: "c1 a=b h1:7222" becomes "c1 h1:7222". An
    // unknown cluster keeps its options.
    if (!known || word.find('=') == word.npos) line.append(" ").append(word);
  }
  // This appends an entry even for a known name. Lookups by name return the first match, so the
  // older entry keeps answering for it.
  registry.ParseAndAddCluster(line);
}

// Empty if the string is too long.
std::vector<std::string_view> SplitConnectString(std::string_view hosts) {
  // 1023 characters still pass. The views returned point into the caller's string, which must
  // outlive them.
  if (hosts.size() <= kMaxConnectStringLength) return SplitTokens(hosts, ",");
  VEKT_TRACE(LibHdfsFCClusterconf, Err, "Length of hosts string too large");
  return {};
}

}  // namespace

int LookupClusterInDns(ClusterRegistry& registry, const std::string& name) {
  struct __res_state resolver = {};
  // A resolver state of its own keeps the shorter timeout from affecting other resolver users in
  // the process.
  if (res_ninit(&resolver) != 0) return EIO;
  const ScopeExit release([&] { res_nclose(&resolver); });
  resolver.retrans = kDnsRetransmitSeconds;

  std::vector<uint8_t> answer(kDnsAnswerBytes);
  const int length =
      res_nsearch(&resolver, name.c_str(), ns_c_in, ns_t_txt, answer.data(), kDnsAnswerBytes);
  if (length < 0) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "QueryDns: res_query failed: %s",
               hstrerror(resolver.res_h_errno));
    // Every failed search ends here, a timeout as well as a name that does not exist.
    return ENOENT;
  }

  ns_msg message;
  // The length is that of the whole answer, even if the buffer cut it short.
  if (ns_initparse(answer.data(), std::min(length, kDnsAnswerBytes), &message) != 0) {
    // errno is saved first, because tracing may change it.
    const int err = errno;
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "QueryDns: ns_initparse failed: %s", STRERROR(err));
    return EBADMSG;
  }
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) {
      const int err = errno;
      VEKT_TRACE(LibHdfsFCClusterconf, Err, "QueryDns: ns_parserr failed: %s", STRERROR(err));
      // Clusters from earlier records of the same answer stay in the registry despite the error.
      return EBADMSG;
    }
    if (ns_rr_type(record) != ns_t_txt) continue;  // An alias on the way to the record.
    const std::span<const uint8_t> data(ns_rr_rdata(record), ns_rr_rdlen(record));
    AddClusterFromDns(registry, JoinCharacterStrings(data));
  }
  return 0;
}

FCClusterConfEntry* LookupVektDBCluster(const ClusterRegistry& registry, std::string_view hosts) {
  // Hosts are tried in the order written, and the first one that belongs to a known cluster
  // decides.
  for (const std::string_view word : SplitConnectString(hosts)) {
    VEKT_TRACE(LibHdfsFCClusterconf, Debug, "Token %s", word);
    const size_t colon = word.find(':');
    const std::string_view host = word.substr(0, colon);
    uint16_t port = ZIVUHost::kDefaultPort;
    // "h1:7300" gives host "h1" and port 7300. A port text that is not a number gives 0, for which
    // LookupCluster compares the host with cluster names instead.
    if (colon != word.npos) port = strtol(std::string(word.substr(colon + 1)).c_str(), nullptr, 10);
    VEKT_TRACE(LibHdfsFCClusterconf, Debug, "host: %s, port: %d", host, port);
    if (FCClusterConfEntry* entry = registry.LookupCluster(host, port)) return entry;
  }
  return nullptr;
}

FCClusterConfEntry* AddVektDBCluster(ClusterRegistry& registry, std::string_view hosts) {
  VEKT_TRACE(LibHdfsFCClusterconf, Debug, "Add %s", hosts);
  const std::vector<std::string_view> words = SplitConnectString(hosts);
  // A connect string names hosts; it does not get to set a cluster's options.
  if (words.empty() || hosts.find('=') != hosts.npos) return nullptr;
  // "h1,h2:7300" becomes "h1 h1:7222 h2:7300 ": the first word serves as the cluster's name and
  // again as its first host.
  std::string line = std::string(words.front()) + " ";
  for (const std::string_view word : words) {
    VEKT_TRACE(LibHdfsFCClusterconf, Debug, "token %s", word);
    line.append(word).append(word.find(':') == word.npos ? ":7222 " : " ");
  }
  VEKT_TRACE(LibHdfsFCClusterconf, Debug, "Line complete %s", line);
  return registry.ParseAndAddCluster(line);
}

}  // namespace vekt::fs
