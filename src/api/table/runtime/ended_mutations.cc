#include "api/table/runtime/ended_mutations.h"

#include <new>
#include <utility>
#include <vector>

#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "dispatch/thread_pool.h"

namespace vekt::db {
namespace {

struct Gathered {
  VektDBClientHandle* client = nullptr;  // Whose mutations `seqs` numbers.
  std::vector<uint64_t> seqs;            // Its room is kept from run to run.
  // Holds of one open table of one connection, to be given back together.
  VektDBConnectionHandle* conn = nullptr;
  VektDBTableInode* entry = nullptr;
  int64_t holds = 0;
  // While they are counted: what ends meanwhile on this thread (a flush callback's doing) is
  // counted at once rather than join what is going in.
  bool givingBack = false;
};

constinit thread_local Gathered* t_gathered = nullptr;
// The GatheringHolds that live on this thread.
constinit thread_local uint32_t t_gatheringHolds = 0;

// This worker's; null on any other thread, and while there is no memory for it. A worker never
// ends, so it is never freed.
Gathered* Mine() {
  if (t_gathered == nullptr && fs::VektThreadPool::OnWorker()) {
    t_gathered = new (std::nothrow) Gathered;
  }
  return t_gathered;
}

// Gives back the gathered holds; their connection may be gone afterwards.
void GiveBackHolds(Gathered& g) {
  if (g.holds == 0) return;
  VektDBConnectionHandle* const conn = std::exchange(g.conn, nullptr);
  conn->GiveBackGathered(std::exchange(g.entry, nullptr), std::exchange(g.holds, 0));
}

// Counts what is gathered on its client, which may be gone afterwards.
void GiveBackCounts(Gathered& g) {
  if (g.seqs.empty() || g.givingBack) return;
  g.givingBack = true;
  g.client->mutationsFlushed(g.seqs);
  g.client = nullptr;
  g.seqs.clear();
  g.givingBack = false;
}

// The holds first: once the counts are in, a waiting destroy may free the connection.
void GiveBack() {
  Gathered& g = *t_gathered;
  GiveBackHolds(g);
  GiveBackCounts(g);
}

}  // namespace

GatheringHolds::GatheringHolds() { ++t_gatheringHolds; }
GatheringHolds::~GatheringHolds() { --t_gatheringHolds; }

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
    if (g->client != client_) GiveBackCounts(*g);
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
  if (g != nullptr) GiveBackHolds(*g);
  client_->operationFlushed(true, seq_);
}

bool GatherTableHold(VektDBConnectionHandle* conn, VektDBTableInode* entry) {
  if (t_gatheringHolds == 0) return false;
  Gathered* g = Mine();
  if (g == nullptr || g->givingBack) return false;
  if (g->holds != 0 && (g->conn != conn || g->entry != entry)) GiveBackHolds(*g);
  if (!fs::VektThreadPool::AfterThisHandle(&GiveBack)) return false;
  if (g->holds == 0) {
    conn->BeginGathering();
    g->conn = conn;
    g->entry = entry;
  }
  ++g->holds;
  return true;
}

void GiveBackTableHolds(const VektDBConnectionHandle* conn) {
  if (Gathered* g = t_gathered; g != nullptr && g->conn == conn) GiveBackHolds(*g);
}

}  // namespace vekt::db
