#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vekt::fs {

// Reads a key file or a ticket file as lines of words separated by blanks and tabs.
class LineReader {
 public:
  // A line that does not fit `bufferSize` with a NUL is read as several.
  explicit LineReader(size_t bufferSize) : buffer_(bufferSize) {}

  // Reports a failure on standard error from security log level `logLevel` on.
  [[nodiscard]] int Open(const char* path, int logLevel);

  // The words of the next line that is not a comment, valid until the next call. An empty line has
  // none. Nothing at the end of the file, and after a failure, which `error` then tells.
  std::optional<std::vector<std::string_view>> Next();
  int error() const { return error_; }

  // The owner and mode of the file that Open opened, whatever links led to it. 0 or an errno.
  [[nodiscard]] int Status(struct stat* status) const;

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file_{nullptr, std::fclose};
  std::vector<char> buffer_;
  int error_ = 0;
};

}  // namespace vekt::fs
