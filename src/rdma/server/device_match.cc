/*
 * Decides whether a verbs device carries an IPv4 address by listing the network interfaces under
 * the device's sysfs directory and asking the kernel for the address of each until one matches.
 * The directory and the socket both stay open during the loop, and its exits all lead to the two
 * closes at the end.
 */
#include "rdma/server/device_match.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <infiniband/verbs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/new_fd.h"
#include "rdma/trace/rdma_trace.h"

namespace vekt::fs {

bool RdmaDeviceHasIP(const ibv_device* dev, int ip) {
  char path[300];
  snprintf(path, sizeof(path), "%s/device/net/", dev->ibdev_path);
  RdmaTrace(Debug, "dir path %s", path);
  DIR* dir = OpenDirAboveStdio(path);
  if (dir == nullptr) {
    RdmaTrace(Err, "RdmaDeviceHasIP: Could not open directory %s", path);
    return false;
  }
  const int fd =
      MakeAboveStdio([] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); });
  if (fd < 0) {
    RdmaTrace(Err, "RdmaDeviceHasIP: Socket for DGRAM cannot be created");
    closedir(dir);
    return false;
  }
  const auto wanted = static_cast<uint32_t>(ip);
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    RdmaTrace(Debug, "RdmaDeviceHasIP: Found ifname = %s", entry->d_name);
    ifreq request{};
    request.ifr_addr.sa_family = AF_INET;
    // A name longer than the field is cut, and the field always ends in a zero byte.
    strncpy(request.ifr_name, entry->d_name, IFNAMSIZ);
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    // An interface without an IPv4 address fails here, which is no reason to stop: another
    // interface of the device may still match.
    if (ioctl(fd, SIOCGIFADDR, &request) != 0) {
      RdmaTrace(Debug, "RdmaDeviceHasIP: No IP for interface %s", request.ifr_name);
      continue;
    }
    sockaddr_in address;
    memcpy(&address, &request.ifr_addr, sizeof(address));
    const uint32_t got = ntohl(address.sin_addr.s_addr);
    RdmaTrace(Debug, "RdmaDeviceHasIP: got ip %u passed ip %u", got, wanted);
    if (got == wanted) {
      found = true;
      break;
    }
  }
  close(fd);
  closedir(dir);
  if (!found) RdmaTrace(Debug, "device %s does not have ip %u", path, wanted);
  return found;
}

}  // namespace vekt::fs
