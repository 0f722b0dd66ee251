/*
 * Builds each line in one reused string: an optional prefix, then the message that the codec
 * restores from the record, then a newline. The time comes from a cache shared by the full prefix,
 * the short prefix and the header. TextBuffer gathers such lines in a fixed buffer and marks
 * overflow by setting its used count to the full length.
 */
#include "trace/record_formatter.h"

#include <algorithm>

#include "trace/modules.h"
#include "trace/source_files.h"

namespace vekt::fs {
namespace {

template <typename... Numbers>
void AppendNumbers(std::string& out, const char* format, Numbers... numbers) {
  const uint64_t words[] = {numbers...};
  AppendMessage(out, format, {.strings = {}, .words = words});
}

void AppendRecordId(std::string& out, RecordIdStyle style, uint64_t id) {
  const auto byte = [id](int index) { return (id >> (8 * index)) & 0xff; };
  switch (style) {
    case RecordIdStyle::kThread:
      return AppendNumbers(out, "Thread: %ld ", id);
    case RecordIdStyle::kNfsCall:
      return AppendNumbers(out, "%d.%d.%d.%d:%#lx ", byte(7), byte(6), byte(5), byte(4),
                           id & 0xffffffff);
    case RecordIdStyle::kPeer:
      if (id >> 62 != 1) return;
      return AppendNumbers(out, "%u.%u.%u.%u:%u ", byte(3), byte(2), byte(1), byte(0),
                           (id >> 32) & 0xffff);
  }
}

}  // namespace

std::string_view RecordFormatter::PrintEntry(const TraceEntry& entry, Prefix prefix) {
  line_.clear();
  if (prefix == Prefix::kFull) {
    const ModuleDescription& module = ModuleInfo[entry.module];
    const bool custom = header_ && !header_->custmsg.empty();
    line_.append(stamps_.FormatTime(entry.timestamp)) += ' ';
    line_.append(LevelInfo[entry.level]) += ' ';
    line_.append(custom ? header_->custmsg.c_str() : module.name) += ' ';
    AppendSource(entry);
    AppendRecordId(line_, module.idStyle, entry.userDefID);
  } else if (prefix == Prefix::kShort) {
    // Adds nothing for a further line in the same second, which then starts with the source
    // position.
    line_ += stamps_.FormatShortTime(entry.timestamp);
    AppendSource(entry);
  }
  codec_.PrintData(entry, line_);
  line_ += '\n';
  return line_;
}

std::string_view RecordFormatter::PrintHeader(const timeval* time) {
  if (!header_) return {};
  // A named local, because the array below only views this text.
  const std::string ip = header_->ip.toString();
  const std::string_view strings[] = {
      stamps_.FormatTime(time != nullptr ? *time : header_->startTime), header_->program,
      header_->hostname, ip};
  const uint64_t words[] = {header_->port, header_->pid};
  line_.clear();
  AppendMessage(line_, "%s Program: %s on Host: %s IP: %s, Port: %u, PID: %u\n", {strings, words});
  return line_;
}

void RecordFormatter::AppendSource(const TraceEntry& entry) {
  const char* file = FileIdInfo(entry.source.fileId);
  // An id without a name prints as "unknown".
  line_ += file != nullptr ? file : FileIdInfo(FileId::Unknown);
  AppendNumbers(line_, ":%u ", entry.source.lineNo);
}

TextBuffer::TextBuffer(char* buffer, int length)
    : buffer_(buffer), length_(static_cast<size_t>(std::max(length, 0))) {
  // Terminates the buffer at once, so that it holds an empty string if no line follows. A length
  // of 0 writes nothing.
  Append({});
}

bool TextBuffer::Append(std::string_view text) {
  if (used_ == length_) return false;
  const size_t copied = text.copy(buffer_ + used_, length_ - used_ - 1);
  buffer_[used_ + copied] = '\0';
  // With length 10 and 8 used, "abc" gets one character in, the terminator goes to index 9 and
  // used_ becomes 10, which refuses later lines.
  used_ = copied == text.size() ? used_ + copied : length_;
  return used_ < length_;
}

}  // namespace vekt::fs
