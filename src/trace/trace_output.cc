/*
 * Sends trace lines to one current stream and, when that is a log file opened here, rotates it by
 * size. Open derives the file count and size limit, then OpenLogFile installs the stream.
 * RotateIfFull counts lines, occasionally measures the file, and has RotateLog rename the files
 * and open the path afresh. If an open fails, output goes to the fallback stream and rotation
 * stops.
 */
#include "trace/trace_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/new_fd.h"

namespace vekt::fs {
namespace {

constexpr mode_t kLogFileMode = 0600;
constexpr uint32_t kMinLogFiles = 5;
constexpr uint32_t kUsualLogFileMB = 2048;

// A log may be pointed at /dev/null or a terminal, whose mode is not ours to change.
bool MakePrivate(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) return true;
  // The mode given to open applies only to a file it creates, so this also narrows a log that
  // already existed.
  return fchmod(fd, kLogFileMode) == 0;
}

}  // namespace

int TraceOutput::Open(const std::string& path, uint32_t maxLogSizeMB) {
  path_ = path;
  // For 100 MB this gives 5 files of 20 MB; for 20480 MB, 10 files of 2048 MB.
  numLogFiles_ = std::max(kMinLogFiles, maxLogSizeMB / kUsualLogFileMB);
  sizePerLogFileMB_ = std::max(1U, maxLogSizeMB / numLogFiles_);
  return OpenLogFile() ? 0 : EINVAL;
}

bool TraceOutput::OpenLogFile() {
  const int fd = OpenAboveStdio(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, kLogFileMode);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  rotating_ = file != nullptr;
  if (file == nullptr) {
    fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n", strerror(errno),
            path_.c_str());
    fflush(stderr);
    if (fd >= 0) close(fd);
    stream_ = fallback_;
    return false;
  }
  if (!MakePrivate(fd)) {
    fprintf(stderr, "Failed to set permissions to file %s, err %s %d\n", path_.c_str(),
            strerror(errno), errno);
  }
  // Shifts each stream one slot older, which closes the one in the last slot and leaves the front
  // empty for the new file.
  std::move_backward(opened_.begin(), opened_.end() - 1, opened_.end());
  opened_.front().reset(file);
  stream_ = file;
  return true;
}

void TraceOutput::SetFile(FILE* stream, bool changePerms) {
  if (stream == nullptr) return;
  // The host may have closed a stream that it gave us earlier.
  if (stream_ == opened_.front().get()) Flush();
  stream_ = stream;
  if (!changePerms) return;
  if (const int fd = fileno(stream); fd < 0) {
    fputs(
        "Unable to change file permissions as                     fileno operation failed on the "
        "stream",
        stderr);
  } else if (!MakePrivate(fd)) {
    fprintf(stderr, "Failed to set file permissions with err %s %d\n", strerror(errno), errno);
  }
}

bool TraceOutput::RotateIfFull() { return rotating_ && IsLogFileReachedLimit() && RotateLog(); }

bool TraceOutput::IsLogFileReachedLimit() {
  // The count starts at the limit, so the first call measures at once and a log already full is
  // rotated before its first line.
  if (lineCount_++ < kLinesBetweenChecks) return false;
  lineCount_ = 0;
  struct stat status;
  return fstat(fileno(stream_), &status) == 0 && (status.st_size >> 20) >= sizePerLogFileMB_;
}

bool TraceOutput::RotateLog() {
  Flush();
  const auto numbered = [this](uint32_t number) { return path_ + '.' + std::to_string(number); };
  // Goes from the highest number down so that no file is overwritten before it has moved: with 5
  // files, .3 replaces .4, then .2 becomes .3 and .1 becomes .2. Gaps in a young log make some
  // renames fail harmlessly.
  for (uint32_t i = numLogFiles_ - 2; i >= 1; --i) {
    rename(numbered(i).c_str(), numbered(i + 1).c_str());
  }
  const std::string newest = numbered(1);
  const bool renamed = rename(path_.c_str(), newest.c_str()) == 0;
  if (!renamed) {
    fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n", strerror(errno),
            path_.c_str(), newest.c_str());
    fflush(stderr);
  }
  OpenLogFile();
  // After a failed rename the same file is reopened for appending, so it needs no new header.
  return renamed;
}

}  // namespace vekt::fs
