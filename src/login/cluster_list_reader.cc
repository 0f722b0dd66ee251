/*
 * Reads a cluster configuration held as text, one cluster to a line: a name, then its hosts
 * separated by spaces. GetNextEntry moves a cursor through the text and refills a single entry,
 * which the lookups by name, default and address all share. Each such call therefore overwrites
 * the entry returned before it, and the searches also move the cursor.
 */
#include "login/cluster_list_reader.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "base/cluster_conf.h"
#include "base/files.h"
#include "base/host.h"
#include "base/strings.h"

using vekt::fs::IpAddr;

ZIVUHost::ZIVUHost(char* token) {
  for (std::string_view part : vekt::fs::SplitTokens(token, ";")) {
    if (GetNumIps() == kMaxIps) break;
    // A view has no terminating zero, and ParseZivuInfo needs a writable string that has one.
    std::string item(part);
    ParseZivuInfo(item.data());
  }
}

// Adds one address, the first of the part. A part without any changes nothing, not even the port.
void ZIVUHost::ParseZivuInfo(char* part) {
  if (GetNumIps() == kMaxIps || strchr(part, ';') != nullptr) return;
  const vekt::fs::ZIVUHost one(part);
  if (one.GetNumIps() == 0) return;
  ips_.push_back(one.GetIPs().front());
  // One port serves all addresses, and the last part with a non-default port sets it: 7000
  // followed by a default stays 7000.
  if (one.GetPort() != kDefaultPort) port_ = one.GetPort();
  if (one.GetHostName() != nullptr) host_ = one.GetHostName();
}

void ZIVUHost::ResolveName(const char* hostName) {
  if (GetNumIps() == kMaxIps) return;
  const std::vector<IpAddr> addresses = vekt::fs::ResolveHost(hostName, vekt::fs::IPV4);
  if (!addresses.empty()) ips_.push_back(addresses.front());
}

ClusterConfParser::ClusterConfParser(const char* path) {
  const std::string file = path != nullptr ? path : vekt::fs::DefaultClusterConfPath();
  if (const int err = vekt::fs::ReadSmallFile(file, &text_)) {
    // After a failed read the parser behaves as if the file were empty, so GetNextEntry returns
    // null.
    text_.clear();
    printf("error opening %s, err=%s\n", file.c_str(), vekt::fs::ErrnoText(err).c_str());
  }
}

ClusterConfParser::ClusterConfParser(char* text, int length) {
  if (text == nullptr || length <= 0) {
    printf("Zero size string passed for configuration");
    return;
  }
  text_.assign(text, length);
}

ClusterConfParser::~ClusterConfParser() = default;

// Returns the next line with at least one usable host, or null at the end. Skipped lines are
// written to the entry too.
const ClusterConfEntry* ClusterConfParser::GetNextEntry() {
  std::string_view rest = std::string_view(text_).substr(position_);
  const ClusterConfEntry* found = nullptr;
  while (found == nullptr) {
    const std::optional<std::string_view> line = vekt::fs::NextClusterLine(&rest);
    if (!line) break;
    const std::vector<std::string_view> tokens = vekt::fs::SplitTokens(*line, " ");
    if (tokens.empty()) continue;
    entry_.name_ = tokens.front();
    entry_.hosts_.clear();
    for (std::string_view token : std::span(tokens).subspan(1)) {
      // An option is no host, and must not be looked up as one.
      if (token.find('=') != token.npos || entry_.hosts_.size() == MaxZIVUHosts) continue;
      std::string word(token);
      if (ZIVUHost host(word.data()); host.GetNumIps() > 0) entry_.hosts_.push_back(host);
    }
    if (!entry_.hosts_.empty()) found = &entry_;
  }
  // `rest` is the unread tail, so 100 bytes of text with 40 left resumes at 60.
  position_ = text_.size() - rest.size();
  return found;
}

const ClusterConfEntry* ClusterConfParser::FindEntry(const char* clusterName) {
  const std::string wanted(clusterName);  // May point into the entry that is about to go.
  // Searches start from the top; afterwards GetNextEntry goes on after the match.
  position_ = 0;
  while (const ClusterConfEntry* entry = GetNextEntry()) {
    if (vekt::fs::EqualsIgnoreCase(entry->GetClusterName(), wanted)) return entry;
  }
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  position_ = 0;
  const ClusterConfEntry* entry = GetNextEntry();
  return entry != nullptr ? entry->GetClusterName() : nullptr;
}

bool ClusterConfParser::ClusterContainsIP(const char* clusterName, const IpAddr* ip, int port) {
  // Copied first, since `ip` may point into the entry that FindEntry refills.
  const IpAddr wanted = *ip;
  const ClusterConfEntry* entry = FindEntry(clusterName);
  if (entry == nullptr) return false;
  for (const ZIVUHost& host : entry->GetZIVUHosts()) {
    if (host.GetPort() != port) continue;
    for (const IpAddr& address : host.GetIPs()) {
      if (address.Equals(&wanted)) return true;
    }
  }
  return false;
}

bool ConvertIP(const char* text, uint32_t* address) {
  return vekt::fs::ZIVUHost::ConvertIP(text, address);
}

// The buffer must hold 16 bytes, for 15 characters and the zero. The highest byte is printed
// first: 0x01020304 starts with 1.
void reverseip(char* buffer, uint32_t address) {
  snprintf(buffer, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
           address & 0xff);
}

int GetIpv4AddrByName(const char* host, char** buffer, unsigned length, unsigned* count) {
  return vekt::fs::GetIpv4AddrByName(host, buffer, length, count);
}
