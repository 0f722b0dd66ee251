#include "api/table/runtime/ended_mutations.h"

#include <new>
#include <vector>

#include "api/table/runtime/client.h"
#include "dispatch/thread_pool.h"

namespace vekt::db {
namespace {

struct Gathered {
  VektDBClientHandle* client = nullptr;  // Whose mutations `seqs` numbers.
  std::vector<uint64_t> seqs;            // Its room is kept from run to run.
  // While they are counted: what ends meanwhile on this thread (a flush callback's doing) is
  // counted at once rather than join what is going in.
  bool givingBack = false;
};

constinit thread_local Gathered* t_gathered = nullptr;

// This worker's; null on any other thread, and while there is no memory for it. A worker never
// ends, so it is never freed.
Gathered* Mine() {
  if (t_gathered == nullptr && fs::VektThreadPool::OnWorker()) {
    t_gathered = new (std::nothrow) Gathered;
  }
  return t_gathered;
}

// Counts what is gathered on its client, which may be gone afterwards.
void GiveBack() {
  Gathered& g = *t_gathered;
  if (g.seqs.empty() || g.givingBack) return;
  g.givingBack = true;
  g.client->mutationsFlushed(g.seqs);
  g.client = nullptr;
  g.seqs.clear();
  g.givingBack = false;
}

}  // namespace

EndingMutation::EndingMutation(VektDBClientHandle* client, uint64_t seq)
    : client_(client), seq_(seq) {
  // A callback that may wait for a record that waits for what is gathered.
  if (Gathered* g = t_gathered; g != nullptr && !g->seqs.empty() &&
                                (g->client != client || seq > client->firstWaitingRecord())) {
    GiveBack();
  }
}

EndingMutation::~EndingMutation() {
  Gathered* g = Mine();
  if (g != nullptr && !g->givingBack) {
    if (g->client != client_) GiveBack();
    if (fs::VektThreadPool::AfterThisHandle(&GiveBack)) {
      try {
        g->seqs.push_back(seq_);
        g->client = client_;
        return;
      } catch (const std::bad_alloc&) {
        // No room to gather it in: counted at once, as off the pools.
      }
    }
  }
  client_->operationFlushed(true, seq_);
}

}  // namespace vekt::db
