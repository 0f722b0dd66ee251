/*
 * Answers questions about the host and the running process by asking the resolver, the interface
 * list and small text files under /sys and /proc. The interface queries share one attribute
 * reader, and the search for a machine MAC address filters interfaces through the carrier check
 * before parsing the text form into bytes. Results come back as error codes, as empty or zero
 * values, or, for the node properties, as a default message. No state is kept between calls, so
 * callers need no set-up order.
 */
#include "base/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "proto/common.pb.h"

namespace vekt::fs {
namespace {

// One attribute of an interface, without its line end.
int ReadInterfaceFile(std::string_view ifname, const char* attribute, std::string* text) {
  const std::string path = "/sys/class/net/" + std::string(ifname) + "/" + attribute;
  const int err = ReadSmallFile(SystemPath(path), text);
  // An empty file has no line end, and ends_with is then false, so pop_back never meets an empty
  // string.
  if (text->ends_with('\n')) text->pop_back();
  return err;
}

// The carrier test comes last because it reads a file, while the others look only at the entry in
// memory. An interface may be listed without an address, hence the null test first.
bool IdentifiesMachine(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr || (entry.ifa_flags & IFF_SLAVE) != 0) return false;
  IpAddr addr;
  addr.CopyFrom(entry.ifa_addr);
  return addr.isValid() && !addr.isLoopBack() && !addr.isLinkLocal() && IsConnected(entry.ifa_name);
}

}  // namespace

std::vector<IpAddr> ResolveHost(std::string_view name, IpFamily family) {
  // Naming one protocol keeps getaddrinfo from repeating each address once per socket type.
  const addrinfo hints = {.ai_family = family, .ai_protocol = IPPROTO_TCP};
  addrinfo* answers;
  if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &answers) != 0) return {};
  ScopeExit release([&] { freeaddrinfo(answers); });

  std::vector<IpAddr> addresses;
  for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    addresses.emplace_back().CopyFrom(answer->ai_addr);
  }
  return addresses;
}

int GetIpv4AddrByName(const char* host, char** buffer, uint32_t length, uint32_t* count) {
  if (host == nullptr || buffer == nullptr || length == 0) return 0;
  *count = 0;
  const std::vector<IpAddr> addresses = ResolveHost(host, IPV4);
  for (const IpAddr& addr : addresses) {
    // Each address takes 4 bytes: with a length of 10 the calls are offered 10, 6, then 2 bytes.
    // The first refusal ends the loop, and *count holds those written.
    if (!IpAddrToBytes(&addr, *buffer + 4 * *count, length - 4 * *count)) break;
    ++*count;
  }
  // Only a name without answers gives -1; a buffer too small for all of them still gives 0.
  return addresses.empty() ? -1 : 0;
}

int GetMacAddress(std::string_view ifname, char* buffer, int length) {
  if (length <= 0) return EINVAL;
  std::string text;
  if (int err = ReadInterfaceFile(ifname, "address", &text)) return err;
  CopyToBuffer(text, {buffer, static_cast<size_t>(length)});
  return 0;
}

int GetOneMacAddress(uint8_t* buffer, uint32_t size) {
  if (size < 6) return -1;
  ifaddrs* entries;
  if (int result = getifaddrs(&entries)) {
    fprintf(stderr, "Devices not found: %d\n", result);
    return result;
  }
  ScopeExit release([&] { freeifaddrs(entries); });

  for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    if (!IdentifiesMachine(*entry)) continue;
    char text[64];
    if (int err = GetMacAddress(entry->ifa_name, text, sizeof(text))) {
      fprintf(stderr, "Device %s MAC address not found, err %d, skipped\n", entry->ifa_name, err);
      continue;
    }
    // A tunnel has an empty address file.
    if (sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", buffer, buffer + 1, buffer + 2,
               buffer + 3, buffer + 4, buffer + 5) == 6) {
      return 0;
    }
  }
  return -1;
}

bool IsConnected(std::string_view ifname) {
  std::string carrier;
  // The kernel fails this read for an interface that is down, which counts as no carrier.
  return ReadInterfaceFile(ifname, "carrier", &carrier) == 0 && !carrier.starts_with('0');
}

bool IsOperational(std::string_view ifname) {
  std::string state;
  return ReadInterfaceFile(ifname, "operstate", &state) == 0 && EqualsIgnoreCase(state, "up");
}

int GetVMInfo(VMInfo* info) {
  *info = VMInfo();
  const std::string path = SystemPath(StringPrintf("/proc/%d/status", getpid()));
  std::string status;
  if (int err = ReadSmallFile(path, &status)) {
    fprintf(stderr, "Unable to open %s. %s, %d.", path.c_str(), ErrnoText(err).c_str(), err);
    return err;
  }
  for (std::string_view view : SplitTokens(status, "\n")) {
    // sscanf needs a terminated string, which a view into the file's text is not.
    const std::string line(view);
    // A line with another label leaves the field alone, so both patterns can be tried on each line
    // and a missing one stays 0.
    sscanf(line.c_str(), "VmData: %lu", &info->vmData);
    sscanf(line.c_str(), "VmRSS: %lu", &info->vmRSS);
  }
  return 0;
}

uint64_t GetProcessStartTime() {
  constexpr char kPath[] = "/proc/self/stat";
  std::string stat;
  if (int err = ReadSmallFile(SystemPath(kPath), &stat)) {
    fprintf(stderr, "%s: %s\n", kPath, ErrnoText(err).c_str());
    return 0;
  }

  // Field 2, the process name in parentheses, may hold anything; the start time is field 22.
  const size_t nameEnd = stat.rfind(')');
  // The last parenthesis is sought because the name may contain one: in "7 (a) b) S 1" the fields
  // resume at "S".
  if (nameEnd == stat.npos) return 0;
  const auto fields = SplitTokens(std::string_view(stat).substr(nameEnd + 1), " ");
  // The tokens after the name start at field 3, so field 22 has index 19.
  constexpr size_t kStartTime = 22 - 3;
  return fields.size() > kStartTime ? strtoul(fields[kStartTime].data(), nullptr, 10) : 0;
}

NodeProperties GetNodeProperties() {
  const std::string& name = VektClusterDefaults::default_instance().nodepropsfilename();
  const std::string path = VektHomePath("/server/data/" + name);
  // Probed only to choose the message below; the read itself decides the outcome.
  const bool opens = access(path.c_str(), R_OK) == 0;
  std::string bytes;
  if (int err = ReadSmallFile(path, &bytes)) {
    fprintf(stderr,
            opens ? "Could not read %s. Using default. err=%s\n"
                  : "error opening %s. Using default, err=%s\n",
            path.c_str(), ErrnoText(err).c_str());
    return {};
  }

  NodeProperties properties;
  if (properties.ParseFromString(bytes)) return properties;
  fprintf(stderr, "Could not parse nodeProperties. %s might be corrupted, Using default\n",
          name.c_str());
  // A failed parse may have filled some fields, so a fresh message is returned instead.
  return {};
}

bool GetNodeIsFips() { return GetNodeProperties().isfips(); }

}  // namespace vekt::fs
