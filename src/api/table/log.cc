// The log of the C table API. A line is formatted whole here and written into the trace as one
// text entry, so it reaches the trace's output beside the library's own records.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "cluster/settings/client_tracing.h"
#include "trace/gtrace.h"
#include "trace/trace.h"
#include "vekt/table_log.h"

namespace {

constexpr size_t kTimeBufferSize = 1024;
constexpr size_t kLineBufferSize = 4096;
constexpr size_t kFormatBufferSize = 4096;
// Where a text too long for the format buffer ends: "...(%05d)" and its NUL fill the rest.
constexpr size_t kMarkerAt = 4085;
// What a trace entry holds of a line: four times the longest string argument, its NUL included.
constexpr size_t kTraceStringLength = 64;
constexpr size_t kLongestEntry = 4 * kTraceStringLength - 1;

// A thread's own, so that threads logging at once keep their lines whole.
thread_local char t_timeBuffer[kTimeBufferSize];
thread_local char t_lineBuffer[kLineBufferSize];
thread_local char t_formatBuffer[kFormatBufferSize];

constinit std::atomic<int> g_level = HBASE_LOG_LEVEL_INFO;
constinit std::atomic<FILE*> g_logStream = nullptr;

// Each name has five characters.
constexpr const char* kLevelNames[] = {"?????", "FATAL", "ERROR", "WARN ",
                                       "INFO ", "DEBUG", "TRACE"};

const char* LevelName(int level) {
  return level >= HBASE_LOG_LEVEL_FATAL && level <= HBASE_LOG_LEVEL_TRACE ? kLevelNames[level]
                                                                          : kLevelNames[0];
}

const char* OrNil(const char* text) { return text != nullptr ? text : "(nil)"; }

// The trace that the lines go to, made if no surface has made it yet, printing as it goes.
vekt::fs::GTrace& ContinuousTrace() {
  static std::once_flag made;
  std::call_once(made, [] { (void)vekt::fs::InitGT(nullptr, kTraceStringLength); });
  vekt::fs::GTrace& trace = vekt::fs::GT();
  trace.SetMode(vekt::fs::GTraceMode::CONTINUOUS);
  return trace;
}

int ProcessId() {
  static const int pid = getpid();
  return pid;
}

}  // namespace

void hb_log_set_level(const HBaseLogLevel level) {
  if (level >= HBASE_LOG_LEVEL_INVALID && level <= HBASE_LOG_LEVEL_TRACE) {
    g_level.store(level, std::memory_order_relaxed);
    return;
  }
  const char* file = __FILE__;
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  hb_log_message(HBASE_LOG_LEVEL_ERROR, __LINE__, file, "hb_log_set_level",
                 hb_format_log_message("Invalid log level: %d", static_cast<int>(level)));
}

HBaseLogLevel hb_log_get_level(void) {
  return static_cast<HBaseLogLevel>(g_level.load(std::memory_order_relaxed));
}

void hb_log_set_stream(FILE* stream) { vdb_log_set_stream(stream); }

const char* hb_format_log_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(t_formatBuffer, kFormatBufferSize, OrNil(format), args);
  va_end(args);
  if (length < 0) {
    t_formatBuffer[0] = '\0';
  } else if (static_cast<size_t>(length) >= kFormatBufferSize) {
    // A marker of more than ten characters loses its end.
    char marker[32];
    const int written =
        snprintf(marker, sizeof marker, "...(%05d)", length - static_cast<int>(kMarkerAt + 1));
    const size_t room = kFormatBufferSize - kMarkerAt - 1;
    memcpy(t_formatBuffer + kMarkerAt, marker, std::min<size_t>(written, room));
    t_formatBuffer[kMarkerAt + std::min<size_t>(written, room)] = '\0';
  }
  return t_formatBuffer;
}

void hb_log_message(HBaseLogLevel curLevel, int line, const char* fileName, const char* funcName,
                    const char* message) {
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  const size_t length = strftime(t_timeBuffer, kTimeBufferSize, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(t_timeBuffer + length, kTimeBufferSize - length, ",%03d",
           static_cast<int>(now.tv_usec / 1000));
  snprintf(t_lineBuffer, kLineBufferSize, "%s %s %d@%s(%s#%d): %s", t_timeBuffer,
           LevelName(curLevel), ProcessId(), OrNil(fileName), OrNil(funcName), line,
           OrNil(message));
  vdb_log_message(t_lineBuffer);
}

FILE* getLogStream(void) {
  FILE* expected = nullptr;
  g_logStream.compare_exchange_strong(expected, stderr);
  return g_logStream.load();
}

char* get_time_buffer(void) { return t_timeBuffer; }
char* get_format_line_buffer(void) { return t_lineBuffer; }
char* get_format_log_buffer(void) { return t_formatBuffer; }

void vdb_log_set_stream(FILE* stream) {
  vekt::fs::GTrace& trace = ContinuousTrace();
  if (stream != nullptr) trace.SetFile(stream, /*changePerms=*/false);
}

void vdb_log_message(const char* formattedMsg) {
  const std::string_view text = OrNil(formattedMsg);
  ContinuousTrace().WriteText(VEKT_TRACE_SITE(vekt::fs::Module::Global, vekt::fs::TraceLevel::Err),
                              0, text.substr(0, std::min(text.size(), kLongestEntry)));
}
