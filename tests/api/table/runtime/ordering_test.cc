// Seeded mixes of puts, gets and flushes on one client, ended by its destroy, with the gets held
// at the server until everything is sent: every callback runs once, each flush after the
// callbacks of the mutations sent before it, and the destroy after all of them.
#include <deque>
#include <map>
#include <random>
#include <set>

#include "api/table/runtime/get_handle.h"
#include "api/table/runtime/mutation_handle.h"
#include "table/request/column_family.h"
#include "table/request/get.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "tests/api/table/runtime/rig.h"

namespace vekt::db {
namespace {

// Runs one client per seed through 40 random operations and checks the order in which their
// callbacks arrive. Every send passes a pointer to its Op as the callback's extra argument, which
// leads the callback back to the id and to the shared Log. Callbacks write under the Log's mutex
// and note a broken rule as text; the test thread asserts on those texts once Destroyed has
// fulfilled `end`.
struct Log {
  std::mutex mutex;
  std::map<int, int> calls;           // Per operation, its callbacks.
  std::set<int> mutationsDone;        // Of the mutations, those called back.
  std::vector<std::string> failures;  // What broke the rules, as it happened.
  bool destroyed = false;
  std::promise<void> end;
};

// Callbacks hold a plain pointer to this, so it must stay at its address until its callback has
// run. `before` is a copy taken at the send: mutations sent later do not count against the flush.
struct Op {
  Log* log;
  int id;
  bool isMutation;
  std::set<int> before;  // For a flush: the mutations sent before it.
};

// Takes the mutex itself, so a caller must not hold it. A failed mutation still enters
// mutationsDone, since a flush needs it called back, not successful.
void Record(const Op& op, int32_t err) {
  const std::lock_guard lock(op.log->mutex);
  if (err != 0) op.log->failures.push_back("op " + std::to_string(op.id) + " failed");
  if (op.log->destroyed) op.log->failures.push_back("op " + std::to_string(op.id) + " late");
  ++op.log->calls[op.id];
  if (op.isMutation) op.log->mutationsDone.insert(op.id);
}

void Mutated(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
  if (result != nullptr) vdb_result_destroy(result);
  Record(*static_cast<Op*>(extra), err);
}

void Got(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
  if (result != nullptr) vdb_result_destroy(result);
  Record(*static_cast<Op*>(extra), err);
}

void Flushed(int32_t err, hb_client_t, void* extra) {
  const Op& op = *static_cast<Op*>(extra);
  {
    // The inner block gives the mutex up before Record locks it again; std::mutex is not
    // recursive. With `before` {0, 2} and only 0 called back, one failure is noted, for 2.
    const std::lock_guard lock(op.log->mutex);
    for (const int id : op.before) {
      if (!op.log->mutationsDone.contains(id)) {
        op.log->failures.push_back("flush " + std::to_string(op.id) + " before " +
                                   std::to_string(id));
      }
    }
  }
  Record(op, err);
}

void Destroyed(int32_t err, hb_client_t, void* extra) {
  auto* log = static_cast<Log*>(extra);
  {
    const std::lock_guard lock(log->mutex);
    if (err != 0) log->failures.push_back("destroy failed");
    log->destroyed = true;
  }
  // Comes last and outside the lock: the log is a local of the test's loop, which goes on as soon
  // as this is set.
  log->end.set_value();
}

using Ordering = HandleRig;

TEST_F(Ordering, FlushesFollowEarlierMutationsAndTheDestroyComesLast) {
  for (const uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    VektDBClientHandle* mixed = conn->getClientHandle();
    Log log;
    // A deque, as push_back leaves its earlier elements in place: callbacks point into `ops` and
    // requests are given pointers into `keys`.
    std::deque<Op> ops;
    std::deque<std::string> keys;
    std::vector<std::unique_ptr<VektDBMutationHandle>> mutations;
    std::vector<std::unique_ptr<VektDBGetHandle>> gets;
    std::set<int> sentMutations;
    const fs::MiniCluster::Gate held = cluster.On(Table(fs::GetProc)).Hold();
    for (int id = 0; id < 40; ++id) {
      // 0 to 2 make a put, 3 a get and 4 a flush; a put with 0 is not bufferable.
      const uint32_t pick = rng() % 5;
      keys.push_back("k" + std::to_string(rng() % 8));
      const auto* key = reinterpret_cast<const byte_t*>(keys.back().data());
      if (pick < 3) {
        VektDBMutationHandle* made = nullptr;
        ASSERT_EQ(VektDBMutationHandle::Create(key, keys.back().size(), PUT, &made), 0);
        mutations.emplace_back(made);
        made->vektMut->setTable("/t", 2);
        fs::VektCRowConstraint& rc = made->vektMut->getRowConstraint();
        rc.addColumn("f", 1, key, keys.back().size(), false, 0, nullptr, 0);
        rc.findFamily("f", 1)->getKeyValue(0)->setValue(key, keys.back().size());
        made->bufferable = pick != 0;
        ops.push_back({&log, id, true, {}});
        made->send(mixed, Mutated, &ops.back());
        sentMutations.insert(id);
      } else if (pick == 3) {
        gets.push_back(std::make_unique<VektDBGetHandle>(key, keys.back().size()));
        gets.back()->vektGet->setTable("/t", 2);
        ops.push_back({&log, id, false, {}});
        gets.back()->send(mixed, Got, &ops.back());
      } else {
        // Copies the set as it is now.
        ops.push_back({&log, id, false, sentMutations});
        mixed->enqueueFlushCall(Flushed, &ops.back());
      }
    }
    // Queued while the gate still holds the gets, so a destroy that did not wait for them would
    // show up as "late" entries.
    mixed->enqueueDestroyCall(Destroyed, &log);
    held.Open();
    log.end.get_future().get();
    cluster.ClearRules();

    const std::lock_guard lock(log.mutex);
    EXPECT_THAT(log.failures, testing::IsEmpty());
    // Equal sizes show that no operation went without its callback, and the counts of 1 that none
    // had two.
    EXPECT_EQ(log.calls.size(), ops.size());
    for (const auto& [id, count] : log.calls) EXPECT_EQ(count, 1) << id;
  }
}

}  // namespace
}  // namespace vekt::db
