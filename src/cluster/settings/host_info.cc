#include "cluster/settings/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit ClientIds g_clientIds;

uint32_t HostOrderAddress(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

int64_t GetPhysMemMb() {
  std::string text;
  int64_t kilobytes = 0;
  const int err = ReadSmallFile(SystemPath("/proc/meminfo"), &text);
  if (err != 0 || sscanf(text.c_str(), "%*s%" SCNd64, &kilobytes) != 1) {
    fprintf(stderr, "/proc/meminfo: %s\n", STRERROR(err != 0 ? err : EINVAL));
    return 0;
  }
  return (kilobytes + 512) / 1024;
}

bool IsHostStatsLocal() {
  return access(VektHomePath("/roles/fileserver").c_str(), F_OK) == 0 ||
         access(VektHomePath("/roles/nfs").c_str(), F_OK) == 0;
}

void GetVipInterfaces(ListInterfaceInfo* list, bool s3Vip) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    const int err = errno;
    VEKT_TRACE(Client, Err, "getifaddrs failed: err=%s", STRERROR(err));
    return;
  }
  const ScopeExit release([all] { freeifaddrs(all); });
  for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::string_view name = entry->ifa_name;
    if (name.find(':') == name.npos || entry->ifa_netmask == nullptr) continue;
    if ((name.find(":~mc") != name.npos) != s3Vip) continue;
    InterfaceInfo* device = list->add_devices();
    device->set_devicename(entry->ifa_name);
    device->set_ip(HostOrderAddress(entry->ifa_addr));
    device->set_netmask(HostOrderAddress(entry->ifa_netmask));
    device->set_alias(true);
  }
}

void GetTime(uint32_t* sec, uint32_t* husec) {
  const uint64_t micros = CurrentTimeMicros();
  *sec = static_cast<uint32_t>(micros / 1'000'000);
  *husec = static_cast<uint32_t>(micros % 1'000'000 / 100);
}

void SetClientAddress(const IpAddr& ip) {
  const uint64_t host = ip.hash() << 32;
  const uint32_t pid = getpid();
  g_clientIds = {ip, host | pid, host | (pid & 0xffff) << 16};
}

const ClientIds& ProcessClientIds() { return g_clientIds; }

}  // namespace vekt::fs
