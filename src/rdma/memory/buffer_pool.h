// Receive buffers for connections on which requests arrive by send: one pool of 512 buffers of
// 4096 bytes per connection, carved from one mapping, recycled through the server's free-pool list.
//
// Every buffer is on exactly one of two id-linked lists: the pool's free list, or its hold queue,
// the buffers lent to the connection the pool serves. Both heads live in the pool, and a pool
// serves one connection at a time, so ids never cross from one pool's lists to another's. All of
// this runs on the RDMA server's queue and takes no lock.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

#include "dispatch/dispatch_wa.h"
#include "rdma/work/wr_id.h"

namespace vekt::fs {

struct RdmaServer;
struct RdmaConn;
class RdmaBufferPool;
class RdmaBufferPoolTable;

struct RdmaBuffer {
  uint32_t Id = 0;  // 1 to 512 within its pool.
  uint32_t qNextId = 0;
  uint32_t qPrevId = 0;
  uint32_t size = 0;
  uint32_t dataLen = 0;  // Bytes received, set on completion.
  uint8_t* data = nullptr;
  uint64_t epoch = 0;
  RdmaServer* rdmaServer = nullptr;
  RdmaConn* rdmaConn = nullptr;
  RdmaBufferPool* rdmaBufferPool = nullptr;
  RdmaWrId wrId;
  ibv_recv_wr wr{};
  GlobalDispatchWA globalWA;
  bool held = false;  // On the hold queue rather than the free list.
};

class RdmaBufferPool {
 public:
  static constexpr uint32_t kBufSize = 4096;
  static constexpr uint32_t kNumBufs = 512;
  static constexpr uint64_t kPoolSize = 2ULL << 20;

  RdmaBufferPool() = default;
  RdmaBufferPool(const RdmaBufferPool&) = delete;
  RdmaBufferPool& operator=(const RdmaBufferPool&) = delete;
  ~RdmaBufferPool() { DeInit(); }

  // Maps and links the buffers; false on failure, with nothing left allocated.
  bool Init(RdmaServer* server);
  void DeInit();

  // Lends the free buffer given back last to the connection, or null when none is free.
  RdmaBuffer* getRdmaBuffer();
  // Takes a lent buffer back. A buffer that is not lent is left alone, so a completion seen twice
  // cannot put it on the free list twice. The last buffer back puts a detached pool on the
  // server's free-pool list.
  void putRdmaBuffer(RdmaBuffer* buffer);
  bool isAllRdmaBuffersFreed() const { return availBufs == numOfbufs; }
  uint8_t* getPoolBaseAddress() const { return poolData; }
  uint64_t getPoolSize() const { return poolSize; }
  RdmaBuffer* Buffer(uint32_t id) { return &poolMetaData[id]; }

  uint32_t head = 0;       // First free buffer, 0 when none.
  uint32_t holdQHead = 0;  // First lent buffer, 0 when none.
  uint32_t bufSize = 0;
  uint32_t numOfbufs = 0;
  uint32_t availBufs = 0;
  uint8_t* poolData = nullptr;
  RdmaBuffer* poolMetaData = nullptr;  // Indexed by id; record 0 is never a buffer.
  RdmaServer* rdmaServer = nullptr;
  uint64_t poolSize = 0;
  uint32_t id = 0;  // Slot in the server's table, 1 to 4096.
  bool attached = false;
  RdmaBufferPool* next = nullptr;
  RdmaBufferPoolTable* table = nullptr;  // The table that holds it, once it has a slot.
};

// The server's pools: slots 1 to 4096, probed round from the one probed last, and the list of
// detached pools whose buffers are all back.
class RdmaBufferPoolTable {
 public:
  static constexpr int kSlots = 4096;

  RdmaBufferPoolTable() = default;
  RdmaBufferPoolTable(const RdmaBufferPoolTable&) = delete;
  RdmaBufferPoolTable& operator=(const RdmaBufferPoolTable&) = delete;
  ~RdmaBufferPoolTable() { RemoveAll(); }

  // Destroys every pool, lent buffers and all.
  void RemoveAll();

  // A pool for a new connection: the one put on the free list last, else a new one.
  RdmaBufferPool* GetRdmaBufferPool(RdmaServer* server);
  RdmaBufferPool* AllocateRdmaBufferPool(RdmaServer* server);
  // The pool must be detached with all its buffers back.
  void PutRdmaBufferPool(RdmaBufferPool* pool);
  // Destroys a pool that is on no list, and frees its slot.
  void RemoveRdmaBufferPool(RdmaBufferPool* pool);

  int rdmaBufferPoolsIndex = 0;  // The slot probed last.
  RdmaBufferPool* rdmaBufferPools[kSlots + 1] = {};
  RdmaBufferPool* freeRdmaBufferPoolHead = nullptr;
};

}  // namespace vekt::fs
