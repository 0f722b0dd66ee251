// Setting the trace up and controlling it. Code that only traces includes trace/trace.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/callback.h"
#include "base/clock.h"
#include "base/cpu_queue.h"
#include "base/thread.h"
#include "trace/control_segment.h"
#include "trace/gtrace_single_thread.h"

namespace vekt::fs {

struct TraceOptions {
  TraceBufferOptions buffer = {};

  // Also create the control segment, and start the thread that serves it and dumps the buffers
  // once a minute.
  bool isFileClient = false;

  // With more than one of either, instance `iid` gets a buffer for each of its first `thrCount`
  // dispatch queues, and buffer i logs to "<logFile>-<i>". Initialize each instance in turn.
  uint8_t thrCount = 1;
  uint8_t numInstances = 1;
  uint8_t iid = 0;
};

// Owns the trace buffers and routes each thread to one. Thread-safe. Until Initialize it has no
// buffer: records are dropped, and the operations on buffers do nothing.
class GTrace {
 public:
  GTrace() = default;
  ~GTrace();

  // EINVAL if a log file cannot be opened, in which case the set-up is still completed, on the
  // standard stream; and for a per-queue set-up without a log file, which does nothing. A second
  // call for one instance changes nothing.
  [[nodiscard]] int Initialize(const TraceOptions& options);
  bool initialized() const { return first_ != nullptr; }

  // The buffer of the calling thread's dispatch queue, or else the first. Null before Initialize.
  GTraceSingleThread* GetMyGT();

  // These act on every buffer; GTraceSingleThread describes them.
  void Dump();
  void Reset();
  void SetMode(uint8_t mode);
  [[nodiscard]] int Resize(uint32_t size);
  void SetHeader(TraceHeader header);  // Dates it now.

  // These act on the calling thread's buffer.
  void WriteText(TraceSite site, uint64_t id, std::string_view text);
  int Print(char* buffer, int length);
  void DumpCurrentThread();
  void SetFile(FILE* stream, bool changePerms);
  void FlushOutput();
  const char* GetModeStr();

  // The levels are process-wide and can be set before Initialize; see SetModuleLevel.
  static void SetLevel(uint8_t module, uint8_t maxLevel) { SetModuleLevel(module, maxLevel); }

  // For a request from outside: checks it, and calls `cb` at once with 0 or -EINVAL.
  static void SetTraceLevel(int module, int level, CallbackFunc* cb, void* cbarg);

  uint64_t slowOpsThresholdMillis() const { return slowOpsThresholdMillis_; }
  void set_slowOpsThresholdMillis(uint64_t millis) { slowOpsThresholdMillis_ = millis; }

  // The control segment's id and the threshold that it holds; -1 without a segment.
  int get_shmid() const { return control_.id(); }
  int GetSlowOpsTraceThreshold() const;
  void SetSlowOpsTraceThreshold(int threshold);

 private:
  // Its buffers never change once `ready` is set.
  struct Instance {
    std::atomic<bool> ready = false;
    std::deque<GTraceSingleThread> buffers;
  };

  template <typename Visit>
  void ForEachBuffer(Visit visit);
  void StartFlusher();
  void FlusherThread();

  std::mutex initMutex_;  // Serialises Initialize.
  Instance instances_[MAX_INSTANCES];
  std::atomic<GTraceSingleThread*> first_ = nullptr;
  std::atomic<bool> perQueue_ = false;
  std::atomic<uint64_t> slowOpsThresholdMillis_ = 0;
  ControlSegment control_;
  Sleeper flusherSleep_;
  Thread flusher_;
};

// The process's trace. Never destroyed, because threads trace and the flusher runs past exit().
GTrace& GT();

// There is nothing to report: calls `cb` at once with 0 and leaves `resp` alone.
inline void GetTracingInfo(void* /*resp*/, CallbackFunc* cb, void* cbarg) { cb(cbarg, 0); }

}  // namespace vekt::fs
