// How the host is reached from the far side of an address translation (VEKT_EXTERNAL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace vekt::fs {

// The external ports of one RPC instance, by server index.
struct instancePorts_t {
  uint16_t ports[4] = {};
  int numPorts = 0;
};

struct externalPorts_t {
  instancePorts_t instances[32];
  bool ipset = false;  // There is at least one external address.
};

struct ExternalConfig {
  std::vector<IpAddr> addresses;
  externalPorts_t ports;
};

// Parses "address,address;port,port:port": the addresses, then one group of ports per instance.
// Addresses beyond `maxAddresses`, and ports that the record has no room for, are ignored. A bad
// address or port is logged and gives false; `config` then holds what was accepted before it.
[[nodiscard]] bool ExtractExternalIPs(std::string_view text, size_t maxAddresses,
                                      ExternalConfig* config);

}  // namespace vekt::fs
