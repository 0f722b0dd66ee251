/*
 * Parses the VEKT_EXTERNAL text by splitting it at semicolons, then colons, then commas. Addresses
 * come first, and a bad one ends the parse before any port is read.
 */
#include "rpc/net/external_config.h"

#include <cstdlib>
#include <iterator>
#include <string>

#include "base/strings.h"
#include "rpc/net/list_text.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// A bad entry also drops the addresses accepted before it.
bool ParseAddresses(std::string_view text, size_t maxAddresses, std::vector<IpAddr>* addresses) {
  for (std::string_view entry : SplitTokens(text, ",")) {
    // Entries past the limit are not parsed, so a bad one there is no error.
    if (addresses->size() == maxAddresses) break;
    IpAddr ip;
    if (!ip.parseString(entry)) {
      VEKT_LOG("VEKT_EXTERNAL: Invalid IP Address %s", entry);
      addresses->clear();
      return false;
    }
    addresses->push_back(ip);
  }
  return true;
}

bool ParsePortGroup(std::string_view text, instancePorts_t* group) {
  for (std::string_view entry : SplitTokens(text, ",")) {
    if (group->numPorts == std::ssize(group->ports)) break;
    const std::string number(entry);
    char* end = nullptr;
    // Base 0 also takes hexadecimal and octal: 0x1F90 is 8080 and 010 is 8. The copy above
    // supplies the terminating null that strtoul needs.
    const unsigned long port = std::strtoul(number.c_str(), &end, 0);
    // No digits were consumed.
    if (end == number.c_str()) {
      VEKT_LOG("VEKT_EXTERNAL: Invalid Port Number %s", entry);
      return false;
    }
    group->ports[group->numPorts++] = static_cast<uint16_t>(port);
  }
  return true;
}

}  // namespace

bool ExtractExternalIPs(std::string_view text, size_t maxAddresses, ExternalConfig* config) {
  *config = {};
  // The tokens below are views into this string, so it has to outlive them.
  const std::string compact = CompactListText(text);
  std::vector<std::string_view> lists = SplitTokens(compact, ";");
  // Makes both indexes valid; a part that is absent becomes an empty view.
  lists.resize(2);

  if (!ParseAddresses(lists[0], maxAddresses, &config->addresses)) return false;
  config->ports.ipset = !config->addresses.empty();

  const std::vector<std::string_view> groups = SplitTokens(lists[1], ":");
  // Group i belongs to instance i: "7001,7002:7101" gives instance 0 two ports and instance 1 one.
  for (size_t i = 0; i < groups.size() && i < std::size(config->ports.instances); ++i) {
    if (!ParsePortGroup(groups[i], &config->ports.instances[i])) return false;
  }
  return true;
}

}  // namespace vekt::fs
