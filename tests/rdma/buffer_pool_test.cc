#include "rdma/memory/buffer_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace vekt::fs {
namespace {

// The ids on a list, walked from its head, checking the back links on the way.
std::vector<uint32_t> Walk(RdmaBufferPool& pool, uint32_t head) {
  std::vector<uint32_t> ids;
  uint32_t prev = 0;
  for (uint32_t id = head; id != 0 && ids.size() <= RdmaBufferPool::kNumBufs;) {
    EXPECT_EQ(pool.Buffer(id)->qPrevId, prev) << "buffer " << id;
    ids.push_back(id);
    prev = id;
    id = pool.Buffer(id)->qNextId;
  }
  return ids;
}

// Every buffer is on exactly one of the two lists, and the hold queue holds exactly `held`.
void ExpectLists(RdmaBufferPool& pool, const std::set<uint32_t>& held) {
  const std::vector<uint32_t> free = Walk(pool, pool.head);
  const std::vector<uint32_t> lent = Walk(pool, pool.holdQHead);
  EXPECT_EQ(std::set<uint32_t>(lent.begin(), lent.end()), held);
  EXPECT_EQ(lent.size(), held.size());
  std::set<uint32_t> all(free.begin(), free.end());
  all.insert(lent.begin(), lent.end());
  EXPECT_EQ(all.size(), RdmaBufferPool::kNumBufs);
  EXPECT_EQ(free.size() + lent.size(), RdmaBufferPool::kNumBufs);
  EXPECT_EQ(pool.availBufs, free.size());
}

TEST(RdmaBufferPool, LendsTheBufferGivenBackLastAndRunsDry) {
  RdmaBufferPool pool;
  ASSERT_TRUE(pool.Init(nullptr));
  RdmaBuffer* first = pool.getRdmaBuffer();
  RdmaBuffer* second = pool.getRdmaBuffer();
  EXPECT_EQ(first->Id, 1u);
  EXPECT_EQ(first->data, pool.getPoolBaseAddress());
  EXPECT_EQ(second->data, first->data + 4096);
  pool.putRdmaBuffer(first);
  EXPECT_EQ(pool.getRdmaBuffer(), first);

  for (uint32_t i = 2; i < RdmaBufferPool::kNumBufs; i++) ASSERT_NE(pool.getRdmaBuffer(), nullptr);
  EXPECT_EQ(pool.getRdmaBuffer(), nullptr);
  EXPECT_EQ(pool.availBufs, 0u);
  EXPECT_EQ(pool.head, 0u);
}

TEST(RdmaBufferPool, GivingBackUnlinksFromTheHoldQueue) {
  RdmaBufferPool pool;
  ASSERT_TRUE(pool.Init(nullptr));
  RdmaBuffer* a = pool.getRdmaBuffer();
  RdmaBuffer* b = pool.getRdmaBuffer();
  RdmaBuffer* c = pool.getRdmaBuffer();  // The hold queue is c, b, a.
  pool.putRdmaBuffer(b);
  EXPECT_EQ(pool.holdQHead, c->Id);
  ExpectLists(pool, {a->Id, c->Id});
  pool.putRdmaBuffer(c);
  EXPECT_EQ(pool.holdQHead, a->Id);
  ExpectLists(pool, {a->Id});
  // A buffer that is already free is not freed again.
  pool.putRdmaBuffer(c);
  ExpectLists(pool, {a->Id});
}

TEST(RdmaBufferPoolTable, DetachedPoolIsRecycledOnceItsLastBufferIsBack) {
  RdmaBufferPoolTable table;
  RdmaBufferPool* pool = table.GetRdmaBufferPool(nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->id, 1u);
  pool->attached = true;
  RdmaBuffer* lent = pool->getRdmaBuffer();
  pool->attached = false;  // The connection has gone; one buffer is still out.
  EXPECT_EQ(table.freeRdmaBufferPoolHead, nullptr);
  pool->putRdmaBuffer(lent);
  EXPECT_EQ(table.freeRdmaBufferPoolHead, pool);

  RdmaBufferPool* other = table.AllocateRdmaBufferPool(nullptr);
  EXPECT_EQ(other->id, 2u);
  table.PutRdmaBufferPool(other);
  // The pool put last comes first, and no new pool is made while the list has one.
  EXPECT_EQ(table.GetRdmaBufferPool(nullptr), other);
  EXPECT_EQ(table.GetRdmaBufferPool(nullptr), pool);
  EXPECT_EQ(table.rdmaBufferPools[3], nullptr);
}

TEST(RdmaBufferPoolTable, SlotsAreProbedRoundFromTheLastOne) {
  RdmaBufferPoolTable table;
  RdmaBufferPool* first = table.AllocateRdmaBufferPool(nullptr);
  table.rdmaBufferPoolsIndex = RdmaBufferPoolTable::kSlots - 1;
  EXPECT_EQ(table.AllocateRdmaBufferPool(nullptr)->id, 4096u);
  // Slot 1 is taken, so the probe after 4096 goes on to 2.
  EXPECT_EQ(table.AllocateRdmaBufferPool(nullptr)->id, 2u);
  table.RemoveRdmaBufferPool(first);
  EXPECT_EQ(table.rdmaBufferPools[1], nullptr);
  table.rdmaBufferPoolsIndex = 0;
  EXPECT_EQ(table.AllocateRdmaBufferPool(nullptr)->id, 1u);
}

// Two pools serving one connection in turn: the first pool's buffers still come back after the
// second took over. No buffer may be lent twice or sit on two lists.
TEST(RdmaBufferPoolTable, RandomLendingAcrossRecycledPoolsKeepsOneListPerBuffer) {
  RdmaBufferPoolTable table;
  std::mt19937 random(67106);
  std::map<RdmaBufferPool*, std::set<uint32_t>> held;
  RdmaBufferPool* current = table.GetRdmaBufferPool(nullptr);
  current->attached = true;
  for (int step = 0; step < 20000; step++) {
    const unsigned op = random() % 100;
    if (op < 55) {
      if (RdmaBuffer* buffer = current->getRdmaBuffer()) {
        ASSERT_TRUE(held[current].insert(buffer->Id).second) << "lent twice";
      } else {
        EXPECT_EQ(held[current].size(), RdmaBufferPool::kNumBufs);
      }
    } else if (op < 98) {
      std::vector<std::pair<RdmaBufferPool*, uint32_t>> out;
      for (auto& [pool, ids] : held) {
        for (uint32_t id : ids) out.emplace_back(pool, id);
      }
      if (out.empty()) continue;
      auto [pool, id] = out[random() % out.size()];
      held[pool].erase(id);
      pool->putRdmaBuffer(pool->Buffer(id));
    } else {
      // Disconnect, then a new connection takes a pool: a recycled one when one is free.
      current->attached = false;
      if (current->isAllRdmaBuffersFreed()) table.PutRdmaBufferPool(current);
      current = table.GetRdmaBufferPool(nullptr);
      ASSERT_NE(current, nullptr);
      EXPECT_TRUE(current->isAllRdmaBuffersFreed());
      EXPECT_EQ(current->holdQHead, 0u);
      current->attached = true;
    }
  }
  for (auto& [pool, ids] : held) ExpectLists(*pool, ids);
}

}  // namespace
}  // namespace vekt::fs
