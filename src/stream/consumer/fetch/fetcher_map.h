// The consumer's fetchers: one per set of servers and file client, each with the thread that sends
// its main work item. Partitions share a fetcher when their buffers carry the very same bindings
// array (compared by address: a server slot's array is stable for the client's life), and every
// key without bindings names the one unbound fetcher, whatever its file client, on which new
// partitions start.
//
// Guarded by the consumer mutex. Entries are never removed while the consumer lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/thread.h"
#include "stream/consumer/budget/buffer_budget.h"
#include "stream/consumer/fetch/message_fetcher.h"

namespace vekt::fs {

class ListenerImpl;
class RpcBinding;
class VekClient;

struct FetcherKey {
  VekClient* vekclient = nullptr;
  RpcBinding* const* bindings = nullptr;
  int numBindings = 0;
};

struct FetcherKeyHash {
  size_t operator()(const FetcherKey& key) const {
    if (key.bindings == nullptr) return 0;
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(key.bindings) +
                               reinterpret_cast<uintptr_t>(key.vekclient));
  }
};

struct FetcherKeyEqual {
  bool operator()(const FetcherKey& a, const FetcherKey& b) const {
    if (a.bindings == nullptr || b.bindings == nullptr) return a.bindings == b.bindings;
    return a.bindings == b.bindings && a.vekclient == b.vekclient;
  }
};

// A work item's place in the budget's queue of fetches waiting for memory.
class FetcherWorkItemWaiter final : public MemClaimWaiter {
 public:
  void MemGranted() override;

  ListenerImpl* listener = nullptr;
  FetcherWorkItem* wi = nullptr;
};

struct FetcherSlot {
  MessageFetcher fetcher;
  FetcherWorkItemWaiter waiters[MessageFetcher::kMaxParallelRpcs];
  // Joined by the consumer's destruction, after its close has ended the loop.
  Thread thread;
};

using FetcherMap =
    std::unordered_map<FetcherKey, std::unique_ptr<FetcherSlot>, FetcherKeyHash, FetcherKeyEqual>;

}  // namespace vekt::fs
