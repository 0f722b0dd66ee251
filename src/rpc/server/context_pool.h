#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vekt::fs {

class RpcCallContext;

// The contexts of one RPC thread: those in use, and a few spare ones. Thread-safe.
class ContextPool {
 public:
  struct Counts {
    size_t active;
    size_t avail;
  };

  ContextPool();
  ~ContextPool();

  // Give it back with RpcCallContext::Free.
  RpcCallContext* Alloc();

  Counts counts() const;

  // Visits the contexts in use, oldest first, under the pool's lock, until `visit` returns false.
  void ForEachActive(const std::function<bool(const RpcCallContext&)>& visit) const;

  // Frees the spare contexts of every pool in the process.
  static void ShrinkSlab();

 private:
  friend class RpcCallContext;
  struct Lists;

  void Release(RpcCallContext* ctx);
  size_t Shrink();

  const std::unique_ptr<Lists> lists_;
};

}  // namespace vekt::fs
