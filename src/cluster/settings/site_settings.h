// What core-site.xml says. The file is read as a list of properties, which two key tables consume:
// one fills SiteSettings, the other a VekClientInitParams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/settings/init_params.h"

namespace vekt::fs {

class VektTableMappingRules;

struct SiteProperty {
  std::string key;
  std::optional<std::string> value;

  // Keys, and the words "true" and "false", match in any case.
  bool Is(std::string_view name) const;
  bool ValueIs(std::string_view word) const;
  // The base-10 number that the value starts with, else 0.
  int64_t Number() const;
};

// The named properties of the file in document order; none if it is missing or empty. EINVAL
// (EIO if it cannot be read) after a log line that names the file and the fault, and no properties.
[[nodiscard]] int ReadSiteProperties(const std::string& path,
                                     std::vector<SiteProperty>* properties);

// The settings that are not start-up parameters. Filled during start-up, then only read.
struct SiteSettings {
  uint64_t chunkSize = 0;  // Meaningful only with chunkSizePresentInConf.
  uint64_t fuseChunkSize = 2 << 20;
  int globalUmask = 022;
  int staleClientCleanInt = 0;  // Seconds between sweeps for idle clients; 0: no sweep.
  std::string workingDir;       // As written in the file; empty if not set.
  bool chunkSizePresentInConf = false;
  bool umaskPresentInConf = false;
  bool disableNameCache = false;
  bool bailOutOnLibMismatch = true;
  bool hbaseAvailable = false;
  bool useVektTableMappingRules = true;
  std::shared_ptr<const VektTableMappingRules> tableMappingRules;

  // Takes the property if it is one of these settings. Order matters, as it does in the file.
  void Apply(const SiteProperty& property);
};

// Takes the property if it is a start-up parameter and its value is within that one's bounds.
void ApplySiteProperty(const SiteProperty& property, VekClientInitParams* params);

// The process's own records, which the C entry points fill before start-up and then read.
VekClientInitParams& ProcessInitParams();
SiteSettings& ProcessSiteSettings();

}  // namespace vekt::fs
