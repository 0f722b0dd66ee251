// The volume commands that the host-statistics service runs for the object store, read strictly
// as the cluster's tool reads them: "-option value" pairs, each option one that its command takes
// and given once, and "-json" alone at the end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proto/clustermetrics.pb.h"

namespace vekt::fs::minicluster {

using VolumeOptions = std::map<std::string, std::string>;

// The options by name, or nothing with the reason in `*reason`. Every command names its volume
// (-name); all but a removal also its path (-path).
std::optional<VolumeOptions> ParseVolumeCommand(clustermetrics::CommandId id,
                                                const std::string& args, std::string* reason);

// The tier that inline erasure-coded volumes are given, as ZIVU names it.
inline constexpr uint32_t kInlineEcTierId = 7;
inline constexpr const char* kInlineEcTierMetaPath = "/tiermeta";

// The line of the command's JSON answer that gives its outcome: "OK", "PARTIAL" or "ERROR".
std::string VolumeCommandStatusLine(const std::string& status);

}  // namespace vekt::fs::minicluster
