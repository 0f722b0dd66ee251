#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/ip_addr.h"

namespace vekt::fs {

struct Subnet {
  IpAddr address;  // As written, host bits included.
  uint8_t prefixLength = 0;

  bool Contains(const IpAddr& ip) const;
};

// A few subnets that an address is tested against: VEKT_SUBNETS, the white list of peers and the
// list of ONC clients. An empty list admits every address. A plain value.
class SubnetList {
 public:
  static constexpr size_t MaxSubnets = 4;

  // Parses "address/prefix,address/prefix". White space is ignored and malformed entries are
  // dropped silently; entries after the fourth are dropped with a log line.
  static SubnetList ExtractSubnets(std::string_view text);

  // The subnets of VEKT_SUBNETS.
  static SubnetList FromEnvironment();

  // The two loopback subnets, then those of `extra`. No comma is put between the two texts, so
  // `extra` is empty or starts with one.
  static SubnetList WhiteList(std::string_view extra);

  bool Admits(const IpAddr& ip) const;

  bool empty() const { return count_ == 0; }
  std::span<const Subnet> subnets() const { return {subnets_.data(), count_}; }

 private:
  std::array<Subnet, MaxSubnets> subnets_;
  size_t count_ = 0;
};

}  // namespace vekt::fs
