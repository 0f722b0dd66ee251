// Which verbs device carries an address: the server sets up only devices that hold one of its own.
#pragma once

struct ibv_device;

namespace vekt::fs {

// True when a network interface listed under the device's sysfs path reports exactly `ip` (IPv4,
// host byte order) as its address; false when none does or the lookup fails. Keeps no state.
bool RdmaDeviceHasIP(const ibv_device* dev, int ip);

}  // namespace vekt::fs
