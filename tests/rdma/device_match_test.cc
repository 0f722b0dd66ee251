#include "rdma/server/device_match.h"

#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

constexpr int kLoopback = 0x7f000001;  // 127.0.0.1 in host order.

// A verbs device whose sysfs path is a tree the test lays out: device/net/ holds one entry per
// interface named in `interfaces`, or is missing when `withNet` is false.
class SysfsDevice {
 public:
  explicit SysfsDevice(const std::vector<const char*>& interfaces, bool withNet = true) {
    char pattern[] = "/tmp/rdma-sysfs-XXXXXX";
    root_ = mkdtemp(pattern);
    if (withNet) {
      std::filesystem::create_directories(root_ / "device" / "net");
      for (const char* name : interfaces)
        std::filesystem::create_directory(root_ / "device/net" / name);
    }
    snprintf(device_.ibdev_path, sizeof(device_.ibdev_path), "%s", root_.c_str());
  }
  ~SysfsDevice() { std::filesystem::remove_all(root_); }
  const ibv_device* get() const { return &device_; }

 private:
  std::filesystem::path root_;
  ibv_device device_{};
};

TEST(RdmaDeviceHasIP, MatchesOnlyAnInterfaceThatReportsTheAddress) {
  struct Case {
    std::vector<const char*> interfaces;
    int ip;
    bool found;
  };
  // lo holds 127.0.0.1 in the test's namespace; nosuch0 does not exist, so it has no address.
  const Case cases[] = {
      {{"lo"}, kLoopback, true},
      {{"nosuch0", "lo"}, kLoopback, true},
      {{"lo"}, 0x0a010203, false},
      {{"nosuch0"}, kLoopback, false},
      {{}, kLoopback, false},
      // Byte order matters: the same bytes read the other way round are another address.
      {{"lo"}, 0x0100007f, false},
  };
  for (const Case& c : cases) {
    SysfsDevice device(c.interfaces);
    EXPECT_EQ(RdmaDeviceHasIP(device.get(), c.ip), c.found) << std::hex << c.ip;
  }
}

TEST(RdmaDeviceHasIP, DeviceWithoutInterfaceDirectoryIsAnError) {
  TraceCapture trace;
  SysfsDevice device({}, false);
  EXPECT_FALSE(RdmaDeviceHasIP(device.get(), kLoopback));
  EXPECT_NE(trace.Take().find("RdmaDeviceHasIP: Could not open directory"), std::string::npos);
}

}  // namespace
}  // namespace vekt::fs
