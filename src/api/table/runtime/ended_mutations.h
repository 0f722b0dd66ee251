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
// The table holds that the callbacks give back, each row's result destroyed in its own callback,
// are gathered the same way, on one table of the mutation's own connection at a time, and go back
// before the counts: a client's flush or destroy callback, which those counts may call, finds them
// given back, and so may end the connection.
#pragma once

#include <cstdint>

namespace vekt::db {

class VektDBClientHandle;
class VektDBConnectionHandle;
class VektDBTableInode;

// Lives around the callback of the mutation numbered `seq` of `client` (VektDBOpHandle::complete),
// and, once it goes, counts the mutation, now or with the run's.
class EndingMutation {
 public:
  EndingMutation(VektDBClientHandle* client, uint64_t seq);
  EndingMutation(const EndingMutation&) = delete;
  EndingMutation& operator=(const EndingMutation&) = delete;
  ~EndingMutation();

 private:
  VektDBClientHandle* const client_;
  const uint64_t seq_;
  VektDBClientHandle* const outer_;  // The ending mutation's client around this one, if any.
};

// Inside a mutation's callback on a pool worker, for a hold on a table of that mutation's own
// connection: keeps the hold to give back with the others of the worker's run, and says true.
// False anywhere else: the caller gives it back itself.
[[nodiscard]] bool GatherTableRelease(VektDBConnectionHandle* conn, VektDBTableInode* entry);

}  // namespace vekt::db
