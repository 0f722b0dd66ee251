#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "base/unique_fd.h"

// The cluster list file. Each line names a cluster and then, in any order, its options and nodes:
//
//   cluster1 secure=true node1:7222 node2,10.0.0.2:7222;10.0.1.2

namespace vekt::fs {

// Where a line's options go; the security layer supplies it. Called from any parsing thread.
class ClusterOptionSink {
 public:
  // `option` is "name=value". A non-zero result rejects the line.
  [[nodiscard]] virtual int ParseClusterOptions(std::string_view cluster,
                                                std::string_view option) = 0;

  // After every accepted line.
  virtual void SetClusterConfParsingDone() = 0;

 protected:
  ~ClusterOptionSink() = default;
};

// Until one is set, and after null is, every option is refused: a secure cluster must never pass
// for a plain one.
void SetClusterOptionSink(ClusterOptionSink* sink);
ClusterOptionSink& GetClusterOptionSink();

// One ZIVU node, from a token of items "[name,]address[:port]" separated by ';'. An address may be
// a host name, which construction resolves, blocking. Items that yield no address are dropped.
class ZIVUHost {
 public:
  static constexpr int kDefaultPort = 7222;
  static constexpr size_t kMaxIps = 16;

  ZIVUHost() = default;
  explicit ZIVUHost(std::string_view token);

  // Null when the token held only address literals.
  const char* GetHostName() const { return host_ ? host_->c_str() : nullptr; }
  int GetPort() const { return port_; }
  int GetNumIps() const { return static_cast<int>(ips_.size()); }
  std::span<const IpAddr> GetIPs() const { return ips_; }
  const IpAddr* GetOneIP() const { return ips_.empty() ? nullptr : &ips_.front(); }
  bool ContainsIP(const IpAddr& ip) const;

  // Adds the first IPv4 address of `name`, if it has one and there is room.
  void ResolveName(std::string_view name);

  // Four dotted numbers as a host-order address, their range unchecked; 0 and false otherwise.
  static bool ConvertIP(const char* text, uint32_t* address);

 private:
  void ParseZivuInfo(std::string_view item);

  std::optional<std::string> host_;
  std::vector<IpAddr> ips_;
  int port_ = kDefaultPort;
};

// One accepted line.
class ClusterConfEntry {
 public:
  ClusterConfEntry() = default;
  ClusterConfEntry(std::string_view name, std::vector<ZIVUHost> hosts, uint64_t hash)
      : name_(name), vec_(std::move(hosts)), hash_(hash) {}

  const char* GetClusterName() const { return name_.c_str(); }
  const std::vector<ZIVUHost>& GetZIVUHosts() const { return vec_; }

  // Of the line's text.
  uint64_t GetHash() const { return hash_; }

 private:
  std::string name_;
  std::vector<ZIVUHost> vec_;
  uint64_t hash_ = 0;
};

// Takes from the front of `text` the next line that is neither empty nor a comment, and returns it
// without its newline. Text after the last newline is no line.
std::optional<std::string_view> NextClusterLine(std::string_view* text);

std::string DefaultClusterConfPath();

// Reads a cluster list. Every pass parses afresh: it resolves names and reports options again. What
// a call returns is valid until the next. One thread at a time; blocks.
class ClusterConfParser {
 public:
  static constexpr size_t MaxZIVUHosts = 128;

  // Null is the default file. A file that cannot be opened is reported and has no entries.
  explicit ClusterConfParser(const char* path = nullptr);
  ClusterConfParser(const char* text, int length);

  // Null at the end. Rejected lines are skipped.
  const ClusterConfEntry* GetNextEntry();
  void rewind();

  // These three start from the top. Names match without regard to case.
  const ClusterConfEntry* FindEntry(std::string_view name);
  const char* GetDefaultClusterName();
  bool ClusterContainsIP(std::string_view name, const IpAddr* ip, int port);

  // After a failure, other than a null path, there are no entries.
  bool SetNewClusterConfFile(const char* path);

  // Nothing if the line has no name, a refused option or no usable host. Options accepted before
  // that stay set.
  static std::optional<ClusterConfEntry> ParseLine(std::string_view line,
                                                   size_t maxHosts = MaxZIVUHosts);

 private:
  bool Open(const char* path);

  UniqueFd file_;  // Not valid for text from memory.
  std::string text_;
  size_t position_ = 0;
  std::optional<ClusterConfEntry> entry_;
};

}  // namespace vekt::fs
