// A hit in a connection's cache of open tables, against a map under a mutex doing the same
// counting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/connection.h"
#include "bench/support/compare.h"
#include "client/paths/file_info.h"
#include "dispatch/thread_pool.h"
#include "tests/support/test_client.h"
#include "vekt/table.h"
#include "vekt/table_log.h"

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

// Every thread on one table that stays held, as gets in flight hold it while the next ones find
// it: each thread keeps a hold of its own throughout. Against the same lookup and count of one
// entry under one mutex.
void BM_TableCacheHeldHit(benchmark::State& state) {
  Opened& opened = Shared();
  VektDBTableInode* kept = nullptr;
  if (opened.conn.getVektTableInode(kPaths[0], &kept) != 0) abort();
  for (auto _ : state) {
    VektDBTableInode* entry = nullptr;
    benchmark::DoNotOptimize(opened.conn.getVektTableInode(kPaths[0], &entry));
    opened.conn.releaseVektTableInode(entry);
  }
  opened.conn.releaseVektTableInode(kept);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableCacheHeldHit)->Threads(1)->Threads(4)->UseRealTime();

// A mutation's send taking its hold (HoldForSend), to one table (0) or to two in turn (1):
// against the held hit above, which it stands in for.
void BM_SendHold(benchmark::State& state) {
  Opened& opened = Shared();
  VektDBTableInode* kept[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (opened.conn.getVektTableInode(kPaths[i], &kept[i]) != 0) abort();
  }
  const bool alternate = state.range(0) != 0;
  uint64_t n = 0;
  for (auto _ : state) {
    VektDBTableInode* entry = nullptr;
    benchmark::DoNotOptimize(opened.conn.HoldForSend(kPaths[alternate ? (n++ & 1) : 0], &entry));
    opened.conn.releaseVektTableInode(entry);
  }
  opened.conn.LetGoThreadStock();
  for (auto* entry : kept) opened.conn.releaseVektTableInode(entry);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendHold)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

void BM_MapSharedHit(benchmark::State& state) {
  Opened& opened = Shared();
  for (auto _ : state) {
    Opened::Entry* entry = nullptr;
    {
      const std::lock_guard lock(opened.mutex);
      entry = &opened.baseline.find(kPaths[0])->second;
      ++entry->refCount;
    }
    benchmark::DoNotOptimize(entry);
    const std::lock_guard lock(opened.mutex);
    --entry->refCount;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapSharedHit)->Threads(1)->Threads(4)->UseRealTime();

const bench::Comparison kHeldOne("open-table cache hit of a held table vs map and mutex, 1 thread",
                                 "BM_TableCacheHeldHit/real_time/threads:1",
                                 "BM_MapSharedHit/real_time/threads:1", 0.67);
const bench::Comparison kHeldFour(
    "open-table cache hit of a held table vs map and mutex, 4 threads",
    "BM_TableCacheHeldHit/real_time/threads:4", "BM_MapSharedHit/real_time/threads:4", 0.67);

// An admin's existence test on a path the client has cached, against the bare lookup under it.
void BM_AdminTableExists(benchmark::State& state) {
  Opened& opened = Shared();
  static VektDBAdminHandle* const admin = opened.conn.getAdminHandle();
  // The handle that the C API's own create would have given it.
  static const bool published = admin->Publish(CKind::kAdmin);
  if (!published) abort();
  for (auto _ : state) {
    if (vdb_admin_table_exists(admin->cHandle(), nullptr, "/t0") != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdminTableExists)->UseRealTime();

void BM_Lookupattr(benchmark::State& state) {
  Opened& opened = Shared();
  for (auto _ : state) {
    if (fs::lookupattr(opened.client.get(), "/t0") != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookupattr)->UseRealTime();

const bench::Comparison kExists("admin table exists vs lookupattr", "BM_AdminTableExists/real_time",
                                "BM_Lookupattr/real_time", 0.83);

// A formatted log line, against fprintf of the same line to the same stream.
FILE* NullStream() {
  static FILE* const stream = fopen("/dev/null", "w");
  return stream;
}

void BM_LogLine(benchmark::State& state) {
  hb_log_set_stream(NullStream());
  int i = 0;
  for (auto _ : state) {
    hb_log_message(HBASE_LOG_LEVEL_INFO, __LINE__, "bench.c", "main",
                   hb_format_log_message("row %d of table %s", ++i, "/t0"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->UseRealTime();

void BM_Fprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    fprintf(NullStream(), "2026-12-29 05:00:00,000 INFO  %d@%s(%s#%d): row %d of table %s\n", 4242,
            "bench.c", "main", __LINE__, ++i, "/t0");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fprintf)->UseRealTime();

const bench::Comparison kLog("log line vs fprintf", "BM_LogLine/real_time", "BM_Fprintf/real_time",
                             0.5);

}  // namespace
}  // namespace vekt::db
