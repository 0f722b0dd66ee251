// The directory below which the Java key-value client resolves every path.
#pragma once

#include <optional>
#include <string>

#include "cluster/fid.h"

namespace vekt::fs {

class VekClient;

// The root container of `cluster`'s key-value stores: the first that an open names, for as long
// as the process lives, whatever later opens say. Thread-safe.
uint32_t FixKvRootCid(const std::string& cluster, uint32_t rootCid);

// The root directory of a container's stores.
constexpr Fid KvRootOf(uint32_t rootCid) { return {rootCid, 16, 2}; }

// Where `client`'s paths start: its key-value root, or the cluster's root if it has none.
std::optional<Fid> KvStartFid(VekClient* client);

}  // namespace vekt::fs
