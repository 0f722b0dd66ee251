// What to do after one try of a request to a file server. No I/O happens here: a driver, blocking
// or asynchronous, asks which repair the try calls for, makes it, asks for the verdict, waits out
// its delay in its own way, and sends again if ShouldRetry says so.
#pragma once

#include <chrono>
#include <cstdint>

namespace vekt::fs {

// The blocking and the asynchronous request layers differ in a few rules.
enum class Driver : uint8_t { kBlocking, kAsync };

// A hard mount retries for ever what a soft mount gives up after three tries.
struct MountMode {
  bool hardClient = false;      // The client is hard-mounted...
  bool forceSoftMount = false;  // ...but this request gives up all the same.

  bool hard() const { return hardClient && !forceSoftMount; }
  int TryLimit() const { return hard() ? 10 : 3; }
};

// What one request remembers between its tries. Only the policy moves it.
struct TryCounter {
  int numTries = 0;          // Reaching the limit ends the request; a hard mount stays below it.
  uint8_t fallBacks = 0;     // Uncounted retries with an older procedure.
  bool rdmaRefused = false;  // The one retry without RDMA has been granted.
};

// How one try ended.
struct TryFacts {
  int err = 0;     // Of the RPC itself; 0 when a reply arrived.
  int status = 0;  // Of the reply; 0 without one.
  uint16_t progId = 0;
  uint16_t procId = 0;
  bool isUpdate = false;
  bool canRefreshTable = false;
  // The request's caller takes a transport ENOSYS as the server's lack of the procedure, final
  // on the first try, rather than as a failed update or read to retry elsewhere.
  bool unsupportedIsFinal = false;
  MountMode mount = {};
  TryCounter counter = {};
  Driver driver = Driver::kBlocking;
};

// What a try means, and so which rule applies and what a driver traces.
enum class TryClass : uint8_t {
  kSuccess,
  // The server answered.
  kNoMaster,
  kNotOnNode,
  kStale,  // Only on a request's first try; later it is final.
  kRetryLater,
  kRetryQuickly,
  kTieredFile,
  kPlainTextRefused,
  kRdmaRefused,
  kFinalStatus,
  // The call failed, or an update reached a server that no longer leads the container.
  kFatal,
  kOldServer,    // It lacks a procedure that has an older twin.
  kUnsupported,  // It lacks one that has none.
  kReadFailed,
  kUpdateFailed,
};

enum class Repair : uint8_t {
  kNone,
  kDropEntry,      // CidCache::RemoveEntryForCid.
  kNoteNotOnNode,  // CidCache::HandleEnodevForCid.
  kRemoveServer,   // CidCache::RemoveServer; the answer is the number of servers left.
  kReportFailure,  // CidCache::ReportNodeFailure, which blocks; the answer is its result.
  kRefreshTable,   // Fetch the table's attributes again, which blocks; the answer is the result.
  kStopUsingMCProcs,
  kStopUsingSUProcs,
  kStopUsingRdma,
};

struct Diagnosis {
  TryClass kind = TryClass::kSuccess;
  int code = 0;  // The error or status that decided it.
  Repair repair = Repair::kNone;
};

enum class Backoff : uint8_t { kNone, kFixed, kRandom, kZivu, kDecreasing, kGateway };

struct Verdict {
  int result = 0;
  TryCounter counter = {};
  Backoff backoff = Backoff::kNone;  // Which rule chose the delay.
  std::chrono::milliseconds delay{0};
};

// The bounds of a Backoff::kRandom delay.
inline constexpr uint64_t kRandomBackoffMinMillis = 100;
inline constexpr uint64_t kRandomBackoffMaxMillis = 500;

Diagnosis DiagnoseTry(const TryFacts& facts);

// `repairAnswer` is what the diagnosis's repair answered; 0 for one that answers nothing.
Verdict JudgeTry(const TryFacts& facts, const Diagnosis& diagnosis, int repairAnswer);

// An expired ticket, or none for the server: no retry can help.
bool FatalError(int err);

// Whether an error or status says no more than "try again".
bool AsksForRetry(int err);

// Whether a request whose last verdict was `result` is sent again.
bool ShouldRetry(int result, const TryCounter& counter, MountMode mount);

}  // namespace vekt::fs
