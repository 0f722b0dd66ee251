/*
 * Hands out call contexts and keeps released ones for reuse. Alloc moves a context from the spare
 * list to the active list, and Release moves it back or destroys it when enough are spare. One
 * mutex guards both lists, so counts and visits see a consistent state.
 */
#include "rpc/server/context_pool.h"

#include <mutex>
#include <vector>

#include "base/cpu_queue.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/server/call_context.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr size_t kMaxAvail = 0;  // Reuse would hide a use after Free.
#else
// Enough for the calls in flight on one thread in steady state (a thousand gets, say), so that
// none of them makes or frees a context; kept after a burst until ShrinkSlab.
constexpr size_t kMaxAvail = 2048;
#endif

}  // namespace

struct ContextPool::Lists {
  std::mutex availMutex;  // Guards both.
  // Does not own its entries: a context in use belongs to no unique_ptr until Release wraps it
  // again.
  IntrusiveList<RpcCallContext, &RpcCallContext::poolLink> active;
  std::vector<std::unique_ptr<RpcCallContext>> avail;
};

ContextPool::ContextPool() : lists_(std::make_unique<Lists>()) {}
// Defined here, where Lists is a complete type, as unique_ptr needs to destroy it.
ContextPool::~ContextPool() = default;

RpcCallContext* ContextPool::Alloc() {
  std::lock_guard lock(lists_->availMutex);
  if (lists_->avail.empty()) lists_->avail.push_back(std::make_unique<RpcCallContext>(*this));
  // Takes the spare that was released last.
  RpcCallContext* ctx = lists_->avail.back().release();
  lists_->avail.pop_back();
  lists_->active.PushBack(ctx);
  ctx->Touch();
  return ctx;
}

void ContextPool::Release(RpcCallContext* ctx) {
  // Declared before the lock, so that a surplus context is destroyed after the mutex is released.
  std::unique_ptr<RpcCallContext> owned(ctx);
  std::lock_guard lock(lists_->availMutex);
  const bool wasInUse = lists_->active.Remove(ctx);
  // A context released twice is no longer in the active list and fails here.
  VEKT_CHECK(wasInUse);
  // With 2047 spares the context is kept, with 2048 it is destroyed; a limit of 0 keeps none.
  if (lists_->avail.size() + 1 <= kMaxAvail) lists_->avail.push_back(std::move(owned));
}

ContextPool::Counts ContextPool::counts() const {
  std::lock_guard lock(lists_->availMutex);
  return {lists_->active.size(), lists_->avail.size()};
}

void ContextPool::ForEachActive(const std::function<bool(const RpcCallContext&)>& visit) const {
  // Held throughout, so that no context is released while visited. The visitor must not call this
  // pool, as the mutex is not recursive.
  std::lock_guard lock(lists_->availMutex);
  for (const RpcCallContext& ctx : lists_->active) {
    if (!visit(ctx)) return;
  }
}

size_t ContextPool::Shrink() {
  std::vector<std::unique_ptr<RpcCallContext>> spare;
  std::lock_guard lock(lists_->availMutex);
  // Only the swap needs the lock; the spares are destroyed after it is released, because spare was
  // declared first.
  spare.swap(lists_->avail);
  return spare.size();
}

void ContextPool::ShrinkSlab() {
  size_t released = 0;
  for (int iid = 0; iid < MAX_INSTANCES; ++iid) {
    for (int serverId = 0; serverId < MAX_RPC_THREADS_PER_INSTANCE; ++serverId) {
      RpcBindingInstance* instance = RpcBindingInstance::Find(iid, serverId);
      if (instance != nullptr) released += instance->contexts().Shrink();
    }
    VEKT_LOG("RpcCallContext Shrink: Released memory %llu avail", released);
  }
}

}  // namespace vekt::fs
