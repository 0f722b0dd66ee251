/*
 * Carves one shared anonymous mapping into fixed-size receive buffers and moves them between a
 * free list and a hold queue, both linked by record index rather than by pointer. The table hands
 * a pool to a connection, reusing an idle one before it maps another. Once the pool is detached,
 * the return of its last lent buffer passes it back to the table through `table`. An idle pool
 * keeps its slot, its mapping and its records.
 */
#include "rdma/memory/buffer_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "base/check.h"
#include "rdma/trace/rdma_trace.h"

namespace vekt::fs {

bool RdmaBufferPool::Init(RdmaServer* server) {
  rdmaServer = server;
  poolSize = kPoolSize;
  void* mapped =
      mmap(nullptr, kPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) {
    poolData = static_cast<uint8_t*>(mapped);
    // One record more than there are buffers, because id 0 means "none" in the links and ids index
    // the array directly.
    poolMetaData = new (std::nothrow) RdmaBuffer[kNumBufs + 1];
    // The mapping has to go here: the branch below clears `poolData`, after which DeInit would
    // find nothing to unmap.
    if (poolMetaData == nullptr) munmap(poolData, kPoolSize);
  }
  if (mapped == MAP_FAILED || poolMetaData == nullptr) {
    head = 0;
    holdQHead = 0;
    poolData = nullptr;
    poolMetaData = nullptr;
    availBufs = 0;
    return false;
  }
  head = 1;
  holdQHead = 0;
  for (uint32_t i = 1; i <= kNumBufs; i++) {
    RdmaBuffer& buffer = poolMetaData[i];
    // Id 1 starts at offset 0 and id 512 at 511 * 4096 = 2093056, so the last buffer ends exactly
    // at the 2 MiB pool size.
    buffer.data = poolData + static_cast<size_t>(i - 1) * kBufSize;
    buffer.size = kBufSize;
    buffer.Id = i;
    buffer.qPrevId = i - 1;
    buffer.qNextId = i + 1;
    buffer.rdmaBufferPool = this;
    buffer.held = false;
  }
  // The loop left 513 here, which is past the last record; 0 ends the list.
  poolMetaData[kNumBufs].qNextId = 0;
  bufSize = kBufSize;
  numOfbufs = kNumBufs;
  availBufs = kNumBufs;
  return true;
}

void RdmaBufferPool::DeInit() {
  // Cleared pointers make a second call harmless, as when the destructor runs after
  // RemoveRdmaBufferPool has already called this.
  if (poolData != nullptr) munmap(poolData, poolSize);
  delete[] poolMetaData;
  head = 0;
  holdQHead = 0;
  bufSize = 0;
  numOfbufs = 0;
  availBufs = 0;
  poolData = nullptr;
  poolMetaData = nullptr;
}

RdmaBuffer* RdmaBufferPool::getRdmaBuffer() {
  const uint32_t taken = head;
  if (taken == 0) return nullptr;
  RdmaBuffer& buffer = poolMetaData[taken];
  head = buffer.qNextId;
  if (head != 0) poolMetaData[head].qPrevId = 0;
  buffer.qPrevId = 0;
  buffer.qNextId = holdQHead;
  if (holdQHead != 0) poolMetaData[holdQHead].qPrevId = taken;
  holdQHead = taken;
  buffer.held = true;
  availBufs--;
  return &buffer;
}

void RdmaBufferPool::putRdmaBuffer(RdmaBuffer* buffer) {
  if (buffer == nullptr || buffer->rdmaBufferPool != this || !buffer->held) {
    RdmaTrace(Err, "putRdmaBuffer: buffer 0x%llx is not lent by pool %u",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buffer)), id);
    return;
  }
  const uint32_t self = buffer->Id;
  const uint32_t prev = buffer->qPrevId;
  const uint32_t next = buffer->qNextId;
  if (prev != 0) poolMetaData[prev].qNextId = next;
  if (next != 0) poolMetaData[next].qPrevId = prev;
  // A buffer at the front has no predecessor to relink, so the queue's head must move on instead.
  if (holdQHead == self) holdQHead = next;
  buffer->qPrevId = 0;
  buffer->qNextId = head;
  if (head != 0) poolMetaData[head].qPrevId = self;
  head = self;
  buffer->held = false;
  availBufs++;
  // Comes after the count is raised, or the last buffer back would not be seen as the last.
  if (!attached && isAllRdmaBuffersFreed() && table != nullptr) table->PutRdmaBufferPool(this);
}

void RdmaBufferPoolTable::RemoveAll() {
  for (RdmaBufferPool*& pool : rdmaBufferPools) {
    // Idle pools still occupy their slots, so this reaches them too, and the free list must then
    // be emptied.
    delete pool;
    pool = nullptr;
  }
  freeRdmaBufferPoolHead = nullptr;
  rdmaBufferPoolsIndex = 0;
}

RdmaBufferPool* RdmaBufferPoolTable::AllocateRdmaBufferPool(RdmaServer* server) {
  auto* pool = new RdmaBufferPool();
  if (pool->Init(server)) {
    for (int probe = 0; probe < kSlots; probe++) {
      const int slot = rdmaBufferPoolsIndex + 1;
      // Slots run from 1 to 4096: after slot 4096 the index becomes 0, so the next probe is slot
      // 1.
      rdmaBufferPoolsIndex = slot % kSlots;
      if (rdmaBufferPools[slot] == nullptr) {
        rdmaBufferPools[slot] = pool;
        pool->id = static_cast<uint32_t>(slot);
        pool->table = this;
        return pool;
      }
    }
  }
  RdmaTrace(Err, "Failed to AllocateRdmaBufferPool");
  // Reached when Init failed or every slot is taken; in the second case the destructor releases
  // the mapping and records.
  delete pool;
  return nullptr;
}

RdmaBufferPool* RdmaBufferPoolTable::GetRdmaBufferPool(RdmaServer* server) {
  if (freeRdmaBufferPoolHead == nullptr) return AllocateRdmaBufferPool(server);
  RdmaBufferPool* pool = freeRdmaBufferPoolHead;
  freeRdmaBufferPoolHead = pool->next;
  pool->next = nullptr;
  return pool;
}

void RdmaBufferPoolTable::PutRdmaBufferPool(RdmaBufferPool* pool) {
  VEKT_CHECK(!pool->attached);
  VEKT_CHECK(pool->isAllRdmaBuffersFreed());
  // All buffers are back, so the hold queue is empty; the next connection starts it afresh.
  pool->holdQHead = 0;
  pool->next = freeRdmaBufferPoolHead;
  freeRdmaBufferPoolHead = pool;
}

void RdmaBufferPoolTable::RemoveRdmaBufferPool(RdmaBufferPool* pool) {
  pool->DeInit();
  if (pool->id != 0 && rdmaBufferPools[pool->id] == pool) rdmaBufferPools[pool->id] = nullptr;
  delete pool;
}

}  // namespace vekt::fs
