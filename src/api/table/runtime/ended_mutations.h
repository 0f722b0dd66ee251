// The ends of the mutations that a pool worker completes one after another inside one handle's
// run (the rows of one put reply): their counts on the client go in together once the run has
// returned, one lock of the client a run where each row took it, and the senders, which take the
// same lock for each row they number, no longer meet the completions there at every row.
//
// Each worker gathers its own, for one client at a time. What it holds goes in at once, before the
// next mutation's callback, when that mutation belongs to another client or was sent after a
// flush or destroy of its client that still waits: such a callback may wait for that record's
// callback, which must not wait for the run's end in turn. A record that waits for the next
// mutation as well is called back only once that one has ended anyway, so the run's end delays it
// by no more than the rest of the run. A mutation that ends on any thread but a pool worker's is
// counted at once, as is one that the worker has no memory to gather: its end throws nothing.
//
// The holds on open tables that a mutation's end gives back (its own, or its result's when the
// callback destroys it) are gathered the same way, for one table at a time, and go back with one
// change of the table's count, before the counts: a flush or destroy of the client that waits for
// those counts, and the connection's destroy that may follow it, never finds a hold still
// gathered. What is gathered of another table goes back first; so does all of it before any count
// goes in early. A connection's shutdown gives back the calling worker's own gathered holds, and
// waits for the other workers' runs that gathered some to give them back. Holds given back
// anywhere else go back at once.
#pragma once

#include <cstdint>

namespace vekt::db {

class VektDBClientHandle;
class VektDBConnectionHandle;
class VektDBTableInode;

// While one lives on a pool worker, the holds on tables given back there go with the run's.
class GatheringHolds {
 public:
  GatheringHolds();
  GatheringHolds(const GatheringHolds&) = delete;
  GatheringHolds& operator=(const GatheringHolds&) = delete;
  ~GatheringHolds();
};

// Lives around the release of the table and the callback of the mutation numbered `seq` of
// `client` (VektDBOpHandle::complete), and, once it goes, counts the mutation, now or with the
// run's.
class EndingMutation {
 public:
  EndingMutation(VektDBClientHandle* client, uint64_t seq);
  EndingMutation(const EndingMutation&) = delete;
  EndingMutation& operator=(const EndingMutation&) = delete;
  ~EndingMutation();

 private:
  VektDBClientHandle* const client_;
  const uint64_t seq_;
  const GatheringHolds holds_;
};

// One hold of `entry`, an open table of `conn`, given back with the others of the worker's run:
// true once it is gathered for that. False off the pools, outside a GatheringHolds, or while what
// was gathered goes back: the caller gives it back itself.
[[nodiscard]] bool GatherTableHold(VektDBConnectionHandle* conn, VektDBTableInode* entry);
// Gives back at once what the calling thread gathered of `conn`'s tables; does nothing elsewhere.
void GiveBackTableHolds(const VektDBConnectionHandle* conn);

}  // namespace vekt::db
