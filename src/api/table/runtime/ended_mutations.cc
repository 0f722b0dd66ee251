#include "api/table/runtime/ended_mutations.h"

#include <cstdint>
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
  // While they are counted: what ends meanwhile on this thread (a flush callback's doing) is
  // counted at once rather than join what is going in.
  bool givingBack = false;
  // Holds on one table of a client's connection, given back by the callbacks meanwhile.
  VektDBConnectionHandle* holdsConn = nullptr;
  VektDBTableInode* holdsEntry = nullptr;
  int64_t holds = 0;
};

// What this thread keeps, in one look-up of its storage: its gathering, and the client of the
// mutation whose callback runs on it (null outside one).
struct ThisThread {
  Gathered* gathered = nullptr;
  VektDBClientHandle* ending = nullptr;
};
constinit thread_local ThisThread t_this;

// This worker's; null on any other thread, and while there is no memory for it. A worker never
// ends, so it is never freed.
Gathered* Mine(ThisThread& self) {
  if (self.gathered == nullptr && fs::VektThreadPool::OnWorker()) {
    self.gathered = new (std::nothrow) Gathered;
  }
  return self.gathered;
}

// Gives back the gathered table holds. Their client has not been told of their mutations' ends,
// so its connection is still there.
void GiveBackHolds(Gathered& g) {
  if (g.holds == 0) return;
  VektDBConnectionHandle* const conn = std::exchange(g.holdsConn, nullptr);
  VektDBTableInode* const entry = std::exchange(g.holdsEntry, nullptr);
  conn->releaseVektTableInode(entry, std::exchange(g.holds, 0));
}

// Gives back the holds, then counts what is gathered on its client, which may be gone afterwards.
void GiveBack() {
  Gathered& g = *t_this.gathered;
  GiveBackHolds(g);
  if (g.seqs.empty() || g.givingBack) return;
  g.givingBack = true;
  g.client->mutationsFlushed(g.seqs);
  g.client = nullptr;
  g.seqs.clear();
  g.givingBack = false;
}

}  // namespace

EndingMutation::EndingMutation(VektDBClientHandle* client, uint64_t seq)
    : client_(client), seq_(seq), outer_(t_this.ending) {
  ThisThread& self = t_this;
  // A callback that may wait for a record that waits for what is gathered.
  if (Gathered* g = self.gathered; g != nullptr && !g->seqs.empty() &&
                                   (g->client != client || seq > client->firstWaitingRecord())) {
    GiveBack();
  }
  self.ending = client;
}

EndingMutation::~EndingMutation() {
  ThisThread& self = t_this;
  self.ending = outer_;
  Gathered* g = Mine(self);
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
  // The holds that its callback gave back go first, as they would with the run's.
  if (g != nullptr) GiveBackHolds(*g);
  client_->operationFlushed(true, seq_);
}

bool GatherTableRelease(VektDBConnectionHandle* conn, VektDBTableInode* entry) {
  // The ending mutation's end, which comes after this, gives the holds back with its count, now
  // or with the run's: no give-back of its own needs asking for.
  const ThisThread& self = t_this;
  Gathered* const g = self.gathered;
  if (self.ending == nullptr || self.ending->vdbConn != conn || g == nullptr || g->givingBack) {
    return false;
  }
  if (g->holdsEntry != entry) GiveBackHolds(*g);
  g->holdsConn = conn;
  g->holdsEntry = entry;
  ++g->holds;
  return true;
}

}  // namespace vekt::db
