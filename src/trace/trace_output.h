#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vekt::fs {

// Where trace lines go: a standard stream, a stream of the host, or a log file that is rotated
// through "<name>.1" (the newest) to "<name>.<count - 1>". It never closes, or changes the
// buffering of, a stream that it did not open. Write errors are ignored. Not thread-safe.
class TraceOutput {
 public:
  explicit TraceOutput(bool useStdOut = false)
      : fallback_(useStdOut ? stdout : stderr), stream_(fallback_) {}

  // Appends to `path`; all its files together may take `maxLogSizeMB`. If it cannot be opened,
  // says so on standard error, stays on the standard stream and returns EINVAL.
  [[nodiscard]] int Open(const std::string& path, uint32_t maxLogSizeMB);

  // Writes to the caller's stream, until the next rotation if there is a log file.
  void SetFile(FILE* stream, bool changePerms);

  void Write(std::string_view lines) { fwrite(lines.data(), 1, lines.size(), stream_); }
  void Flush() { fflush(stream_); }

  // Call before each line; measures the file only once in 10001 calls. True if the line will be
  // the first in a new place, and so needs the header before it.
  bool RotateIfFull();

  // Stays open until the third rotation from now.
  FILE* stream() const { return stream_; }
  uint32_t sizePerLogFileMB() const { return sizePerLogFileMB_; }
  uint32_t numLogFiles() const { return numLogFiles_; }

 private:
  static constexpr int kLinesBetweenChecks = 10000;
  static constexpr size_t kMaxOldFiles = 3;

  struct Closer {
    void operator()(FILE* file) const { fclose(file); }
  };

  bool IsLogFileReachedLimit();
  bool RotateLog();
  bool OpenLogFile();

  FILE* const fallback_;
  FILE* stream_;
  // The streams opened here, newest first.
  std::array<std::unique_ptr<FILE, Closer>, 1 + kMaxOldFiles> opened_;

  std::string path_;
  bool rotating_ = false;
  int lineCount_ = kLinesBetweenChecks;
  uint32_t sizePerLogFileMB_ = 0;
  uint32_t numLogFiles_ = 0;
};

}  // namespace vekt::fs
