/*
 * Sets up the process's trace buffers and passes each operation on to all of them or to the
 * calling thread's own. Initialize fills an Instance before it sets `ready`, and GetMyGT and
 * ForEachBuffer, which take no lock, rely on that order to meet only finished instances. For a
 * file client, a flusher thread serves the control segment and dumps the buffers until the
 * destructor interrupts its sleep.
 */
#include "trace/gtrace.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "base/no_destructor.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

constexpr std::chrono::seconds kFlushInterval{60};

}  // namespace

GTrace& GT() {
  static NoDestructor<GTrace> trace;
  return *trace;
}

GTrace::~GTrace() {
  flusherSleep_.Interrupt();
  flusher_.Join();
}

int GTrace::Initialize(const TraceOptions& options) {
  const bool perQueue = options.thrCount > 1 || options.numInstances > 1;
  if (options.thrCount == 0 || options.iid >= MAX_INSTANCES) return EINVAL;
  if (perQueue && options.buffer.logFile.empty()) return EINVAL;

  const std::lock_guard lock(initMutex_);
  Instance& instance = instances_[perQueue ? options.iid : 0];
  if (instance.ready) return 0;
  InstallLogSink();

  int result = 0;
  for (int i = 0; i < options.thrCount; ++i) {
    TraceBufferOptions buffer = options.buffer;
    if (perQueue) buffer.logFile += '-' + std::to_string(i);
    // An error does not end the loop: the instance still gets all its buffers, and the last error
    // is returned.
    if (const int err = instance.buffers.emplace_back(buffer).Initialize()) result = err;
  }
  // From here on other threads may use the buffers without initMutex_, so all of them must be in
  // place.
  instance.ready = true;
  if (perQueue) perQueue_ = true;
  if (first_ == nullptr) first_ = &instance.buffers.front();
  if (options.isFileClient && !flusher_.joinable()) StartFlusher();
  return result;
}

void GTrace::StartFlusher() {
  if (control_.shared() == nullptr) control_.Create();
  if (const int err = flusher_.Start("TraceFlusher", [this] { FlusherThread(); })) {
    VEKT_LOG("Failed to start the trace flusher, error %s(%d)", STRERROR(err), err);
  }
}

void GTrace::FlusherThread() {
  // The first pass runs at once; after that, a posted level may wait about kFlushInterval before
  // it is applied.
  do {
    control_.ServeRequests();
    Dump();
  } while (flusherSleep_.SleepFor(kFlushInterval));
}

GTraceSingleThread* GTrace::GetMyGT() {
  if (!perQueue_) return first_;
  // A negative id would become a huge size_t and so fail the range check below as well.
  const auto iid = static_cast<size_t>(GetMyInstanceId());
  if (iid >= MAX_INSTANCES || !instances_[iid].ready) return first_;
  auto& buffers = instances_[iid].buffers;
  const size_t qid = GetMyQid();
  // With four buffers, queue 2 gets buffer 2, and queue 6 gets buffer 0 of the same instance.
  return &buffers[qid < buffers.size() ? qid : 0];
}

template <typename Visit>
void GTrace::ForEachBuffer(Visit visit) {
  for (Instance& instance : instances_) {
    if (!instance.ready) continue;
    for (GTraceSingleThread& buffer : instance.buffers) visit(buffer);
  }
}

void GTrace::Dump() {
  ForEachBuffer([](auto& buffer) { buffer.Dump(); });
}

void GTrace::Reset() {
  ForEachBuffer([](auto& buffer) { buffer.Reset(); });
}

void GTrace::SetMode(uint8_t mode) {
  ForEachBuffer([mode](auto& buffer) { buffer.SetMode(mode); });
}

int GTrace::Resize(uint32_t size) {
  int err = 0;
  ForEachBuffer([&](auto& buffer) {
    // After the first failure the remaining buffers keep their size, while those already resized
    // keep the new one.
    if (err == 0) err = buffer.Resize(size);
  });
  return err;
}

void GTrace::SetHeader(TraceHeader header) {
  // Taken once, so that the headers of all buffers bear the same start time.
  gettimeofday(&header.startTime, nullptr);
  ForEachBuffer([&](auto& buffer) { buffer.SetHeader(header); });
}

void GTrace::WriteText(TraceSite site, uint64_t id, std::string_view text) {
  if (auto* mine = GetMyGT()) mine->WriteText(site, id, text);
}

int GTrace::Print(char* buffer, int length) {
  auto* mine = GetMyGT();
  return mine != nullptr ? mine->Print(buffer, length) : TextBuffer(buffer, length).result();
}

void GTrace::DumpCurrentThread() {
  if (auto* mine = GetMyGT()) mine->Dump();
}

void GTrace::SetFile(FILE* stream, bool changePerms) {
  if (auto* mine = GetMyGT()) mine->SetFile(stream, changePerms);
}

void GTrace::FlushOutput() {
  if (auto* mine = GetMyGT()) mine->FlushOutput();
}

const char* GTrace::GetModeStr() {
  const auto* mine = GetMyGT();
  switch (mine != nullptr ? mine->getMode() : uint8_t{GTraceMode::DEFAULT}) {
    case GTraceMode::DEFAULT:
      return "DEFAULT";
    case GTraceMode::CONTINUOUS:
      return "CONTINUOUS";
    default:
      return "NULL";
  }
}

void GTrace::SetTraceLevel(int module, int level, CallbackFunc* cb, void* cbarg) {
  fprintf(stderr, "SetTrace(%d, %d)", module, level);
  // TraceLevel::Total, which the control segment accepts as the default, is refused here.
  if (module < 0 || module >= Module::Total || level < 0 || level >= TraceLevel::Total) {
    return cb(cbarg, -EINVAL);
  }
  // Only switched on here: lowering the level later leaves it set.
  if (level == TraceLevel::Debug) GTraceSingleThread::debugTraceEnabled_ = true;
  SetModuleLevel(module, static_cast<uint8_t>(level));
  cb(cbarg, 0);
}

int GTrace::GetSlowOpsTraceThreshold() const {
  const debuglevel_t* shared = control_.shared();
  return shared != nullptr ? shared->slowOpsTraceThreshold.load() : -1;
}

void GTrace::SetSlowOpsTraceThreshold(int threshold) {
  // Without a segment the value is dropped, and GetSlowOpsTraceThreshold goes on returning -1.
  if (debuglevel_t* shared = control_.shared()) shared->slowOpsTraceThreshold = threshold;
}

}  // namespace vekt::fs
