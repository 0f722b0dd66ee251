/*
 * Builds each log line in memory and passes it to stdio in one fwrite, so that lines of different
 * threads do not interleave. The stream comes from a table of atomics indexed by instance and RPC
 * server, with standard error wherever the table has none. Messages from the base layer enter
 * through the installed sink and take the same path.
 */
#include "trace/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <string>

#include "base/clock.h"
#include "base/cpu_queue.h"
#include "base/log_sink.h"
#include "trace/message.h"
#include "trace/time_stamp.h"

namespace vekt::fs {
namespace {

static_assert(kMaxLogStreams == MAX_INSTANCES * MAX_RPC_THREADS_PER_INSTANCE);

constinit std::atomic<FILE*> g_serverStreams[kMaxLogStreams] = {};

}  // namespace

void InstallLogSink() {
  SetLogSink([](const char* /*file*/, int line, const char* text) {
    // The text goes in as an argument, so a percent sign in it is not taken for a conversion.
    trace_internal::Log(CurrentLogStream(), {.line = line}, "%s", text);
  });
}

void SetServerLogStream(int serverIndex, FILE* stream) {
  InstallLogSink();
  if (serverIndex >= 0 && serverIndex < kMaxLogStreams) g_serverStreams[serverIndex] = stream;
}

FILE* CurrentLogStream() {
  // Instance 2 with server index 3 uses entry 2 * 4 + 3 = 11.
  const int index = GetMyInstanceId() * MAX_RPC_THREADS_PER_INSTANCE + GetRPCServerIdx(GetMyQid());
  FILE* stream = index < kMaxLogStreams ? g_serverStreams[index].load() : nullptr;
  return stream != nullptr ? stream : stderr;
}

void trace_internal::WriteLine(FILE* stream, LogSite site, const char* format, Signature signature,
                               ...) {
  const int savedErrno = errno;
  va_list varargs;
  va_start(varargs, signature);
  const CallArguments arguments(signature, varargs, INT_MAX);
  va_end(varargs);

  static constinit thread_local TimeStampCache stamps;
  timeval now;
  CurrentTimeMillis(&now);
  std::string line(stamps.FormatTime(now));
  line += ' ';
  if (site.line != 0) AppendPrintf(line, ":%4d ", site.line);
  AppendMessage(line, format, arguments.View());
  // Removed before the hit count is added, so that the count stays on the same line.
  if (line.ends_with('\n')) line.pop_back();
  if (site.hits != 0) AppendPrintf(line, " hit %d times", site.hits);
  line += '\n';
  fwrite(line.data(), 1, line.size(), stream != nullptr ? stream : stderr);
  errno = savedErrno;
}

}  // namespace vekt::fs
