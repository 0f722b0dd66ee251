// Buffered puts in steady state allocate nothing a row: the handle, its cells and its result
// come back to the sending thread from the workers that end them. What a flushed request of
// about a thousand rows allocates is shared by its rows. They take few locks a row, and none
// that a run of completions could take once for all its rows.
#include <gtest/gtest.h>
#include <vekt/table.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/api/table/allocations/counted_locks.h"
#include "tests/api/table/allocations/counted_new.h"

namespace vekt::fs {
namespace {

constexpr char kTable[] = "/t";

const byte_t* B(const std::string& text) { return reinterpret_cast<const byte_t*>(text.data()); }

// Callbacks still to come, waited for without a lock of the test's.
struct Outstanding {
  void Done(int32_t err) {
    if (err != 0) {
      int32_t none = 0;
      firstError.compare_exchange_strong(none, err);
    }
    count.fetch_sub(1);
    count.notify_one();
  }
  void WaitForAll() {
    for (int now = count.load(); now != 0; now = count.load()) count.wait(now);
  }
  std::atomic<int> count{0};
  std::atomic<int32_t> firstError{0};
};

// As a caller of the API does: the put and its result are destroyed in the callback. A put that
// finds the buffers full is refused on the sender's thread, inside the send, and sent again.
struct Send {
  Outstanding* outstanding;
  bool refused = false;
};

void Mutated(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result, void* extra) {
  auto* send = static_cast<Send*>(extra);
  if (result != nullptr) vdb_result_destroy(result);
  if (err == ENOBUFS) {
    send->refused = true;
    send->outstanding->Done(0);
    return;
  }
  vdb_mutation_destroy(mutation);
  send->outstanding->Done(err);
}

void Flushed(int32_t err, hb_client_t, void* extra) { static_cast<Outstanding*>(extra)->Done(err); }

// Puts one 100-byte cell f:c in each of `keys`, buffered, then flushes the client.
void PutAll(vdb_client_t client, const std::vector<std::string>& keys, Outstanding& outstanding) {
  static const std::string family = "f", qualifier = "c", value(100, 'v');
  // One for every send: a buffered put's callback comes after its loop's turn.
  Send send{&outstanding};
  for (const std::string& key : keys) {
    vdb_put_t put = nullptr;
    ASSERT_EQ(vdb_put_create(B(key), key.size(), &put), 0);
    ASSERT_EQ(vdb_put_add_column(put, family.data(), family.size(), B(qualifier), qualifier.size(),
                                 B(value), value.size()),
              0);
    ASSERT_EQ(vdb_mutation_set_table(put, kTable, sizeof kTable - 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(put, true), 0);
    for (bool first = true; first || send.refused; first = false) {
      if (!first) std::this_thread::yield();
      send.refused = false;
      outstanding.count.fetch_add(1);
      ASSERT_EQ(vdb_mutation_send(client, put, Mutated, &send), 0);
    }
  }
  outstanding.count.fetch_add(1);
  ASSERT_EQ(vdb_client_flush(client, Flushed, &outstanding), 0);
  outstanding.WaitForAll();
}

std::vector<std::string> Keys(const char* prefix, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    char key[32];
    snprintf(key, sizeof key, "%s%06d", prefix, i);
    keys.emplace_back(key);
  }
  return keys;
}

TEST(Allocations, BufferedPutsInSteadyStateAllocateNothingPerRow) {
  MiniCluster cluster{{.servers = 1, .observe = false}};
  vdb_connection_t conn = nullptr;
  vdb_admin_t admin = nullptr;
  vdb_columndesc family = nullptr;
  vdb_client_t client = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &conn, nullptr), 0);
  ASSERT_EQ(vdb_admin_create(conn, &admin), 0);
  ASSERT_EQ(vdb_coldesc_create(B("f"), 1, &family), 0);
  ASSERT_EQ(vdb_admin_table_create(admin, nullptr, kTable, &family, 1), 0);
  ASSERT_EQ(vdb_coldesc_destroy(family), 0);
  ASSERT_EQ(vdb_client_create(conn, &client), 0);

  constexpr int kPuts = 50'000;
  const std::vector<std::string> warm = Keys("w", kPuts), counted = Keys("k", kPuts);
  // Each flusher and worker keeps what it was given to reuse: a few rounds give every one its
  // share.
  for (int round = 0; round < 3; ++round) {
    Outstanding warming;
    PutAll(client, warm, warming);
    ASSERT_EQ(warming.firstError.load(), 0);
  }

  // A row that allocated even once would make kPuts in every round: freed again within the round,
  // or, for something it keeps, not. What else a round frees is its share of what its requests
  // allocate, about 25 for each of their fifty or so: about 1,300 a round, on a quiet machine and
  // with busy loops on the test's processors alike. What it keeps is a pool's growth: a flusher's
  // request messages when more requests are out at once than ever before, or the sending thread's
  // first share of more rows in flight. A busy machine, which lets more rows and requests pile up,
  // grows them for longer: rounds of 20,000 rows kept up to 15,700, until the pools had grown by
  // about 22,000 in all; from then on a round kept at most a dozen, and now and then fewer than it
  // made, as a pool gave some back. So the frees of a round are held to a twentieth of kPuts in the
  // round that frees least, which a row that allocates and frees once in every 30 rows exceeds,
  // and the rounds go on, six at least, until one keeps almost nothing. A row that keeps one
  // allocation in every 10,000 rows keeps five in every round and fails in most runs, not all: a
  // pool that gives back what it kept earlier lowers a round's count by a few, and the more rounds
  // the test goes through, the likelier one such round hides it. One in 4,000 fails more often
  // still, but even that is not certain.
  constexpr int kRounds = 6, kMaxRounds = 60;
  constexpr long kQuietKept = 3;
  long fewestFreed = 0, fewestKept = 0, fewestLocks = 0;
  int rounds = 0;
  while (rounds < kRounds || (fewestKept > kQuietKept && rounds < kMaxRounds)) {
    Outstanding outstanding;
    const long before = CountedAllocations(), freedBefore = CountedFrees(),
               locksBefore = CountedLocks();
    PutAll(client, counted, outstanding);
    const long made = CountedAllocations() - before, freed = CountedFrees() - freedBefore,
               locks = CountedLocks() - locksBefore;
    ASSERT_EQ(outstanding.firstError.load(), 0);
    fewestFreed = rounds == 0 ? freed : std::min(fewestFreed, freed);
    fewestKept = rounds == 0 ? made - freed : std::min(fewestKept, made - freed);
    fewestLocks = rounds == 0 ? locks : std::min(fewestLocks, locks);
    ++rounds;
  }
  EXPECT_LT(fewestFreed, kPuts / 20) << fewestFreed << " frees for " << kPuts << " buffered puts";
  EXPECT_LE(fewestKept, kQuietKept)
      << fewestKept << " allocations kept for " << kPuts << " buffered puts in the round of "
      << rounds << " that kept least";
  // The locks a row takes: about one, on its sender. The completion worker takes none for a row
  // that its sender's thread put into the buffer, not even its mutation's own, since nothing else
  // writes that mutation's state by then; its count goes to the client with the rest of its
  // completion run, one lock a run. The request's and the reply's locks are shared by its thousand
  // rows. A hit on the open table and the release of the result's hold, which leaves the table
  // held, take none. A completion that took its mutation's lock would make two a row.
  constexpr long kLocksPerPut = 1;
  if (LocksCounted()) {
    EXPECT_LT(fewestLocks, kLocksPerPut * kPuts + kPuts / 2)
        << fewestLocks << " locks for " << kPuts << " buffered puts";
  }

  // The rows are stored, as a get of the last one shows.
  vdb_get_t get = nullptr;
  const std::string& last = counted.back();
  ASSERT_EQ(vdb_get_create(B(last), last.size(), &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, sizeof kTable - 1), 0);
  struct Got {
    std::atomic<int> done{0};
    int32_t err = -1;
    size_t cells = 0;
  } got;
  ASSERT_EQ(vdb_get_send(
                client, get,
                [](int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* extra) {
                  auto* g = static_cast<Got*>(extra);
                  g->err = err;
                  if (result != nullptr) {
                    EXPECT_EQ(vdb_result_get_cell_count(result, &g->cells), 0);
                    vdb_result_destroy(result);
                  }
                  vdb_get_destroy(get);
                  g->done.store(1);
                  g->done.notify_one();
                },
                &got),
            0);
  got.done.wait(0);
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.cells, 1u);

  std::atomic<int> closed{0};
  ASSERT_EQ(vdb_client_destroy(
                client,
                [](int32_t, hb_client_t, void* extra) {
                  auto* c = static_cast<std::atomic<int>*>(extra);
                  c->store(1);
                  c->notify_one();
                },
                &closed),
            0);
  closed.wait(0);
  std::atomic<int> adminGone{0};
  ASSERT_EQ(vdb_admin_destroy(
                admin,
                [](int32_t, hb_admin_t, void* extra) {
                  auto* c = static_cast<std::atomic<int>*>(extra);
                  c->store(1);
                  c->notify_one();
                },
                &adminGone),
            0);
  adminGone.wait(0);
  EXPECT_EQ(vdb_connection_destroy(conn), 0);
}

}  // namespace
}  // namespace vekt::fs
