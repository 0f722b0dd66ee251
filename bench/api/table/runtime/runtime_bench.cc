// Gets and buffered puts sent through the C table API's handles over the mini cluster, against the
// blocking get call they make underneath and a bare loopback socket moving the puts' row bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/table/runtime/connection.h"
#include "base/arena.h"
#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "dispatch/task_executor.h"
#include "dispatch/thread_pool.h"
#include "proto/dbserver.pb.h"
#include "table/data/get_rows.h"
#include "table/data/table_ref.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"
#include "vekt/table.h"

namespace vekt::db {
namespace {

constexpr int kGets = 10'000;
constexpr int kPuts = 100'000;
constexpr size_t kValue = 100;
constexpr int64_t kTime = 5;
constexpr char kTable[] = "/t";

std::string KeyOf(int i) {
  char key[16];
  snprintf(key, sizeof(key), "k%06d", i);
  return key;
}

// A table of kGets rows of one 100-byte cell, and a connection and client of the C API on it.
struct Table {
  Table() {
    if (fs::VektThreadPool::Init() != 0 || fs::AsyncTaskExecutor::Init(2) != 0) abort();
    tablets = cluster.CreateTable(kTable, {.families = {{1, "f"}}});
    fs::TableClient writer(cluster);
    std::vector<fs::TableClient::Row> rows;
    for (int i = 0; i < kGets; ++i) {
      keys.push_back(KeyOf(i));
      rows.push_back({keys.back(), {{1, fs::TableClient::Cells("c", value, kTime)}}});
    }
    if (writer.Put(cluster.MasterOf(tablet().cid()), tablet(), rows) != 0) abort();
    // Handed to the C API by the handle that its own create would have given it.
    if (!conn.Publish(CKind::kConnection) || vdb_client_create(conn.cHandle(), &client) != 0) {
      abort();
    }
    // The table stays open in the connection's cache, held here, for the baseline's calls.
    if (conn.getVektTableInode(kTable, &entry) != 0) abort();
  }

  const fs::FidMsg& tablet() const { return tablets.front().fid(); }

  fs::MiniCluster cluster{{.servers = 1, .observe = false}};
  fs::TestClient vek{cluster};
  std::vector<fs::minicluster::TabletRecord> tablets;
  std::vector<std::string> keys;
  const std::string value = std::string(kValue, 'v');
  VektDBConnectionHandle conn{vek.get(), nullptr};
  vdb_client_t client = nullptr;
  VektDBTableInode* entry = nullptr;
};

// Never destroyed: pool workers may still be running when the program exits.
Table& TheTable() {
  static auto* const table = new Table();
  return *table;
}

// Callbacks still to come; senders wait for room below a limit, or for none.
class InFlight {
 public:
  void Add() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  void Done(int32_t err) {
    const std::lock_guard lock(mutex_);
    if (err != 0 && firstError_ == 0) firstError_ = err;
    --count_;
    changed_.notify_all();
  }
  void WaitBelow(int most) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ < most; });
  }
  // 0, or the first error that a callback reported.
  int firstError() {
    const std::lock_guard lock(mutex_);
    return firstError_;
  }

  // Set by a callback that reported a full queue, which comes on the sender's thread.
  bool refused = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int firstError_ = 0;
};

void GotRow(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* extra) {
  if (result != nullptr) vdb_result_destroy(result);
  vdb_get_destroy(get);
  static_cast<InFlight*>(extra)->Done(err == 0 && result != nullptr ? 0 : EIO);
}

// kGets gets of one row each, sent with at most `range(0)` in flight, each made, sent and
// destroyed as a caller of the API does.
void BM_GetSend(benchmark::State& state) {
  Table& table = TheTable();
  const int window = static_cast<int>(state.range(0));
  InFlight inFlight;
  for (auto _ : state) {
    for (const std::string& key : table.keys) {
      inFlight.WaitBelow(window);
      vdb_get_t get = nullptr;
      if (vdb_get_create(reinterpret_cast<const byte_t*>(key.data()), key.size(), &get) != 0 ||
          vdb_get_set_table(get, kTable, sizeof(kTable) - 1) != 0) {
        abort();
      }
      inFlight.Add();
      if (vdb_get_send(table.client, get, GotRow, &inFlight) != 0) abort();
    }
    inFlight.WaitBelow(1);
  }
  if (const int err = inFlight.firstError()) {
    state.SkipWithError(("a get failed: " + std::to_string(err)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kGets);
}
BENCHMARK(BM_GetSend)->Arg(1)->Arg(64)->UseRealTime();

// The baseline: as many blocking get calls of one row each, one after another, on the table
// the gets above read.
void BM_BlockingGetCall(benchmark::State& state) {
  Table& table = TheTable();
  const fs::TableRef ref{*table.entry->getInode()};
  const fs::Fid tablet(table.tablet());
  std::vector<fs::GetRequest> requests;
  for (const std::string& key : table.keys) {
    requests.push_back(fs::TableClient::GetOf(table.tablet(), {key}));
    if (table.vek->AddCredentials(requests.back().mutable_creds()) != 0) abort();
  }
  fs::GetResponse reply;
  fs::Arena arena;
  for (auto _ : state) {
    for (fs::GetRequest& request : requests) {
      arena.FreeMem();
      iovec block = {};
      if (fs::DBGetRPC(*table.vek, ref, tablet, &request, &reply, &block, &arena) != 0 ||
          reply.rows_size() != 1 || block.iov_len == 0) {
        abort();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kGets);
}
BENCHMARK(BM_BlockingGetCall)->UseRealTime();

// The bytes that a put of row `key` adds to its request: the key and its encoded cell.
size_t RowBytes(const std::string& key) {
  return key.size() + fs::TableClient::Cells("c", std::string(kValue, 'v'), kTime).size();
}

void Mutated(int32_t err, hb_client_t, hb_mutation_t mutation, hb_result_t result, void* extra) {
  auto* inFlight = static_cast<InFlight*>(extra);
  if (result != nullptr) vdb_result_destroy(result);
  if (err == ENOBUFS) {
    inFlight->refused = true;  // The sender sends it again.
  } else {
    vdb_mutation_destroy(mutation);
  }
  inFlight->Done(err == ENOBUFS ? 0 : err);
}

void Flushed(int32_t err, hb_client_t, void* extra) { static_cast<InFlight*>(extra)->Done(err); }

// kPuts buffered puts of one 100-byte cell, then a flush of the client, waited for.
void BM_BufferedPutsAndFlush(benchmark::State& state) {
  Table& table = TheTable();
  std::vector<std::string> keys;
  size_t bytes = 0;
  for (int i = 0; i < kPuts; ++i) {
    keys.push_back("p" + KeyOf(i));
    bytes += RowBytes(keys.back());
  }
  std::string family = "f", qualifier = "c", value = table.value;
  InFlight inFlight;
  for (auto _ : state) {
    for (std::string& key : keys) {
      vdb_mutation_t put = nullptr;
      hb_cell_t cell = {.row = reinterpret_cast<byte_t*>(key.data()),
                        .row_len = key.size(),
                        .family = reinterpret_cast<byte_t*>(family.data()),
                        .family_len = family.size(),
                        .qualifier = reinterpret_cast<byte_t*>(qualifier.data()),
                        .qualifier_len = qualifier.size(),
                        .value = reinterpret_cast<byte_t*>(value.data()),
                        .value_len = value.size(),
                        .ts = kTime};
      if (vdb_put_create(cell.row, cell.row_len, &put) != 0 || vdb_put_add_cell(put, &cell) != 0 ||
          vdb_mutation_set_table(put, kTable, sizeof(kTable) - 1) != 0 ||
          vdb_mutation_set_bufferable(put, true) != 0) {
        abort();
      }
      // As a caller that sends faster than the workers take puts up: again once there is room.
      for (bool first = true; first || inFlight.refused; first = false) {
        if (!first) std::this_thread::yield();
        inFlight.refused = false;
        inFlight.Add();
        if (vdb_mutation_send(table.client, put, Mutated, &inFlight) != 0) abort();
      }
    }
    inFlight.Add();
    if (vdb_client_flush(table.client, Flushed, &inFlight) != 0) abort();
    inFlight.WaitBelow(1);
  }
  if (const int err = inFlight.firstError()) {
    state.SkipWithError(("a put or the flush failed: " + std::to_string(err)).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BufferedPutsAndFlush)->UseRealTime();

// Sends again while the pool's queue is full, as a caller of the API does: `send` makes one try,
// whose refusal calls back on this thread before the send returns.
template <typename Send>
void SendUntilTaken(InFlight& inFlight, Send send) {
  for (bool first = true; first || inFlight.refused; first = false) {
    if (!first) std::this_thread::yield();
    inFlight.refused = false;
    inFlight.Add();
    send();
  }
}

void GotOrRefused(int32_t err, hb_client_t, hb_get_t get, hb_result_t result, void* extra) {
  auto* inFlight = static_cast<InFlight*>(extra);
  if (result != nullptr) vdb_result_destroy(result);
  if (err == ENOBUFS) {
    inFlight->refused = true;  // The sender sends it again.
    inFlight->Done(0);
    return;
  }
  vdb_get_destroy(get);
  inFlight->Done(err == 0 && result != nullptr ? 0 : EIO);
}

// What a round's senders send: buffered puts into the round's new table, gets of the rows of
// kTable with at most kRoundGetWindow of a sender's in flight, or one of each in turn.
enum class Mix : uint8_t { kPuts, kGets, kBoth };
constexpr int kRoundGetWindow = 64;

// The rows of one round that a sender puts, gets, or puts and gets each.
constexpr int RowsOf(Mix mix) { return mix == Mix::kPuts ? 100'000 : kGets; }

// One sender's share of a round, `rows` of them, then a flush of the client, waited for.
void SendRound(Table& table, const std::string& tableName, Mix mix, int sender, int rows) {
  std::string family = "f", qualifier = "c", value(kValue, 'v');
  // A put refers to its cells' bytes until its callback.
  std::vector<std::string> keys;
  if (mix != Mix::kGets) {
    for (int i = 0; i < rows; ++i) keys.push_back("s" + std::to_string(sender) + KeyOf(i));
  }
  InFlight puts, gets;
  for (int i = 0; i < rows; ++i) {
    if (mix != Mix::kGets) {
      std::string& key = keys[static_cast<size_t>(i)];
      vdb_mutation_t put = nullptr;
      hb_cell_t cell = {.row = reinterpret_cast<byte_t*>(key.data()),
                        .row_len = key.size(),
                        .family = reinterpret_cast<byte_t*>(family.data()),
                        .family_len = family.size(),
                        .qualifier = reinterpret_cast<byte_t*>(qualifier.data()),
                        .qualifier_len = qualifier.size(),
                        .value = reinterpret_cast<byte_t*>(value.data()),
                        .value_len = value.size(),
                        .ts = kTime};
      if (vdb_put_create(cell.row, cell.row_len, &put) != 0 || vdb_put_add_cell(put, &cell) != 0 ||
          vdb_mutation_set_table(put, tableName.data(), tableName.size()) != 0 ||
          vdb_mutation_set_bufferable(put, true) != 0) {
        abort();
      }
      SendUntilTaken(puts, [&] {
        if (vdb_mutation_send(table.client, put, Mutated, &puts) != 0) abort();
      });
    }
    if (mix != Mix::kPuts) {
      // Each sender starts at its own place among the rows.
      const std::string& key = table.keys[static_cast<size_t>(i + sender * kGets / 4) % kGets];
      gets.WaitBelow(kRoundGetWindow);
      vdb_get_t get = nullptr;
      if (vdb_get_create(reinterpret_cast<const byte_t*>(key.data()), key.size(), &get) != 0 ||
          vdb_get_set_table(get, kTable, sizeof(kTable) - 1) != 0) {
        abort();
      }
      SendUntilTaken(gets, [&] {
        if (vdb_get_send(table.client, get, GotOrRefused, &gets) != 0) abort();
      });
    }
  }
  if (mix != Mix::kGets) {
    puts.Add();
    if (vdb_client_flush(table.client, Flushed, &puts) != 0) abort();
  }
  puts.WaitBelow(1);
  gets.WaitBelow(1);
  if (const int err = puts.firstError() != 0 ? puts.firstError() : gets.firstError()) {
    fprintf(stderr, "a put or get failed: %d\n", err);
    abort();
  }
}

constexpr int kRounds = 20;

// Operations a second of one round: `senders` threads each send their rows, as a program's
// threads load a new table or read one.
double RoundRate(Table& table, Mix mix, int senders) {
  static int round = 0;
  const std::string name = "/round" + std::to_string(++round);
  if (mix != Mix::kGets) table.cluster.CreateTable(name, {.families = {{1, "f"}}});
  const int rows = RowsOf(mix);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] { SendRound(table, name, mix, s, rows); });
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const int perRow = mix == Mix::kBoth ? 2 : 1;
  return static_cast<double>(senders) * rows * perRow / took.count();
}

// kRounds rounds of one sender and of four, in turn: the four's slowest round and their median,
// against one's median. When the pool's queue fills, the four wait for the turns of their puts;
// a round that fell into a convoy of those waits stands out from the median.
void BM_Rounds(benchmark::State& state) {
  const auto mix = static_cast<Mix>(state.range(0));
  Table& table = TheTable();
  std::vector<double> one, four;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      one.push_back(RoundRate(table, mix, 1));
      four.push_back(RoundRate(table, mix, 4));
    }
  }
  const auto median = [](std::vector<double> rates) {
    std::ranges::sort(rates);
    return rates[rates.size() / 2];
  };
  state.counters["one_median"] = median(one);
  state.counters["four_median"] = median(four);
  state.counters["four_slowest"] = std::ranges::min(four);
  const int perRow = mix == Mix::kBoth ? 2 : 1;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds * 5 * RowsOf(mix) *
                          perRow);
}
BENCHMARK(BM_Rounds)
    ->ArgName("mix")
    ->Arg(static_cast<int>(Mix::kPuts))
    ->Arg(static_cast<int>(Mix::kGets))
    ->Arg(static_cast<int>(Mix::kBoth))
    ->UseRealTime()
    ->Iterations(1);

// The baseline: the same row bytes in 128 KiB writes over a loopback socket, answered with one
// byte once all have arrived.
void BM_LoopbackPutBytes(benchmark::State& state) {
  size_t total = 0;
  for (int i = 0; i < kPuts; ++i) total += RowBytes("p" + KeyOf(i));
  const fs::UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = {.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t length = sizeof(address);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return state.SkipWithError("no loopback");
  }
  constexpr size_t kWrite = 128 << 10;
  std::jthread server([&] {
    const fs::UniqueFd in(accept(listener.get(), nullptr, nullptr));
    std::string buffer(kWrite, '\0');
    for (;;) {
      size_t got = 0;
      while (got < total) {
        const ssize_t n = recv(in.get(), buffer.data(), std::min(kWrite, total - got), 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (send(in.get(), "k", 1, 0) != 1) return;
    }
  });
  const fs::UniqueFd out(socket(AF_INET, SOCK_STREAM, 0));
  if (connect(out.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) abort();
  const std::string bytes(total, 'r');
  char ack = 0;
  for (auto _ : state) {
    for (size_t sent = 0; sent < total; sent += kWrite) {
      const size_t piece = std::min(kWrite, total - sent);
      if (send(out.get(), bytes.data() + sent, piece, 0) != static_cast<ssize_t>(piece)) abort();
    }
    if (recv(out.get(), &ack, 1, MSG_WAITALL) != 1) abort();
  }
  shutdown(out.get(), SHUT_WR);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_LoopbackPutBytes)->UseRealTime();

const bench::Comparison kGetOne("gets sent one at a time vs blocking get calls",
                                "BM_GetSend/1/real_time", "BM_BlockingGetCall/real_time", 0.8);
const bench::Comparison kGetWindow("gets sent 64 at a time vs blocking get calls",
                                   "BM_GetSend/64/real_time", "BM_BlockingGetCall/real_time", 0.8);
const bench::Comparison kPutsFlush("buffered puts and a flush vs loopback bytes",
                                   "BM_BufferedPutsAndFlush/real_time",
                                   "BM_LoopbackPutBytes/real_time", 0.5);
// For each mix: the slowest of 20 rounds at most one and a half times the median's time, and four
// senders at least as fast as one.
const bench::Comparison kSpreadPuts("buffered puts, 4 threads: slowest of 20 rounds vs median",
                                    "BM_Rounds/mix:0/iterations:1/real_time@four_slowest",
                                    "BM_Rounds/mix:0/iterations:1/real_time@four_median", 1 / 1.5);
const bench::Comparison kThreadsPuts("buffered puts: 4 threads' median round vs 1 thread's",
                                     "BM_Rounds/mix:0/iterations:1/real_time@four_median",
                                     "BM_Rounds/mix:0/iterations:1/real_time@one_median", 1.0);
const bench::Comparison kSpreadGets("gets, 4 threads: slowest of 20 rounds vs median",
                                    "BM_Rounds/mix:1/iterations:1/real_time@four_slowest",
                                    "BM_Rounds/mix:1/iterations:1/real_time@four_median", 1 / 1.5);
const bench::Comparison kThreadsGets("gets: 4 threads' median round vs 1 thread's",
                                     "BM_Rounds/mix:1/iterations:1/real_time@four_median",
                                     "BM_Rounds/mix:1/iterations:1/real_time@one_median", 1.0);
const bench::Comparison kSpreadMixed(
    "puts and gets in turn, 4 threads: slowest of 20 rounds vs median",
    "BM_Rounds/mix:2/iterations:1/real_time@four_slowest",
    "BM_Rounds/mix:2/iterations:1/real_time@four_median", 1 / 1.5);
const bench::Comparison kThreadsMixed(
    "puts and gets in turn: 4 threads' median round vs 1 thread's",
    "BM_Rounds/mix:2/iterations:1/real_time@four_median",
    "BM_Rounds/mix:2/iterations:1/real_time@one_median", 1.0);

}  // namespace
}  // namespace vekt::db
