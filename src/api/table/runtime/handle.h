// The base of every object behind an opaque handle of the C table API, the kinds of handle, the
// handles that C callers hold, and the process-wide numbers that order mutations against flushes
// and spread scanner steps over queues.
//
// A handle that the API gives out is never an address: it is an entry of a table of live handles
// (base/handle_table.h), one table for each kind of object that a caller destroys. The caller's
// destroy ends it, so a handle destroyed once is refused with EINVAL by every later call, its
// destroy included, without the freed object being read, also once the object's memory holds
// another object of its kind; so is a handle of another kind, and any made-up value.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "dispatch/thread_pool.h"
#include "vekt/export.h"

namespace vekt::db {

enum VDB_HANDLE_TYPE : uint32_t {
  INVAL_HANDLE = 0,  // Never a live handle's.
  CONNECTION = 1,
  CLIENT = 2,
  ADMIN = 3,
  COLDESC = 4,
  RESULT = 5,
  TABLE = 6,
  OP = 7,
  INODE_FLUSHER = 8,
};

enum VDB_OPERATION_TYPE : uint32_t {
  INVAL_OP = 0,
  GET = 1,
  SCAN = 2,
  MUTATION = 3,
  REPL = 4,
};

// The kinds of object that C callers hold, each with its table of live handles.
enum class CKind : uint8_t {
  kConnection = 1,
  kClient,
  kAdmin,
  kColDesc,
  kResult,
  kGet,
  kMultiGet,
  kMutation,
  kScanner,
  kReplDesc,
};

class VektDBAdminHandle;
class VektDBClientHandle;

// Also a work item of the worker pools, which call doWork and never touch the handle afterwards:
// doWork may delete its own handle.
class VektDBHandle : public fs::ClientAsyncHandle {
 public:
  explicit VektDBHandle(VDB_HANDLE_TYPE type) : handleType(type) {}
  VektDBHandle(const VektDBHandle&) = delete;
  VektDBHandle& operator=(const VektDBHandle&) = delete;
  virtual ~VektDBHandle() {
    if (cHandle_ != 0 && !cHandleTaken_) EndCHandle();
  }

  void doWork() override {}

  // Gives the object its handle of `kind`, for C callers; false when none can be made (the table
  // is full). On the thread that hands the object out, before anything else can see it.
  [[nodiscard]] bool Publish(CKind kind);
  // The object's handle: null until published, then the same value for good, also once a destroy
  // has ended it, for the callbacks that report that destroy. The object's end ends it as well.
  void* cHandle() const { return reinterpret_cast<void*>(cHandle_); }
  // Asks for the line of the handle's entry, for the completion that hands the object back to a
  // callback, which most often destroys it: for Prefetch.
  void PrefetchCHandle() const;

  // Called by the client, with its lock held, as a mutation is queued under its new sequence
  // number: the mutation resets its completion state here, under its own lock.
  virtual void ResetForQueue() {}

  VektDBClientHandle* vdbClient = nullptr;  // Set by the send functions.
  VektDBAdminHandle* vdbAdmin = nullptr;    // Set by the replication functions.
  const VDB_HANDLE_TYPE handleType;

 private:
  friend VektDBHandle* TakeLive(const void* handle, CKind kind);

  // Beside the kind, where they fill what would be padding: the mutations fit their blocks.
  CKind cKind_ = CKind::kConnection;
  bool cHandleTaken_ = false;  // Ended by TakeLive, on the thread that destroys the object.

 public:
  // A queued mutation's number; all ones for every other handle.
  uint64_t sequenceNumber = UINT64_MAX;
  // The table that a queued mutation writes, by which the client counts it as queued: none (all
  // zero) for other handles.
  fs::Fid queuedTable;
  // A hash of the path that a mutation named its table by, never 0; 0 for other handles. A table
  // replaced at its path has a new fid, and mutations queued for the old one still go before later
  // ones of the path (VektDBClientHandle::hasQueuedMutations).
  uint64_t queuedPath = 0;

 private:
  void EndCHandle();

  uintptr_t cHandle_ = 0;
};

// The handle of `object` for a C caller, null for none.
inline void* CHandleOf(const VektDBHandle* object) {
  return object != nullptr ? object->cHandle() : nullptr;
}

// The object behind a live `handle` of `kind`; null for any other value, which is not read. Any
// thread, without a lock. Exported for the programs that test the shared object's objects.
VEKT_EXPORT VektDBHandle* FindLive(const void* handle, CKind kind);
template <typename T>
T* Live(const void* handle, CKind kind) {
  return static_cast<T*>(FindLive(handle, kind));
}
// Ends a live `handle` of `kind` and returns its object, for the caller to destroy; null, and
// nothing ended, for any other value. Of callers that race to end one handle, one is given the
// object. Any thread, without a lock.
VektDBHandle* TakeLive(const void* handle, CKind kind);
template <typename T>
T* TakeLive(const void* handle, CKind kind) {
  return static_cast<T*>(TakeLive(handle, kind));
}

// Each returns the next of its own counter, 1 first. Any thread.
uint64_t getNextSequenceNumber();
uint64_t getNextMutSequenceNumber();

// Writes out what the calling thread's trace buffer holds.
void FlushThreadTrace();

// The DB async work queue for a scanner's steps: the next of the work queues in turn.
int GetDBAsyncWorkQid();

}  // namespace vekt::db
