#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_addr.h"
#include "trace/record.h"
#include "trace/time_stamp.h"

namespace vekt::fs {

// Describes the process at the top of each rotated log file and of a fetched trace.
struct TraceHeader {
  std::string hostname = "NULL";
  IpAddr ip = {};
  uint32_t port = 0;
  uint32_t pid = 0;
  std::string program = "NULL";
  std::string custmsg = {};  // If not empty, stands in every line in place of the module's name.
  timeval startTime = {};
};

// Turns records into lines. A record's level, module and file id must be valid. Not thread-safe;
// a result lasts until the next call.
class RecordFormatter {
 public:
  enum class Prefix {
    kFull,   // Time, level, module, source position and the record's id.
    kShort,  // The time of day, once per second, and the source position.
    kNone,
  };

  explicit RecordFormatter(RecordCodec codec) : codec_(codec) {}

  void SetHeader(const TraceHeader& header) { header_ = header; }

  std::string_view PrintEntry(const TraceEntry& entry, Prefix prefix = Prefix::kFull);

  // The header line, dated `time` or else with its start time. Empty without a header.
  std::string_view PrintHeader(const timeval* time = nullptr);

 private:
  void AppendSource(const TraceEntry& entry);

  const RecordCodec codec_;
  std::optional<TraceHeader> header_;
  TimeStampCache stamps_;
  std::string line_;
};

// Collects lines in a caller's buffer, which it keeps terminated.
class TextBuffer {
 public:
  TextBuffer(char* buffer, int length);

  // False once the buffer has run out.
  bool Append(std::string_view text);

  // The characters written, or the buffer's length if it ran out.
  int result() const { return static_cast<int>(used_); }

 private:
  char* const buffer_;
  const size_t length_;
  size_t used_ = 0;
};

}  // namespace vekt::fs
