/*
 * Keeps trace records in memory and prints them, either later in bulk or, in the two continuous
 * modes, as each is written. Gtrace and WriteText work out a record's shape and meet in Write,
 * which stores the entry and leaves FlushEntry to decide what is printed now. DumpLocked drains
 * what the last Resize set aside, then the current records. One mutex covers buffers, mode and
 * output: public methods take it directly or through Write, and the other helpers expect it held.
 */
#include "trace/gtrace_single_thread.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/strings.h"

namespace vekt::fs {
namespace {

bool IsContinuous(uint8_t mode) {
  return mode == GTraceMode::CONTINUOUS || mode == GTraceMode::CONTINUOUS_SHORT;
}

}  // namespace

// A size below kMinSize is raised to it here, whereas Resize refuses one.
GTraceSingleThread::GTraceSingleThread(const TraceBufferOptions& options)
    : options_(options),
      codec_(options.maxstrlen),
      mode_(options.mode),
      records_(std::max(options.size, kMinSize)),
      formatter_(codec_),
      output_(options.useStdOut) {}

int GTraceSingleThread::Initialize() {
  const std::lock_guard lock(mutex_);
  return options_.logFile.empty() ? 0 : output_.Open(options_.logFile, options_.maxLogSize);
}

void GTraceSingleThread::Gtrace(TraceSite site, uint64_t id, const char* format,
                                const MessageArguments& arguments) {
  Write(site, id, format, codec_.ShapeOf(arguments), arguments);
}

void GTraceSingleThread::WriteText(TraceSite site, uint64_t id, std::string_view text) {
  Write(site, id, "%s", codec_.TextShape(), {.strings = {&text, 1}, .words = {}});
}

void GTraceSingleThread::Write(TraceSite site, uint64_t id, const char* format,
                               RecordCodec::Shape shape, const MessageArguments& arguments) {
  const std::lock_guard lock(mutex_);
  // Makes room by printing everything held or, in a continuous mode, just discarding it. If the
  // entry still cannot be allocated, the record is dropped.
  if (!records_.HasRoomFor(shape.length)) DumpLocked();
  TraceEntry* entry = records_.AllocEntry(shape.length);
  if (entry == nullptr) return;

  // Both index tables when the record is printed, and may come from outside the library.
  entry->level = std::min<uint8_t>(site.level, TraceLevel::Debug);
  entry->module = site.module < Module::Total ? site.module : uint8_t{Module::Global};
  entry->type = shape.type;
  entry->source = {site.fileId, site.line};
  gettimeofday(&entry->timestamp, nullptr);
  entry->userDefID = id;
  // Only the pointer is kept, so the format must outlive the record, which may be printed much
  // later.
  entry->fmt = format;
  codec_.Store(arguments, *entry);
  FlushEntry(*entry);
}

void GTraceSingleThread::FlushEntry(const TraceEntry& entry) {
  using Prefix = RecordFormatter::Prefix;
  const bool fatal = entry.level == TraceLevel::Fatal;
  if (!IsContinuous(mode_)) {
    // The entry is already in records_, so this prints it after the records that led up to it. The
    // dump clears the buffer, so `entry` must not be used afterwards.
    if (fatal) DumpLocked();
    return;
  }
  if (entry.type == RecordType::kText) {
    output_.Write(formatter_.PrintEntry(entry, Prefix::kNone));
  } else if (mode_ == GTraceMode::CONTINUOUS_SHORT) {
    output_.Write(formatter_.PrintEntry(entry, Prefix::kShort));
  } else {
    PrintFullLine(entry);
  }
  if (fatal) output_.Flush();
}

void GTraceSingleThread::PrintFullLine(const TraceEntry& entry) {
  // A new log file begins with a header dated by the record that follows it.
  if (output_.RotateIfFull()) output_.Write(formatter_.PrintHeader(&entry.timestamp));
  output_.Write(formatter_.PrintEntry(entry));
}

// In a continuous mode every record held has been printed already; SetMode keeps that true.
void GTraceSingleThread::Drain(RecordBuffer& records) {
  if (!IsContinuous(mode_)) {
    records.ForEachOldestFirst([this](const TraceEntry& entry) { PrintFullLine(entry); });
  }
  records.Clear();
}

void GTraceSingleThread::DumpLocked() {
  // The records set aside by Resize are older, so they go first to keep the output in order of
  // time.
  Drain(beforeResize_);
  beforeResize_ = RecordBuffer();
  Drain(records_);
  output_.Flush();
}

void GTraceSingleThread::Dump() {
  const std::lock_guard lock(mutex_);
  DumpLocked();
}

int GTraceSingleThread::Print(char* buffer, int length) {
  const std::lock_guard lock(mutex_);
  TextBuffer text(buffer, length);
  const auto print = [&](const TraceEntry& entry) {
    return text.Append(formatter_.PrintEntry(entry));
  };
  // Newest first, so a short buffer loses the oldest records; beforeResize_ holds older ones and
  // therefore comes last.
  if (text.Append(formatter_.PrintHeader()) && records_.ForEachNewestFirst(print)) {
    beforeResize_.ForEachNewestFirst(print);
  }
  return text.result();
}

void GTraceSingleThread::Reset() {
  const std::lock_guard lock(mutex_);
  records_.Clear();
  beforeResize_ = RecordBuffer();
}

void GTraceSingleThread::SetMode(uint8_t mode) {
  const std::lock_guard lock(mutex_);
  // Must run under the old mode. Going from DEFAULT to CONTINUOUS, it prints the held records,
  // which Drain would later discard unprinted; going back, it discards them, since a later dump
  // would print them a second time.
  if (mode != mode_ && (IsContinuous(mode) || IsContinuous(mode_))) DumpLocked();
  mode_ = mode;
}

int GTraceSingleThread::Resize(uint32_t size) {
  if (size < kMinSize) return EINVAL;
  const std::lock_guard lock(mutex_);
  if (size == records_.size()) return 0;
  RecordBuffer resized(size);
  // Allocated before anything changes, so that ENOMEM leaves the trace as it was.
  if (!resized.Allocate()) return ENOMEM;

  // Only one earlier buffer is kept: on a second Resize with no dump between, the first one's
  // records are drained here, and the current ones wait in beforeResize_ for the next dump.
  Drain(beforeResize_);
  beforeResize_ = std::exchange(records_, std::move(resized));
  output_.Write(StringPrintf("****** Resizing trace buffer new size is %u bytes.\n", size));
  output_.Flush();
  return 0;
}

void GTraceSingleThread::SetFile(FILE* stream, bool changePerms) {
  const std::lock_guard lock(mutex_);
  output_.SetFile(stream, changePerms);
}

void GTraceSingleThread::SetHeader(const TraceHeader& header) {
  const std::lock_guard lock(mutex_);
  formatter_.SetHeader(header);
}

void GTraceSingleThread::FlushOutput() {
  const std::lock_guard lock(mutex_);
  output_.Flush();
}

FILE* GTraceSingleThread::GetFileFp() const {
  const std::lock_guard lock(mutex_);
  return output_.stream();
}

uint8_t GTraceSingleThread::getMode() const {
  const std::lock_guard lock(mutex_);
  return mode_;
}

uint32_t GTraceSingleThread::getSize() const {
  const std::lock_guard lock(mutex_);
  return records_.size();
}

uint32_t GTraceSingleThread::getCurrent() const {
  const std::lock_guard lock(mutex_);
  // Reads records_ alone, so what Resize set aside in beforeResize_ is not counted.
  return records_.used();
}

uint32_t GTraceSingleThread::GetSizePerLogFileMB() const {
  const std::lock_guard lock(mutex_);
  return output_.sizePerLogFileMB();
}

uint32_t GTraceSingleThread::GetNumLogFiles() const {
  const std::lock_guard lock(mutex_);
  return output_.numLogFiles();
}

}  // namespace vekt::fs
