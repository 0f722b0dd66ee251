// Single-row gets in steady state allocate next to nothing a get: the request and reply messages
// are kept whole from get to get, and the reply's block and the handles come back to the threads
// that took them from the workers that end them, so the RPC thread's read of a reply allocates
// nothing and no worker frees what another thread allocated. They take few locks, none of them the
// client's: its senders and completion workers would otherwise all meet on it.
#include <gtest/gtest.h>
#include <vekt/table.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/api/table/allocations/counted_locks.h"
#include "tests/api/table/allocations/counted_new.h"

namespace vekt::fs {
namespace {

// Names of their own: the sanitizer trees compile this program's files in one batch.
constexpr char kGetsTable[] = "/g";
// As many as four senders of 256 each: every call in flight holds a context of the RPC layer.
constexpr int kGetsInFlight = 1024;

const byte_t* AsBytes(const std::string& text) {
  return reinterpret_cast<const byte_t*>(text.data());
}

struct Pending {
  void Done(int32_t err) {
    if (err != 0) {
      int32_t none = 0;
      firstError.compare_exchange_strong(none, err);
    }
    count.fetch_sub(1);
    count.notify_one();
  }
  void WaitBelow(int most) {
    for (int now = count.load(); now >= most; now = count.load()) count.wait(now);
  }
  std::atomic<int> count{0};
  std::atomic<int32_t> firstError{0};
};

// The value each row was put with, so that a get that hands back another row's bytes fails.
std::string ValueOf(const std::string& key) { return key + std::string(90, 'v'); }

// The put holds its key, column and value by pointer until it is called back.
void PutOne(vdb_client_t client, const std::string& key, const std::string& value,
            Pending& pending) {
  static const std::string qualifier = "c";
  vdb_put_t put = nullptr;
  ASSERT_EQ(vdb_put_create(AsBytes(key), key.size(), &put), 0);
  ASSERT_EQ(vdb_put_add_column(put, "f", 1, AsBytes(qualifier), qualifier.size(), AsBytes(value),
                               value.size()),
            0);
  ASSERT_EQ(vdb_mutation_set_table(put, kGetsTable, sizeof kGetsTable - 1), 0);
  ASSERT_EQ(vdb_mutation_set_bufferable(put, true), 0);
  pending.count.fetch_add(1);
  ASSERT_EQ(vdb_mutation_send(
                client, put,
                [](int32_t err, hb_client_t, hb_mutation_t put, hb_result_t result, void* extra) {
                  if (result != nullptr) vdb_result_destroy(result);
                  vdb_mutation_destroy(put);
                  static_cast<Pending*>(extra)->Done(err);
                },
                &pending),
            0);
}

struct GetOfRow {
  Pending* pending;
  const std::string* value;
};

// Checks the row's one cell against the value it was put with, then destroys the result and the
// get, as a caller of the API does.
void GotOne(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* extra) {
  auto* of = static_cast<GetOfRow*>(extra);
  const hb_cell_t* cell = nullptr;
  if (err == 0 && (result == nullptr || vdb_result_get_cell_at(result, 0, &cell) != 0 ||
                   std::string_view(reinterpret_cast<const char*>(cell->value), cell->value_len) !=
                       *of->value)) {
    err = EIO;
  }
  if (result != nullptr) vdb_result_destroy(result);
  vdb_get_destroy(get);
  of->pending->Done(err);
}

// Gets every row once, one row a get, kGetsInFlight at a time.
void GetAll(vdb_client_t client, const std::vector<std::string>& keys,
            const std::vector<std::string>& values, Pending& pending,
            std::vector<GetOfRow>& slots) {
  for (size_t i = 0; i < keys.size(); ++i) {
    pending.WaitBelow(kGetsInFlight);
    vdb_get_t get = nullptr;
    ASSERT_EQ(vdb_get_create(AsBytes(keys[i]), keys[i].size(), &get), 0);
    ASSERT_EQ(vdb_get_set_table(get, kGetsTable, sizeof kGetsTable - 1), 0);
    slots[i] = {&pending, &values[i]};
    pending.count.fetch_add(1);
    ASSERT_EQ(vdb_get_send(client, get, GotOne, &slots[i]), 0);
  }
  pending.WaitBelow(1);
}

TEST(Allocations, SingleRowGetsInSteadyStateAllocateAlmostNothingPerGet) {
  MiniCluster cluster{{.servers = 1, .observe = false}};
  vdb_connection_t conn = nullptr;
  vdb_admin_t admin = nullptr;
  vdb_columndesc family = nullptr;
  vdb_client_t client = nullptr;
  ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &conn, nullptr), 0);
  ASSERT_EQ(vdb_admin_create(conn, &admin), 0);
  ASSERT_EQ(vdb_coldesc_create(AsBytes("f"), 1, &family), 0);
  ASSERT_EQ(vdb_admin_table_create(admin, nullptr, kGetsTable, &family, 1), 0);
  ASSERT_EQ(vdb_coldesc_destroy(family), 0);
  ASSERT_EQ(vdb_client_create(conn, &client), 0);

  constexpr int kRows = 2'000;
  std::vector<std::string> keys;
  for (int i = 0; i < kRows; ++i) {
    char key[32];
    snprintf(key, sizeof key, "row%06d", i);
    keys.emplace_back(key);
  }
  std::vector<std::string> values;
  for (const std::string& key : keys) values.push_back(ValueOf(key));
  {
    Pending puts;
    for (size_t i = 0; i < keys.size(); ++i) PutOne(client, keys[i], values[i], puts);
    puts.count.fetch_add(1);
    ASSERT_EQ(
        vdb_client_flush(
            client,
            [](int32_t err, hb_client_t, void* extra) { static_cast<Pending*>(extra)->Done(err); },
            &puts),
        0);
    puts.WaitBelow(1);
    ASSERT_EQ(puts.firstError.load(), 0);
  }

  std::vector<GetOfRow> slots(keys.size());
  // The threads that take and give the kept messages and blocks fill their lists first.
  for (int round = 0; round < 3; ++round) {
    Pending warming;
    GetAll(client, keys, values, warming, slots);
    ASSERT_EQ(warming.firstError.load(), 0);
  }
  // A get whose messages or block came from the heap makes a dozen or more allocations. What is
  // left are the two that the callback's cell call makes for its records, which the API makes anew
  // on every call, and, under the address sanitizer, the two of each reply's call context, which
  // the RPC layer then makes afresh so that a use after its free shows. The fewest of three rounds
  // counts, as a busy machine lets more gets pile up than the threads' lists held before.
#ifdef __SANITIZE_ADDRESS__
  constexpr long kLeftPerGet = 4;
#else
  constexpr long kLeftPerGet = 2;
#endif
  // The locks left, about five a get: the RPC layer's call contexts twice, the tablet, the
  // container's server (with whether it is a copy, under the same hold), and the row's family
  // names, each once; and the pools' queues and the kept messages now and then. The get's one
  // arena takes none, nor does the connection's table cache while the table stays held.
  constexpr long kLocksPerGet = 6;
  long fewest = 0, fewestLocks = 0;
  for (int round = 0; round < 3; ++round) {
    Pending pending;
    const long before = CountedAllocations(), locksBefore = CountedLocks();
    GetAll(client, keys, values, pending, slots);
    const long made = CountedAllocations() - before, locks = CountedLocks() - locksBefore;
    ASSERT_EQ(pending.firstError.load(), 0);
    fewest = round == 0 ? made : std::min(fewest, made);
    fewestLocks = round == 0 ? locks : std::min(fewestLocks, locks);
  }
  EXPECT_LT(fewest, (kLeftPerGet + 1) * kRows)
      << fewest << " allocations for " << kRows << " single-row gets";
  if (LocksCounted()) {
    EXPECT_LT(fewestLocks, kLocksPerGet * kRows)
        << fewestLocks << " locks for " << kRows << " single-row gets";
  }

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
