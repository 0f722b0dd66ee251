/*
 * Reads the two small files that identify a host, one for its name and one for its numeric id. The
 * name passes through a line reader that traces the precise reason for a rejection, and its caller
 * folds those reasons into ENOENT. The id is parsed directly from the file's text. Nothing is
 * cached, so each call reads its file again.
 */
#include "cluster/posix/host_files.h"

#include <fcntl.h>

#include <charconv>

#include "base/files.h"
#include "base/unique_fd.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kNameLimit = 256;
constexpr size_t kHostIdDigits = 16;

bool ReadNameLine(const std::string& path, std::string* line) {
  UniqueFd fd;
  if (const int err = OpenRegularFile(path.c_str(), &fd)) {
    VEKT_TRACE(Cidcache, Err, "Open hostname file %s failed: %s %d", path, STRERROR(err), err);
    return false;
  }
  std::string text;
  const int err = ReadAll(fd.get(), &text);
  *line = text.substr(0, text.find('\n'));
  // The output was assigned before this test, so a false result can leave a rejected name in the
  // caller's string.
  if (err != 0) {
    VEKT_TRACE(Cidcache, Err, "Read from HostNameFile %s failed: %s %d", path, STRERROR(err), err);
  } else if (text.empty()) {
    VEKT_TRACE(Cidcache, Err, "HostNameFile %s is empty", path);
  } else if (line->empty()) {
    VEKT_TRACE(Cidcache, Err, "HostNameFile %s has empty string", path);
  } else if (line->size() >= kNameLimit) {
    VEKT_TRACE(Cidcache, Err, "HostName %s is greater than max expected len %u", *line, kNameLimit);
  } else {
    return true;
  }
  return false;
}

}  // namespace

int GetHostName(const std::string& home, std::string* name) {
  const std::string path = home + "/hostname";
  if (path.size() >= kNameLimit) {
    VEKT_TRACE(Cidcache, Err, "hostname file:%s path too long", path);
    return EINVAL;
  }
  if (ReadNameLine(path, name)) return 0;
  VEKT_TRACE(Cidcache, Err, "Couldn't obtain hostname from file:%s", path);
  return ENOENT;
}

std::optional<uint64_t> readHostId(const std::string& home) {
  std::string text;
  if (ReadSmallFile(home + "/hostid", &text) != 0) return std::nullopt;
  uint64_t id = 0;
  // Sixteen hexadecimal digits fill 64 bits exactly, so the value cannot overflow. Parsing stops
  // at the first other character: "1f" and a newline give 31, "0x1f" gives 0, and an empty file
  // gives nullopt.
  const char* end = text.data() + std::min(text.size(), kHostIdDigits);
  if (std::from_chars(text.data(), end, id, 16).ec != std::errc()) return std::nullopt;
  VEKT_TRACE(Cidcache, Debug, "hostid from file %llu ", id);
  return id;
}

}  // namespace vekt::fs
