// Where one cluster's ZIVU nodes listen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/cluster_conf.h"
#include "base/ip_addr.h"
#include "vekt/export.h"

namespace vekt::fs {

struct VEKT_EXPORT ZivuIpPortInfo {
  static constexpr size_t kMaxZivus = 50;
  static constexpr size_t kMaxAddresses = 100;

  struct Node {
    std::vector<IpAddr> ips;
    uint16_t port = 0;
  };

  std::vector<Node> zivus;

  static ZivuIpPortInfo PopulateOneIpPortInfoOfZivu(const IpAddr& ip, uint16_t port);
  // Keeps the whole hosts that fit within the limits.
  static ZivuIpPortInfo PopulateZivuIpPortInfo(std::span<const ZIVUHost> hosts);

  size_t NumAddresses() const;
};

}  // namespace vekt::fs
