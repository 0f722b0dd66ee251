// The log of the C table API. A line is formatted whole here and written into the trace as one
// text entry, so it reaches the trace's output beside the library's own records.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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

// Appends to a buffer, keeping its last byte for the NUL.
class Line {
 public:
  Line(char* buffer, size_t size) : at_(buffer), end_(buffer + size - 1) { *at_ = '\0'; }

  Line& Add(std::string_view text) {
    const size_t length = std::min<size_t>(text.size(), end_ - at_);
    memcpy(at_, text.data(), length);
    at_ += length;
    *at_ = '\0';
    return *this;
  }
  Line& Add(int number) {
    char digits[16];
    const auto [past, err] = std::to_chars(digits, digits + sizeof digits, number);
    return Add(std::string_view(digits, past - digits));
  }

 private:
  char* at_;
  char* const end_;
};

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
  // The seconds' text changes once a second: a thread keeps its last one apart from the time
  // buffer, which callers may write into.
  thread_local time_t t_second = -1;
  thread_local char t_secondText[64];
  thread_local size_t t_secondLength = 0;
  if (now.tv_sec != t_second) {
    tm local;
    localtime_r(&now.tv_sec, &local);
    t_secondLength = strftime(t_secondText, sizeof t_secondText, "%Y-%m-%d %H:%M:%S", &local);
    t_second = now.tv_sec;
  }
  const int millis = static_cast<int>(now.tv_usec / 1000);
  const char digits[] = {',', static_cast<char>('0' + millis / 100),
                         static_cast<char>('0' + millis / 10 % 10),
                         static_cast<char>('0' + millis % 10), '\0'};
  memcpy(t_timeBuffer, t_secondText, t_secondLength);
  memcpy(t_timeBuffer + t_secondLength, digits, sizeof digits);

  // "%s %s %d@%s(%s#%d): %s", cut to the buffer.
  Line out(t_lineBuffer, kLineBufferSize);
  out.Add(t_timeBuffer).Add(" ").Add(LevelName(curLevel)).Add(" ").Add(ProcessId()).Add("@");
  out.Add(OrNil(fileName)).Add("(").Add(OrNil(funcName)).Add("#").Add(line).Add("): ");
  out.Add(OrNil(message));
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
