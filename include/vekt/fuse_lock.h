/* How a file-system daemon lets read-ahead take its own lock on a file. */
#ifndef VEKT_FUSE_LOCK_H_
#define VEKT_FUSE_LOCK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum LockMode { LockModeShared = 1, LockModeExclusive = 2 } LockMode;

typedef struct AsyncWork {
  int err;
  int myQid;
  void (*cb)(void* arg, int err);
  void* cbArg;
  struct AsyncWork* next;
  struct AsyncWork* anext;
  struct AsyncWork* aprev;
} AsyncWork;

/* Storage that the daemon may use as it likes until it has called the completion. */
typedef struct FuseLockWA {
  int32_t qid;
  LockMode mode;
  AsyncWork task;
  void (*cb)(void* arg, int err);
  void* cbArg;
  struct FuseLockWA* wnext;
} FuseLockWA;

/* Calls `done(doneArg, 0)` once, on any thread, when the lock is held. */
typedef void FuseAsyncLockCbFunc(uint64_t cbarg, void (*done)(void* arg, int err), void* doneArg,
                                 FuseLockWA* wa);
typedef void FuseAsyncUnlockCbFunc(uint64_t cbarg);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_FUSE_LOCK_H_ */
