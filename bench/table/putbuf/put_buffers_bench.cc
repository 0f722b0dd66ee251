// Buffered puts through the mini cluster's table service, against a bare loopback socket that
// moves the same row bytes; the encoding of a request's rows, against copying their bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "cluster/settings/settings.h"
#include "file/writeback/write_queue.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/putbuf/buffered_put.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/page_chain.h"
#include "table/putbuf/row_block.h"
#include "table/putbuf/table_puts.h"
#include "table/tablet/table_state.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"
#include "tests/table/putbuf/unused_put_parts.h"

namespace vekt::fs {
namespace {

constexpr int kRows = 1000;
constexpr size_t kValue = 100;
constexpr int kMaxThreads = 8;

// A row of one 100-byte cell.
class Row : public UnusedPutParts {
 public:
  explicit Row(std::string key) : key_(std::move(key)), keyRef_(key_) {}
  int64_t getTimeStamp() override { return 5; }
  uint8_t getType() override { return TYPE_PUT_ROW; }
  int getNumCells() override { return 1; }
  int getNumFamilies() override { return 1; }
  int getRowSize() override { return static_cast<int>(key_.size() + Cells().size()); }
  StringRef* getKey() override { return &keyRef_; }
  using UnusedPutParts::encodeRow;
  int encodeRow(CompressedRow* crow, BulkLoadRow*, RowColEncoder* encoder, size_t, size_t*,
                bool) override {
    FamilyValueIndex* family = crow->add_families();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(Cells().size()));
    return encoder->CopyEncodedBuffer(Cells().data(), static_cast<uint32_t>(Cells().size()));
  }
  void callBack(int) override {}
  void setNext(ApiCommonPut*) override {}
  bool shouldBeFreedDuringFlush() override { return false; }  // The bench keeps its rows.

  static const std::string& Cells() {
    static const std::string cells = TableClient::Cells("c", std::string(kValue, 'v'), 5);
    return cells;
  }

 private:
  const std::string key_;
  StringRef keyRef_;
};

std::string KeyOf(int thread, int row) {
  return "k" + std::to_string(thread) + "-" + std::to_string(100000 + row);
}

// The rows of one thread: kept by the bench, forgotten by the buffers after each flush.
std::vector<std::unique_ptr<Row>> RowsOf(int thread) {
  std::vector<std::unique_ptr<Row>> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(std::make_unique<Row>(KeyOf(thread, i)));
  return rows;
}

size_t RowBytes() { return KeyOf(0, 0).size() + Row::Cells().size(); }

void BM_PreparePutRequest(benchmark::State& state) {
  std::vector<std::unique_ptr<Row>> rows = RowsOf(0);
  std::vector<ApiCommonPut*> list;
  uint64_t declared = 0;
  for (auto& row : rows) {
    list.push_back(row.get());
    declared += static_cast<uint64_t>(PutSizeEstimate(*row));
  }
  for (auto _ : state) {
    // As a flush prepares its request.
    ScratchPutRequest request;
    PageChain pages;
    if (PreparePutRequest(list, declared, &request.get(), pages, false, nullptr) != 0) abort();
    benchmark::DoNotOptimize(pages.iovs().data());
  }
  state.SetBytesProcessed(state.iterations() * kRows * RowBytes());
}
BENCHMARK(BM_PreparePutRequest)->UseRealTime();

void BM_MemcpyRows(benchmark::State& state) {
  std::vector<std::string> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(KeyOf(0, i) + Row::Cells());
  std::string block(kRows * RowBytes(), '\0');
  for (auto _ : state) {
    char* at = block.data();
    for (const std::string& row : rows) {
      std::memcpy(at, row.data(), row.size());
      at += row.size();
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(state.iterations() * kRows * RowBytes());
}
BENCHMARK(BM_MemcpyRows)->UseRealTime();

// A table of one tablet per thread, and its puts.
struct Table {
  Table() : cluster({.servers = 1, .observe = false}) {
    std::vector<std::string> splits;
    for (int t = 1; t < kMaxThreads; ++t) splits.push_back("k" + std::to_string(t));
    tablets = cluster.CreateTable("/t", {.splitKeys = splits});
    if (g_WriteQueue().Init(16) != 0) abort();
    inode =
        client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
    if (!inode) abort();
    state = std::make_unique<TableState>(*inode, client.get(), nullptr);
    clientPuts = std::make_unique<ClientPutBuffers>(*client);
    puts = &TablePuts::Of(*state, *clientPuts);
  }

  MiniCluster cluster;
  TestClient client{cluster};
  std::vector<minicluster::TabletRecord> tablets;
  InodeRef inode;
  std::unique_ptr<TableState> state;
  std::unique_ptr<ClientPutBuffers> clientPuts;
  TablePuts* puts = nullptr;
};

// Never destroyed: the flushers of the process may still hold its last buffers at exit.
Table& TheTable() {
  static auto* const table = new Table();
  return *table;
}

// 1000 rows put into the buffers of the thread's own tablet, then flushed and waited for.
void BM_BufferedPuts(benchmark::State& state) {
  Table& table = TheTable();
  std::vector<std::unique_ptr<Row>> rows = RowsOf(state.thread_index());
  for (auto _ : state) {
    DbClntPutBufferWaiter waiter;
    std::vector<DbClntPutBuffer*> pbufs;
    for (auto& row : rows) {
      if (table.puts->PutRow(row.get(), static_cast<uint64_t>(PutSizeEstimate(*row)), false,
                             &waiter, &pbufs, true) != 0) {
        abort();
      }
    }
    if (table.puts->FlushSpecificPutBuffers(&pbufs, &waiter, true) != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * kRows * RowBytes());
}
BENCHMARK(BM_BufferedPuts)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

// The same row bytes in 128 KiB writes over a loopback socket, each answered with one byte.
void BM_LoopbackRowBytes(benchmark::State& state) {
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = {.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t length = sizeof(address);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return state.SkipWithError("no loopback");
  }
  constexpr size_t kWrite = 128 << 10;
  const size_t total = kRows * RowBytes();
  std::jthread server([&] {
    const UniqueFd in(accept(listener.get(), nullptr, nullptr));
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
  const UniqueFd out(socket(AF_INET, SOCK_STREAM, 0));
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
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_LoopbackRowBytes)->UseRealTime();

// A put into the open buffer of the thread's own range, which never fills here.
void BM_PutRowIntoOpenBuffer(benchmark::State& state) {
  Table& table = TheTable();
  const uint64_t target = g_settings.targetPutBufferSize;
  if (state.thread_index() == 0) g_settings.targetPutBufferSize = uint64_t{1} << 40;
  Row row(KeyOf(state.thread_index(), 0));
  const uint64_t size = static_cast<uint64_t>(PutSizeEstimate(row));
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer*> pbufs;
  if (table.puts->PutRow(&row, size, false, &waiter, &pbufs, true) != 0) abort();
  for (auto _ : state) {
    if (table.puts->PutRow(&row, size, false, nullptr, nullptr, true) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
  if (table.puts->FlushSpecificPutBuffers(&pbufs, &waiter, true) != 0) abort();
  if (state.thread_index() == 0) g_settings.targetPutBufferSize = target;
}
BENCHMARK(BM_PutRowIntoOpenBuffer)->Threads(kMaxThreads)->Iterations(20'000)->UseRealTime();

// A row of thread `thread` in the range of thread 0's tablet. The rows outlive the run: a thread
// that ends first flushes the buffer that the others still put into, and their later rows go into
// the next one, which a later flush sends.
Row& SharedRangeRow(int thread) {
  static auto* const rows = [] {
    auto* made = new std::vector<std::unique_ptr<Row>>();
    for (int t = 0; t < kMaxThreads; ++t) made->push_back(std::make_unique<Row>(KeyOf(0, t)));
    return made;
  }();
  return *(*rows)[static_cast<size_t>(thread)];
}

// Puts of every thread into one open buffer, of one range and user, which never fills here:
// what the threads' turns at the table's put lock and at the buffer's lock cost a row.
void BM_PutRowIntoSharedBuffer(benchmark::State& state) {
  Table& table = TheTable();
  const uint64_t target = g_settings.targetPutBufferSize;
  if (state.thread_index() == 0) g_settings.targetPutBufferSize = uint64_t{1} << 40;
  Row& row = SharedRangeRow(state.thread_index());
  const uint64_t size = static_cast<uint64_t>(PutSizeEstimate(row));
  for (auto _ : state) {
    if (table.puts->PutRow(&row, size, false, nullptr, nullptr, true) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
  if (table.puts->FlushPutBuffers(/*takeRecord=*/true) != 0) abort();
  if (state.thread_index() == 0) g_settings.targetPutBufferSize = target;
}
BENCHMARK(BM_PutRowIntoSharedBuffer)->Threads(1)->Threads(4)->Iterations(20'000)->UseRealTime();

// The baseline: an insert into one ordered map under one mutex.
void BM_MapInsertUnderMutex(benchmark::State& state) {
  static std::mutex mutex;
  static std::multimap<std::string, Row*> rows;
  Row row(KeyOf(state.thread_index(), 0));
  for (auto _ : state) {
    const std::lock_guard lock(mutex);
    rows.emplace(*row.getKey(), &row);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const std::lock_guard lock(mutex);
    rows.clear();
  }
}
BENCHMARK(BM_MapInsertUnderMutex)->Threads(kMaxThreads)->Iterations(20'000)->UseRealTime();

const bench::Comparison kPrepare("encoding 1000 rows vs copying their bytes",
                                 "BM_PreparePutRequest/real_time", "BM_MemcpyRows/real_time", 0.3);
const bench::Comparison kPuts("buffered puts and flush vs loopback bytes",
                              "BM_BufferedPuts/real_time/threads:1",
                              "BM_LoopbackRowBytes/real_time", 0.5);
const bench::Comparison kOpenBuffer("a put into an open buffer vs a map insert, 8 threads",
                                    "BM_PutRowIntoOpenBuffer/iterations:20000/real_time/threads:8",
                                    "BM_MapInsertUnderMutex/iterations:20000/real_time/threads:8",
                                    0.5);
const bench::Comparison kThreads("8 threads in 8 ranges vs 1",
                                 "BM_BufferedPuts/real_time/threads:8",
                                 "BM_BufferedPuts/real_time/threads:1", 3.0);

}  // namespace
}  // namespace vekt::fs
