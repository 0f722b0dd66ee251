/*
 * Looks up one key by reading the whole settings file afresh on each call and scanning its lines
 * in order, so the first match wins and edits show at the next call.
 */
#include "base/daemon_conf.h"

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace vekt::fs {
namespace {

constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxFileSize = 1 << 20;

}  // namespace

int ReadDaemonConfValue(std::string_view key, DaemonConfRule rule, std::string* value) {
  value->clear();
  const std::string path = VektHomePath("/conf/daemon.conf");
  if (path.size() > kMaxPath) return ENAMETOOLONG;
  std::string contents;
  // Any read failure, including a file over 1 MiB, becomes ENOENT.
  if (ReadSmallFile(path, &contents, kMaxFileSize) != 0) return ENOENT;
  for (size_t at = 0; at < contents.size();) {
    const size_t end = contents.find('\n', at);
    const size_t next = end == std::string::npos ? contents.size() : end + 1;
    const std::string_view line = std::string_view(contents).substr(at, next - at);
    at = next;
    if (rule == DaemonConfRule::kRuns) {
      // For "port==72=x" the runs are "port", "72" and "x", so the value is "72"; kFirstEquals
      // would give "=72=x".
      const std::vector<std::string_view> runs = SplitTokens(line, "=\n");
      if (runs.empty() || runs[0] != key) continue;
      if (runs.size() > 1) value->assign(runs[1]);
      return 0;
    }
    const size_t equals = line.find('=');
    // Even a blank line ahead of the key ends the look-up here.
    if (equals == std::string_view::npos) return EINVAL;
    if (line.substr(0, equals) != key) continue;
    value->assign(line.substr(equals + 1));
    return 0;
  }
  return ENOENT;
}

}  // namespace vekt::fs
