/*
 * Routes each log line through one process-wide atomic function pointer, or to standard error
 * while that is null.
 */
#include "base/log_sink.h"

#include <atomic>
#include <cstdio>

namespace vekt::fs {
namespace {

constinit std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void LogToSink(const std::string& text, std::source_location where) {
  // Loaded once, so a concurrent reset to null cannot come between test and call.
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(where.file_name(), static_cast<int>(where.line()), text.c_str());
  } else {
    fputs(text.c_str(), stderr);
  }
}

}  // namespace vekt::fs
