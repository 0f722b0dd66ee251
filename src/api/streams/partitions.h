// Handles of partitions and clients, as the C streams functions take them.
#pragma once

#include <cstdint>
#include <vector>

namespace vekt::fs {
class RunnelClient;
class RunnelTopicFeed;
}  // namespace vekt::fs

namespace vekt::fs::streams_api {

// Checks each of `count` partition handles in order and normalizes it before the next is
// checked: a handle of another kind, or with `negativeId` given a negative partition id, ends the
// loop with its line and EINVAL, the partitions before it staying normalized.
[[nodiscard]] int CheckAndNormalize(void* const* tps, uint32_t count, const char* negativeId,
                                    std::vector<RunnelTopicFeed*>* feeds);

// The consumer or producer behind `handle`, or null.
RunnelClient* AsClient(const void* handle);

}  // namespace vekt::fs::streams_api
