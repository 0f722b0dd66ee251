#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/check.h"
#include "trace/gtrace.h"

namespace vekt::fs {

// A stream whose contents a test can read while other threads write to it.
class CapturedStream {
 public:
  CapturedStream() { VEKT_CHECK(file_ != nullptr); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() { fclose(file_); }

  FILE* file() const { return file_; }

  // Everything written since the last call.
  std::string Take() {
    fflush(file_);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = pread(fileno(file_), chunk, sizeof(chunk), taken_)) > 0; taken_ += n) {
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  FILE* const file_ = tmpfile();
  off_t taken_ = 0;
};

// Collects what VEKT_TRACE writes, setting the trace up if nothing has yet.
class TraceCapture {
 public:
  explicit TraceCapture(const TraceOptions& options = {.buffer = {.size = 64 << 10}}) {
    VEKT_CHECK(GT().Initialize(options) == 0);
    GT().Dump();
    GT().SetFile(stream_.file(), false);
  }
  ~TraceCapture() {
    GT().Dump();
    GT().SetFile(stderr, false);
  }

  // The lines traced since the last call.
  std::string Take() {
    GT().Dump();
    return stream_.Take();
  }

  // The same without forcing buffered records out.
  std::string TakePrinted() { return stream_.Take(); }

 private:
  CapturedStream stream_;
};

}  // namespace vekt::fs
