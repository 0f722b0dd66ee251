// Switches of the software verbs layer, a shared object that stands in for the verbs and
// connection-manager libraries on a host without an RDMA device. A test loads it in their place
// and reaches these through `SoftVerbsControl()`, found with dlsym.
#pragma once

#include <cstdint>

namespace vekt::test {

inline constexpr int kSoftMaxDevices = 20;

struct SoftDeviceConfig {
  char ibdevPath[256];  // What the device reports as its sysfs path.
  uint32_t ip;          // The address it carries, host byte order; binding to it picks the device.
  int maxQpWr;
  int maxSge;
  int transport;  // An ibv_transport_type; 0 is InfiniBand.
};

// Each fail* count makes that many next calls of the function fail with errno `failErrno`.
struct SoftVerbsControl {
  int numDevices;
  SoftDeviceConfig devices[kSoftMaxDevices];
  int failErrno;
  int failEventChannel;
  int failCreateId;
  int failBind;
  int failCompChannel;
  int failQueryDevice;
  int failCreateCq;
  int failCreateQp;
  int failListen;
  // What the layer did, for tests to compare.
  int idsCreated;
  int idsDestroyed;
  int compChannelsCreated;
  int compChannelsDestroyed;
  int lastCqEntries;
  int listens;
  int lastBacklog;
  uint16_t lastListenPort;  // Host byte order.
  uint16_t nextPort;        // The next port a bind without one gets.
};

using SoftVerbsControlFunc = SoftVerbsControl*();

}  // namespace vekt::test
