#pragma once

// The daemons' settings file, $VEKT_HOME/conf/daemon.conf: lines of "key=value". Its readers
// differ in how they take a line apart, so each names its rule. Any thread may call.

#include <string>
#include <string_view>

namespace vekt::fs {

enum class DaemonConfRule {
  // Each line is split into the runs between "=" and line feeds; lines without a run are skipped.
  // The first line whose first run is the key gives its second run (empty when it has none).
  kRuns,
  // The key is the text before a line's first "=", compared exactly. A line without "=" ends the
  // look-up with EINVAL. The first line of the key gives all that follows its "=", line feed
  // included.
  kFirstEquals,
};

// 0 with the value; ENOENT when the file cannot be read or holds no line of the key; EINVAL as
// the rule says; ENAMETOOLONG for an install directory past the path limit.
[[nodiscard]] int ReadDaemonConfValue(std::string_view key, DaemonConfRule rule,
                                      std::string* value);

}  // namespace vekt::fs
