#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "trace/record_buffer.h"
#include "trace/record_formatter.h"
#include "trace/trace.h"
#include "trace/trace_output.h"

namespace vekt::fs {

namespace GTraceMode {
// Any other value behaves as DEFAULT.
enum Value : uint8_t {
  DEFAULT = 0,           // Records are printed by a dump, a FATAL record or a full buffer.
  CONTINUOUS = 1,        // Each record is printed as it is written.
  CONTINUOUS_SHORT = 2,  // The same with a short prefix.
};
}  // namespace GTraceMode

struct TraceBufferOptions {
  uint32_t size = 0;  // In bytes; at least 1024 are used.
  uint8_t mode = GTraceMode::DEFAULT;
  std::string logFile = {};    // Empty for a standard stream.
  uint32_t maxLogSize = 1024;  // MiB, for the log file and its rotated copies together.
  uint32_t maxstrlen = RecordCodec::kDefaultSlotBytes;  // Of a string argument, with its NUL.
  bool useStdOut = false;  // The standard stream is standard output, not standard error.
};

// One trace buffer with its output. Every record is printed exactly once unless Reset drops it.
// Thread-safe: although a buffer may be meant for one thread, the flusher and threads without a
// queue reach it too.
class GTraceSingleThread {
 public:
  static constexpr uint32_t kMinSize = 1024;

  // Whether a module was ever set to DEBUG from outside; client registration reports it.
  static inline std::atomic<bool> debugTraceEnabled_ = false;

  explicit GTraceSingleThread(const TraceBufferOptions& options);

  // Opens the log file, if the options name one. After EINVAL the buffer uses the standard stream.
  [[nodiscard]] int Initialize();

  // Writes one record, unfiltered. `format` must live as long as the process.
  void Gtrace(TraceSite site, uint64_t id, const char* format, const MessageArguments& arguments);

  // Writes a finished line, cut to four string slots. The continuous modes print it bare.
  void WriteText(TraceSite site, uint64_t id, std::string_view text);

  // Prints what is still unprinted, oldest first, empties the buffer and flushes the stream.
  void Dump();

  // Puts the header and the records, newest first, into `buffer` and terminates it; the records
  // stay. Returns the number of characters, or `length` if they did not all fit.
  int Print(char* buffer, int length);

  // Drops the records without printing them.
  void Reset();

  void SetMode(uint8_t mode);

  // EINVAL below kMinSize. The records written so far are kept until the next dump.
  [[nodiscard]] int Resize(uint32_t size);

  // The stream stays the caller's, who keeps it open. Null changes nothing.
  void SetFile(FILE* stream, bool changePerms);
  void SetHeader(const TraceHeader& header);
  void FlushOutput();

  size_t maxStringLength() const { return codec_.maxStringLength(); }
  FILE* GetFileFp() const;
  uint8_t getMode() const;
  uint32_t getSize() const;
  uint32_t getCurrent() const;  // The bytes in use.
  uint32_t GetSizePerLogFileMB() const;
  uint32_t GetNumLogFiles() const;

 private:
  void Write(TraceSite site, uint64_t id, const char* format, RecordCodec::Shape shape,
             const MessageArguments& arguments);

  // These need mutex_ held.
  void FlushEntry(const TraceEntry& entry);
  void PrintFullLine(const TraceEntry& entry);
  void Drain(RecordBuffer& records);
  void DumpLocked();

  const TraceBufferOptions options_;
  const RecordCodec codec_;

  mutable std::mutex mutex_;  // Guards everything below.
  uint8_t mode_;
  RecordBuffer records_;
  RecordBuffer beforeResize_;  // Older than records_.
  RecordFormatter formatter_;
  TraceOutput output_;
};

}  // namespace vekt::fs
