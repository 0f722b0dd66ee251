#include "security/line_reader.h"

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "security/security_log.h"

namespace vekt::fs {

int LineReader::Open(const char* path, int logLevel) {
  if (path == nullptr) return EINVAL;
  FILE* stream = nullptr;
  const int err = OpenRegularStream(path, &stream);
  file_.reset(stream);
  // A read-only open fails with ENXIO only for a socket or a device with nothing behind it.
  if (err == EINVAL || err == EISDIR || err == ENXIO) {
    // Said whatever the level: a FIFO, device or socket at the place of a key file is a plant or a
    // mistake.
    VEKT_SECURITY_LOG(0, "Ticket and key file %s is not used: it is not a regular file\n", path);
  } else if (err != 0) {
    VEKT_SECURITY_LOG(logLevel, "Failed to open ticket and key file %s, err %s (%u)\n", path,
                      ErrnoText(err).c_str(), err);
  }
  return err;
}

int LineReader::Status(struct stat* status) const {
  return fstat(fileno(file_.get()), status) == 0 ? 0 : errno;
}

std::optional<std::vector<std::string_view>> LineReader::Next() {
  while (std::fgets(buffer_.data(), static_cast<int>(buffer_.size()), file_.get()) != nullptr) {
    const std::string_view line = buffer_.data();
    std::vector<std::string_view> words = SplitTokens(line, " \t\n");
    // Trailing blanks without a line end are no line.
    if (words.empty() ? line.ends_with('\n') : !words[0].starts_with('#')) return words;
  }
  if (std::ferror(file_.get()) != 0) error_ = errno;
  return std::nullopt;
}

}  // namespace vekt::fs
