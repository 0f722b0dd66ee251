// The cluster list as the token login walks it: each cluster with the addresses of its ZIVU nodes.
// Options are skipped unread, so reading it changes no setting of the process. The format is that
// of base/cluster_conf.h, whose line and host rules this reader shares.
//
// These names live outside namespace vekt because login tools outside the library call them. A
// reader is used by one thread at a time; an entry and what it points to stay valid until the
// next call that reads, or until the reader goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "vekt/export.h"

// One ZIVU node: a token of items "[name,]address[:port]" separated by ';'. Host names are looked
// up, blocking. Items that yield no address are dropped.
class VEKT_EXPORT ZIVUHost {
 public:
  static constexpr int kMaxIps = 16;
  static constexpr int kDefaultPort = 7222;

  ZIVUHost() = default;
  explicit ZIVUHost(char* token);

  // Adds the address of one item, and takes its port and name if it gives them.
  void ParseZivuInfo(char* part);
  // Adds the first IPv4 address of `hostName`, if it has one and there is room.
  void ResolveName(const char* hostName);

  // Null unless the token named the host.
  const char* GetHostName() const { return host_ ? host_->c_str() : nullptr; }
  int GetPort() const { return port_; }
  int GetNumIps() const { return static_cast<int>(ips_.size()); }
  const std::vector<vekt::fs::IpAddr>& GetIPs() const { return ips_; }

 private:
  std::optional<std::string> host_;
  std::vector<vekt::fs::IpAddr> ips_;
  int port_ = kDefaultPort;
};

// One cluster that has at least one node with an address.
class VEKT_EXPORT ClusterConfEntry {
 public:
  const char* GetClusterName() const { return name_.c_str(); }
  const std::vector<ZIVUHost>& GetZIVUHosts() const { return hosts_; }

 private:
  friend class ClusterConfParser;

  std::string name_;
  std::vector<ZIVUHost> hosts_;
};

class VEKT_EXPORT ClusterConfParser {
 public:
  static constexpr size_t MaxZIVUHosts = 128;

  // Null reads the installed list. A file that cannot be read is reported on standard output and
  // has no entries.
  explicit ClusterConfParser(const char* path);
  ClusterConfParser(char* text, int length);
  ~ClusterConfParser();

  // In file order; null at the end. A last line without a newline is no line.
  const ClusterConfEntry* GetNextEntry();

  // These start from the top. Names match without regard to case.
  const ClusterConfEntry* FindEntry(const char* clusterName);
  const char* GetDefaultClusterName();
  bool ClusterContainsIP(const char* clusterName, const vekt::fs::IpAddr* ip, int port);

 private:
  std::string text_;
  size_t position_ = 0;
  ClusterConfEntry entry_;
};

// Four dotted numbers as a host-order address, their range unchecked; 0 and false otherwise.
VEKT_EXPORT bool ConvertIP(const char* text, uint32_t* address);
// Writes "a.b.c.d" of a host-order address into at least 16 bytes.
VEKT_EXPORT void reverseip(char* buffer, uint32_t address);
// Fills `*buffer` with as many IPv4 addresses of `host` as fit, 4 bytes each in network order.
// 0, or -1 when the lookup fails.
VEKT_EXPORT int GetIpv4AddrByName(const char* host, char** buffer, unsigned length,
                                  unsigned* count);
