// The host's network devices as ZIVU wants them described. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/common.pb.h"

namespace vekt::fs {

// One record for each address through which other hosts can reach this one.
std::vector<InterfaceInfo> PopulateDeviceInfo(uint64_t serverId, const std::string& hostname);

// Whether the two lists differ in more than their order.
bool ChangeInDeviceInfo(const std::vector<InterfaceInfo>& before,
                        const std::vector<InterfaceInfo>& now);

}  // namespace vekt::fs
