// Bulk loads of 1 KiB rows into a table of four tablets: the caller's cost per row, against a
// copy of the same bytes, and whole loads written and imported by the mini cluster's nodes,
// against writing the same bytes into four files and against putting the same rows. A whole load
// and a run of puts each go into a table of their own, made for them and empty, so that neither
// meets the rows of the other or of the runs before it.
//
// VEKT_BULK_BENCH_MIB sets the size of a load in MiB (16 when unset); the cluster keeps its data
// in memory, which bounds the size that a machine can run.
#include <sys/resource.h>
#include <sys/uio.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/compare.h"
#include "client/vek_client.h"
#include "file/writeback/write_queue.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_schema.h"
#include "table/bulk/bulk_loader.h"
#include "table/putbuf/buffered_put.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/table_puts.h"
#include "table/request/put_row.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"
#include "tests/table/putbuf/unused_put_parts.h"

namespace vekt::fs {
namespace {

// Rows of a load: one a KiB, as many as VEKT_BULK_BENCH_MIB asks.
int RowsOfLoad() {
  const char* mib = getenv("VEKT_BULK_BENCH_MIB");
  const long asked = mib != nullptr ? strtol(mib, nullptr, 10) : 0;
  return static_cast<int>(std::clamp<long>(asked > 0 ? asked : 16, 1, 4096)) << 10;
}
const int kRows = RowsOfLoad();

std::string KeyOf(int i) { return "row" + std::to_string(1000000 + i); }

// Where the tablets meet: at whole thousands of rows near each quarter (the tablets of a 16 MiB
// load hold 4000, 4000, 4000 and 4384 rows), so that a tablet's rows are not a whole number of
// spills.
int Quarters(int quarters) {
  const int at = kRows / 4 * quarters;
  return at >= 4000 ? at / 1000 * 1000 : at;
}

// A table of four tablets, a quarter of the rows each, in bulk-load mode or not. Its family's
// data is stored as it is, or compressed with `compression`.
struct TableOfFour {
  TableOfFour(MiniCluster& cluster, TestClient& client, const std::string& path, bool bulkload,
              FileCompressionType compression) {
    const std::vector<std::string> splitKeys = {KeyOf(Quarters(1)), KeyOf(Quarters(2)),
                                                KeyOf(Quarters(3))};
    const std::vector<minicluster::TabletRecord> tablets =
        cluster.CreateTable(path, {.splitKeys = splitKeys});
    fid = Fid(tablets[0].table());
    if (compression != FCT_OFF) {
      ColumnFamilyAttr family;
      family.mutable_schfamily()->set_compression(compression);
      if (client->tableAdmin().ModifyColumnFamily(fid, "default", family, 0, nullptr) != 0) abort();
    }
    inode = client->GetInodeTable().CreateOrUpdate(fid, cluster.Stat(path).attr, {.isTable = true});
    state = &TableState::Of(*inode, *client, *client);
    // The client learns the tablets and the schema before any timed run, as it would have long
    // before the end of a load of many gigabytes.
    for (const std::string& key : {KeyOf(0), splitKeys[0], splitKeys[1], splitKeys[2]}) {
      TabletEntry tablet;
      if (state->GetTabletEntry(key, &tablet) != 0) abort();
    }
    if (state->schema() != nullptr &&
        state->UseCachedOrGetSchema(false, [&] { return state->schema()->UpdateSchema(); }) != 0) {
      abort();
    }
    if (!bulkload) return;
    TableAttr attr;
    attr.set_bulkload(true);
    uint64_t version = 0;
    if (client->tableAdmin().ModifyTableAttr(fid, &attr, nullptr, false, 0, &version, nullptr,
                                             nullptr) != 0) {
      abort();
    }
  }
  TableOfFour(const TableOfFour&) = delete;
  TableOfFour& operator=(const TableOfFour&) = delete;

  Fid fid;
  InodeRef inode;
  TableState* state = nullptr;
};

struct Table {
  Table() : cluster({.observe = false}) {
    cells = TableClient::Cells("c", std::string(1000, 'v'), 5);
    for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf(i));
    for (const std::string& key : keys) bytes += key.size() + cells.size();
  }

  // An empty table for one timed run, made while the time is stopped.
  TableOfFour& Fresh(bool bulkload, FileCompressionType compression = FCT_OFF) {
    fresh.push_back(std::make_unique<TableOfFour>(
        cluster, client, "/fresh" + std::to_string(fresh.size()), bulkload, compression));
    return *fresh.back();
  }
  // Removes the last fresh table's rows and files from the cluster; the client keeps its state,
  // which the put path's periodic flusher may still look at.
  void RetireFresh() { cluster.Remove("/fresh" + std::to_string(fresh.size() - 1)); }

  BulkLoadRow Row(int i) const {
    BulkLoadRow row;
    row.key = StringRef(keys[i]);
    row.nFam = 1;
    row.famInfos[0].id = 1;
    row.famInfos[0].data = StringRef(cells);
    row.famInfos[0].timeRange = {5, 5};
    return row;
  }

  MiniCluster cluster;
  TestClient client{cluster};
  std::vector<std::unique_ptr<TableOfFour>> fresh;
  BulkLoadServices services{*client, client->tableAdmin(), *client, *client, *client, *client};
  std::string cells;
  std::vector<std::string> keys;
  size_t bytes = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

// The caller's side: its AppendRow calls, while the workers write and import the load's first
// spills beside it as they do in any load; the last spill's flush and the wait for the imports
// are outside the measured time. One row is filled before and only its key changes, so that the
// time is AppendRow's and not that of zeroing a row's 64 family slots. Each load goes into an
// empty table, removed while the time is stopped. The cluster keeps the files of a removed
// table's spills, and of spills that a later load covers, so every load stays in its memory: the
// runs are counted (kAppendRowLoads), where the harness's own count filled a machine's memory.
// The counter "faults" is the caller's page faults in a load's calls, and "sleeps" the times that
// it gave up its processor in them; "waits" are those of the sleeps that it chose, on a lock or a
// full queue, where the others were taken from it.
const int kAppendRowLoads = std::max(1, 8 * (16 << 10) / kRows);

void AppendRow(benchmark::State& state) {
  Table& table = TheTable();
  BulkLoadRow row = table.Row(0);
  const auto usage = [] {
    rusage now{};
    getrusage(RUSAGE_THREAD, &now);
    return now;
  };
  int64_t faults = 0;
  int64_t sleeps = 0;
  int64_t waits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TableOfFour& into = table.Fresh(true);
      BulkLoader loader;
      if (loader.Init(table.services, *into.state, {}) != 0) abort();
      const rusage before = usage();
      state.ResumeTiming();
      for (int i = 0; i < kRows; ++i) {
        row.key = StringRef(table.keys[i]);
        if (loader.AppendRow(row) != 0) abort();
      }
      state.PauseTiming();
      const rusage after = usage();
      faults += after.ru_minflt + after.ru_majflt - before.ru_minflt - before.ru_majflt;
      sleeps += after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw;
      waits += after.ru_nvcsw - before.ru_nvcsw;
      if (loader.FinishBulkLoad() != 0) abort();
    }  // The loader's teardown, which gives the pool back its spare chunks, is not AppendRow's.
    table.RetireFresh();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
  const auto loads = static_cast<double>(state.iterations());
  state.counters["faults"] = static_cast<double>(faults) / loads;
  state.counters["sleeps"] = static_cast<double>(sleeps) / loads;
  state.counters["waits"] = static_cast<double>(waits) / loads;
}

void MemcpySameBytes(benchmark::State& state) {
  Table& table = TheTable();
  std::string to(table.bytes, '\0');
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < kRows; ++i) {
      memcpy(&to[at], table.keys[i].data(), table.keys[i].size());
      at += table.keys[i].size();
      memcpy(&to[at], table.cells.data(), table.cells.size());
      at += table.cells.size();
    }
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

// A whole load into an empty table: rows handed over, spill files written, imports answered. The
// table's family is stored as it is, or compressed as the four files below are (the cluster's
// root directory compresses with LZ4, and the files inherit it), so that the spill files and the
// four files carry the same bytes on the wire.
void LoadWhole(benchmark::State& state, FileCompressionType compression) {
  Table& table = TheTable();
  for (auto _ : state) {
    state.PauseTiming();
    TableOfFour& into = table.Fresh(true, compression);
    state.ResumeTiming();
    BulkLoader loader;
    if (loader.Init(table.services, *into.state, {}) != 0) abort();
    for (int i = 0; i < kRows; ++i) {
      if (loader.AppendRow(table.Row(i)) != 0) abort();
    }
    if (loader.FinishBulkLoad() != 0) abort();
    state.PauseTiming();
    table.RetireFresh();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

void WholeLoad(benchmark::State& state) { LoadWhole(state, FCT_OFF); }
void WholeLoadCompressed(benchmark::State& state) { LoadWhole(state, FCT_LZ4); }

// The same bytes written into four new files of the cluster through the C file API, a quarter
// each, in 1 MiB writes, and closed: what the load's spill files cost without the loader. The
// four are written at once on four threads, as a load's workers write its tablets' spills side
// by side, or one after another. Their directory compresses with LZ4, as the cluster's root does,
// or is made with compression off, so that the files carry on the wire the bytes that a load of
// the uncompressed family does. The files are removed while the time is stopped.
void WriteFourFiles(benchmark::State& state, bool atOnce, bool compressed = true) {
  Table& table = TheTable();
  static hdfsFS const fs = hdfsConnect("default", 0);
  if (fs == nullptr) abort();
  const std::string data(table.bytes / 4, 'v');
  constexpr size_t kPiece = 1 << 20;
  const auto writeFile = [&](const std::string& path) {
    hdfsFile file = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
    if (file == nullptr) abort();
    for (size_t at = 0; at < data.size(); at += kPiece) {
      const auto length = static_cast<tSize>(std::min(kPiece, data.size() - at));
      if (hdfsWrite(fs, file, data.data() + at, length) != length) abort();
    }
    if (hdfsCloseFile(fs, file) != 0) abort();
  };
  int round = 0;
  for (auto _ : state) {
    const std::string dir = "/f" + std::to_string(round++);
    state.PauseTiming();
    if (compressed) {
      if (hdfsCreateDirectory(fs, dir.c_str()) != 0) abort();
    } else {
      SetattrMsg plain;
      plain.set_cancompress(false);
      table.cluster.MakeDir(dir, plain);
    }
    state.ResumeTiming();
    if (atOnce) {
      std::vector<std::thread> writers;
      for (int f = 0; f < 4; ++f) writers.emplace_back(writeFile, dir + "/" + std::to_string(f));
      for (std::thread& writer : writers) writer.join();
    } else {
      for (int f = 0; f < 4; ++f) writeFile(dir + "/" + std::to_string(f));
    }
    state.PauseTiming();
    for (int f = 0; f < 4; ++f) {
      if (table.cluster.Stat(dir + "/" + std::to_string(f)).attr.size() != data.size()) abort();
    }
    table.cluster.Remove(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

void FourFileWrites(benchmark::State& state) { WriteFourFiles(state, true); }
void FourFileWritesInTurn(benchmark::State& state) { WriteFourFiles(state, false); }
void FourFileWritesUncompressed(benchmark::State& state) { WriteFourFiles(state, true, false); }

// A put of one row of the load's key and cells.
class PutOfRow : public UnusedPutParts {
 public:
  PutOfRow(const std::string& key, const std::string& cells) : key_(key), cells_(cells) {}
  int64_t getTimeStamp() override { return 5; }
  uint8_t getType() override { return TYPE_PUT_ROW; }
  int getNumCells() override { return 1; }
  int getNumFamilies() override { return 1; }
  int getRowSize() override { return static_cast<int>(key_.size() + cells_.size()); }
  StringRef* getKey() override { return &key_; }
  using UnusedPutParts::encodeRow;
  int encodeRow(CompressedRow* crow, BulkLoadRow*, RowColEncoder* encoder, size_t, size_t*,
                bool) override {
    FamilyValueIndex* family = crow->add_families();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(cells_.size()));
    return encoder->CopyEncodedBuffer(cells_.data(), static_cast<uint32_t>(cells_.size()));
  }
  void callBack(int) override {}
  void setNext(ApiCommonPut*) override {}
  bool shouldBeFreedDuringFlush() override { return false; }  // The bench keeps its rows.

 private:
  StringRef key_;
  const std::string& cells_;
};

// The same rows through the put buffers into an empty table, flushed and waited for.
void PutPath(benchmark::State& state) {
  Table& table = TheTable();
  if (g_WriteQueue().Init(16) != 0) abort();
  static ClientPutBuffers* const clientPuts = new ClientPutBuffers(*table.client);
  std::vector<std::unique_ptr<PutOfRow>> rows;
  for (const std::string& key : table.keys) {
    rows.push_back(std::make_unique<PutOfRow>(key, table.cells));
  }
  for (auto _ : state) {
    state.PauseTiming();
    TablePuts& puts = TablePuts::Of(*table.Fresh(false).state, *clientPuts);
    state.ResumeTiming();
    DbClntPutBufferWaiter waiter;
    std::vector<DbClntPutBuffer*> pbufs;
    for (auto& row : rows) {
      if (puts.PutRow(row.get(), static_cast<uint64_t>(PutSizeEstimate(*row)), false, &waiter,
                      &pbufs, true) != 0) {
        abort();
      }
    }
    if (puts.FlushSpecificPutBuffers(&pbufs, &waiter, true) != 0) abort();
    state.PauseTiming();
    table.RetireFresh();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

BENCHMARK(AppendRow)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kAppendRowLoads);
BENCHMARK(MemcpySameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WholeLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(WholeLoadCompressed)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(FourFileWrites)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(FourFileWritesInTurn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(FourFileWritesUncompressed)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(PutPath)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

const std::string kAppendRowName =
    "AppendRow/iterations:" + std::to_string(kAppendRowLoads) + "/real_time";

const bench::Comparison kComparisons[] = {
    {"a bulk load's AppendRow of 1 KiB rows vs a copy of their bytes", kAppendRowName.c_str(),
     "MemcpySameBytes/real_time", 0.25},
    {"a whole bulk load vs writing the same bytes into four files at once",
     "WholeLoad/iterations:4/real_time", "FourFileWrites/iterations:4/real_time", 0.7},
    {"a whole bulk load vs writing the same bytes into four files one after another",
     "WholeLoad/iterations:4/real_time", "FourFileWritesInTurn/iterations:4/real_time", 0},
    {"a whole bulk load vs putting the same rows", "WholeLoad/iterations:4/real_time",
     "PutPath/iterations:4/real_time", 3.0},
    {"a whole bulk load, its family compressed as the files are, vs the four files at once",
     "WholeLoadCompressed/iterations:4/real_time", "FourFileWrites/iterations:4/real_time", 0},
    {"a whole bulk load vs the four files at once, their directory not compressing",
     "WholeLoad/iterations:4/real_time", "FourFileWritesUncompressed/iterations:4/real_time", 0},
};

}  // namespace
}  // namespace vekt::fs
