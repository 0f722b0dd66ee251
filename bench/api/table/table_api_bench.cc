// A hit in a connection's cache of open tables, against a map under a mutex doing the same
// counting.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/table/runtime/connection.h"
#include "bench/support/compare.h"
#include "dispatch/thread_pool.h"
#include "tests/support/test_client.h"

namespace vekt::db {
namespace {

const char* const kPaths[] = {"/t0", "/t1", "/t2", "/t3", "/t4", "/t5", "/t6", "/t7"};

struct Opened {
  Opened() {
    if (fs::VektThreadPool::Init() != 0) abort();
    for (const char* path : kPaths) {
      cluster.CreateTable(path);
      VektDBTableInode* entry = nullptr;
      if (conn.getVektTableInode(path, &entry) != 0) abort();
      conn.releaseVektTableInode(entry);
      baseline.emplace(path, Entry{});
    }
  }

  fs::MiniCluster cluster{{.servers = 1, .observe = false}};
  fs::TestClient client{cluster};
  VektDBConnectionHandle conn{client.get(), nullptr};
  // The baseline: the same lookup and count under one mutex.
  struct Entry {
    int64_t refCount = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> baseline;
};

Opened& Shared() {
  static auto* const opened = new Opened();
  return *opened;
}

void BM_TableCacheHit(benchmark::State& state) {
  Opened& opened = Shared();
  const std::string_view path = kPaths[state.thread_index() % std::size(kPaths)];
  for (auto _ : state) {
    VektDBTableInode* entry = nullptr;
    benchmark::DoNotOptimize(opened.conn.getVektTableInode(path, &entry));
    opened.conn.releaseVektTableInode(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_MapHit(benchmark::State& state) {
  Opened& opened = Shared();
  const std::string_view path = kPaths[state.thread_index() % std::size(kPaths)];
  for (auto _ : state) {
    Opened::Entry* entry = nullptr;
    {
      const std::lock_guard lock(opened.mutex);
      entry = &opened.baseline.find(path)->second;
      ++entry->refCount;
    }
    benchmark::DoNotOptimize(entry);
    const std::lock_guard lock(opened.mutex);
    --entry->refCount;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapHit)->Threads(1)->Threads(8)->UseRealTime();

const bench::Comparison kOne("open-table cache hit vs map and mutex, 1 thread",
                             "BM_TableCacheHit/real_time/threads:1",
                             "BM_MapHit/real_time/threads:1", 0.67);
const bench::Comparison kEight("open-table cache hit vs map and mutex, 8 threads",
                               "BM_TableCacheHit/real_time/threads:8",
                               "BM_MapHit/real_time/threads:8", 0.67);

}  // namespace
}  // namespace vekt::db
