#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Which dispatch queue the calling thread serves. A queue is named by an instance and a queue id;
// a thread that never claimed one reads instance 0, queue 0.

namespace vekt::fs {

enum CpuQid : uint32_t {
  CpuQ_Min = 1,
  CpuQ_Rpc = 1,
  CpuQ_IOMgr1 = 2,
  CpuQ_FS = 3,
  CpuQ_IOMgr = 4,
  CpuQ_DBMain = 5,
  CpuQ_DBHelper1 = 6,
  CpuQ_DBHelper2 = 7,
  CpuQ_DBHelper3 = 8,
  CpuQ_DBHelperMax = 8,
  CpuQ_DBFlush1 = 9,
  CpuQ_DBFlush2 = 10,
  CpuQ_DBFlush3 = 11,
  CpuQ_DBFlush4 = 12,
  CpuQ_DBFlush5 = 13,
  CpuQ_DBFlush6 = 14,
  CpuQ_DBFlushMax = 14,
  CpuQ_Compress1 = 15,
  CpuQ_Compress2 = 16,
  CpuQ_Compress3 = 17,
  CpuQ_Compress4 = 18,
  CpuQ_Compress5 = 19,
  CpuQ_CompressMax = 19,
  CpuQ_SysCalls = 20,
  CpuQ_SysCalls1 = 21,
  CpuQ_SysCalls2 = 22,
  CpuQ_SysCallsMAX = 22,
  CpuQ_ExtInstance = 23,  // Served by nobody: the inbox slot for work from another instance.
  CpuQ_Rpc1 = 24,
  CpuQ_Rpc2 = 25,
  CpuQ_Rpc3 = 26,
  CpuQ_Kafka = 27,
  CpuQ_Rdma = 28,
  CpuQ_RdmaLstn = 29,
  CpuQ_RdmaFreen = 30,
  CpuQ_Max = 31,  // The number of queue ids in an instance.
};

inline constexpr CpuQid FSCpuQ = CpuQ_FS;
inline constexpr uint32_t CpuQidMask = 0xffff;
inline constexpr int MAX_INSTANCES = 32;
inline constexpr int MAX_RPC_THREADS_PER_INSTANCE = 4;

namespace internal {
inline constinit thread_local uint64_t t_queueWord = 0;
}  // namespace internal

// Makes the calling thread the server of a queue; a later call re-targets it. Call it near the top
// of the thread's stack, because IsStackDeep measures from here.
void SetMyCpuQid(CpuQid myQid, int instanceId);

// (instance << 32) | queue id.
inline uint64_t GetMyQueueWord() { return internal::t_queueWord; }

inline int GetMyInstanceId() { return static_cast<int>(GetMyQueueWord() >> 32); }

inline CpuQid GetMyQid(int* instanceId = nullptr) {
  if (instanceId != nullptr) *instanceId = GetMyInstanceId();
  return static_cast<CpuQid>(GetMyQueueWord() & CpuQidMask);
}

// The queue served by the event loop of RPC server 0 to 3.
constexpr CpuQid GetRPCQid(int serverIdx) {
  return serverIdx == 0 ? CpuQ_Rpc : static_cast<CpuQid>(CpuQ_Rpc1 + serverIdx - 1);
}

// The inverse of GetRPCQid; 0 for a queue that is no RPC queue.
constexpr int GetRPCServerIdx(uint32_t qid) {
  return qid >= CpuQ_Rpc1 && qid <= CpuQ_Rpc3 ? static_cast<int>(qid - CpuQ_Rpc1) + 1 : 0;
}

constexpr bool IsRPCThread(uint32_t qid, int* serverIdx = nullptr) {
  if (qid != CpuQ_Rpc && GetRPCServerIdx(qid) == 0) return false;
  if (serverIdx != nullptr) *serverIdx = GetRPCServerIdx(qid);
  return true;
}

// Whether the calling thread has used three quarters of a default-sized stack since it claimed its
// queue, so that a completion should be queued rather than run inline. False without a claim.
bool IsStackDeep();

// The kernel thread id of each queue's server, kept in shared memory by a host process.
struct FsrvTidDB {
  int32_t tid[MAX_INSTANCES][CpuQ_Max];
  int32_t fsrvPid;
  int32_t numInstances;
};
static_assert(sizeof(FsrvTidDB) == 3976 && offsetof(FsrvTidDB, fsrvPid) == 3968);

// From now on every claim is also written to `table`.
void ThreadIdDBInit(FsrvTidDB* table, int ninstances);

// Requires ThreadIdDBInit.
void ThreadIdDBSetFsrvPID(pid_t pid);

}  // namespace vekt::fs
