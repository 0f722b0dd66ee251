// The base of every object behind an opaque handle of the C table API, the kinds of handle, and the
// process-wide numbers that order mutations against flushes and spread scanner steps over queues.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "dispatch/thread_pool.h"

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

class VektDBAdminHandle;
class VektDBClientHandle;

// Also a work item of the worker pools, which call doWork and never touch the handle afterwards:
// doWork may delete its own handle.
class VektDBHandle : public fs::ClientAsyncHandle {
 public:
  explicit VektDBHandle(VDB_HANDLE_TYPE type) : handleType(type) {}
  VektDBHandle(const VektDBHandle&) = delete;
  VektDBHandle& operator=(const VektDBHandle&) = delete;
  virtual ~VektDBHandle() = default;

  void doWork() override {}

  // Called by the client, with its lock held, as a mutation is queued under its new sequence
  // number: the mutation resets its completion state here, under its own lock.
  virtual void ResetForQueue() {}

  VektDBClientHandle* vdbClient = nullptr;  // Set by the send functions.
  VektDBAdminHandle* vdbAdmin = nullptr;    // Set by the replication functions.
  const VDB_HANDLE_TYPE handleType;
  // A queued mutation's number; all ones for every other handle.
  uint64_t sequenceNumber = UINT64_MAX;
  // The table that a queued mutation writes, by which the client counts it as queued: none (all
  // zero) for other handles.
  fs::Fid queuedTable;
  // A hash of the path that a mutation named its table by, never 0; 0 for other handles. A table
  // replaced at its path has a new fid, and mutations queued for the old one still go before later
  // ones of the path (VektDBClientHandle::hasQueuedMutations).
  uint64_t queuedPath = 0;
};

// Each returns the next of its own counter, 1 first. Any thread.
uint64_t getNextSequenceNumber();
uint64_t getNextMutSequenceNumber();

// Writes out what the calling thread's trace buffer holds.
void FlushThreadTrace();

// The DB async work queue for a scanner's steps: the next of the work queues in turn.
int GetDBAsyncWorkQid();

}  // namespace vekt::db
