// The daemon's own log lines, into the library's trace.
#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "trace/gtrace.h"
#include "trace/trace.h"
#include "vekt/fuse.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// What each of the daemon's source files logs as. A file index the table lacks is FuseOps's.
struct DaemonFile {
  uint8_t module;
  uint16_t fileId;
};
// The daemon's file number is the position in this table, so the order is fixed: a new row goes at
// the end, and row 2 must stay FuseOps for kOtherFile.
constexpr DaemonFile kDaemonFiles[] = {
    {Module::Fuse, FileId::Fuse},
    {Module::Fusell, FileId::FuseLowLevel},
    {Module::FuseOps, FileId::FuseOps},
    {Module::FuseMonitor, FileId::FuseMonitor},
    {Module::FuseIno, FileId::FuseIno},
    {Module::NFSExport, FileId::NfsExport},
    {Module::NFSHandle, FileId::NfsHandle},
    {Module::FuseMain, FileId::FuseMain},
    {Module::UniqCache, FileId::UniqCache},
    {Module::DirentCache, FileId::DirentCache},
    {Module::FuseOpsAsync, FileId::FuseOpsAsync},
    {Module::FuseCommonAsync, FileId::FuseCommonLayer},
    {Module::FuseCommonAsync, FileId::FuseCommonLayerRw},
    {Module::FuseCommonAsync, FileId::FuseCommonLayerRename},
    {Module::FuseCommonAsync, FileId::FuseSpecial},
};
constexpr DaemonFile kOtherFile = kDaemonFiles[2];

// A record's string argument keeps this much once the daemon has set the trace up.
constexpr int kPiece = 127;
constexpr int kMaxPieces = 4;

void ToStandardError(const DaemonFile& source, uint16_t line, uint8_t level, const char* text) {
  timeval now = {};
  gettimeofday(&now, nullptr);
  tm local = {};
  localtime_r(&now.tv_sec, &local);
  // The trace's own time text: the fraction keeps its first four digits.
  char when[25];
  // Date and time take 19 characters, then come the comma, four digits and the terminator, 25 in
  // all. snprintf does the cutting: 123456 microseconds show as 1234.
  std::snprintf(when, sizeof(when), "%04u-%02u-%02u %02u:%02u:%02u,%04lu",
                static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                static_cast<unsigned>(local.tm_sec), static_cast<unsigned long>(now.tv_usec));
  const char* file = FileIdInfo(source.fileId);
  // The level indexes LevelInfo unchecked and relies on the clamp in fuseLogging.
  std::fprintf(stderr, "%s %s %s %s:%u %s\n", when, LevelInfo[level],
               ModuleInfo[source.module].name, file != nullptr ? file : "?", line, text);
  std::fflush(stderr);
}

}  // namespace

extern "C" VEKT_EXPORT void fuseLogging(int file, uint16_t line, uint8_t level, const char* fmt,
                                        ...) {
  // The cast makes a negative number huge, so it too falls to kOtherFile.
  const DaemonFile& source =
      static_cast<unsigned>(file) < std::size(kDaemonFiles) ? kDaemonFiles[file] : kOtherFile;
  // A level beyond the named ones is the most verbose.
  level = std::min<uint8_t>(level, TraceLevel::Debug);
  // Read once, so that the filter and the choice of output agree even if the trace is set up
  // meanwhile. Until then no level is filtered and the lines go to standard error.
  const bool traceReady = GT().initialized();
  if (traceReady && !TraceEnabled(source.module, level)) return;
  if (fmt == nullptr) return;

  char text[1024];
  va_list args;
  va_start(args, fmt);
  const int formatted = std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (formatted < 0) return;
  // vsnprintf returns the length the full text would have had: 3000 characters give 3000 while
  // text holds 1023.
  const int n = std::min<int>(formatted, sizeof(text) - 1);

  if (!traceReady) {
    ToStandardError(source, line, level, text);
    return;
  }
  const TraceSite site = {source.fileId, line, source.module, level};
  const uint64_t id = GetMyThreadId();
  const char* piece[kMaxPieces] = {text, "", "", ""};
  // Rounds up: 127 bytes make one piece, 128 make two, and an empty text still makes one. Beyond
  // 508 bytes it stays at four.
  const int pieces = n == 0 ? 1 : std::min((n - 1) / kPiece, kMaxPieces - 1) + 1;
  // A piece is only a starting point in text and runs on to the final terminator; the trace's own
  // limit for a string argument ends it where the next one begins.
  for (int i = 1; i < pieces; ++i) piece[i] = text + kPiece * i;
  // The text is passed as an argument and never as the format, so a percent sign in it is not
  // interpreted again.
  switch (pieces) {
    case 1:
      Gtrace(site, id, "%s", piece[0]);
      break;
    case 2:
      Gtrace(site, id, "%s%s", piece[0], piece[1]);
      break;
    case 3:
      Gtrace(site, id, "%s%s%s", piece[0], piece[1], piece[2]);
      break;
    default:
      Gtrace(site, id, "%s%s%s%s", piece[0], piece[1], piece[2], piece[3]);
      break;
  }
}
