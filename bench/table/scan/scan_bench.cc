// A whole-table scan of 1 KiB rows from one node, blocking and asynchronous, against a bare
// loopback socket that moves the same requests and replies.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// Times full scans of one loaded table through the scanner, blocking and asynchronous, and sets
// them against two lower layers: a bare client asking the same node, and a plain socket pair.
// Building the table also runs one untimed scan, which records the row bytes, the number of
// replies and the request size. The socket benchmark takes its message sizes from those figures,
// and all four report throughput from the same byte count. The scanner and bare client runs check
// that they saw each row count in full, so a scan cut short aborts the run.
constexpr int kRows = 64 << 10;  // 64 MiB.
constexpr size_t kValue = 1000;

struct Table {
  Table() : cluster({.servers = 1, .observe = false}) {
    if (g_WriteQueue().Init(4) != 0) abort();
    tablets = cluster.CreateTable("/t");
    inode =
        client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
    if (!inode) abort();
    state = std::make_unique<TableState>(*inode, &*client, nullptr);
    // The schema as an open table knows it, so that no reply calls for a refresh.
    state->set_schemaVersions(cluster.Table(tablets[0].table()).schemaversion(), 0);
    TableClient rows(cluster);
    std::vector<TableClient::Row> batch;
    for (int i = 0; i < kRows; ++i) {
      // Starting at 1000000 keeps the numbers at seven digits, so text order is the order of
      // loading.
      batch.push_back({"row" + std::to_string(1000000 + i),
                       {{1, TableClient::Cells("c", std::string(kValue, 'v'), 5)}}});
      // Rows go out 200 at a time. 65,536 rows make 327 full batches and a last one of 136, which
      // the second condition sends.
      if (batch.size() == 200 || i + 1 == kRows) {
        if (rows.Put(cluster.MasterOf(tablets[0].fid().cid()), tablets[0].fid(), batch) != 0)
          abort();
        batch.clear();
      }
    }
    // What one scan moves: the replies' row data and their number.
    Scanner scanner;
    if (Open(scanner) != 0) abort();
    std::vector<ScannedRow> got(1000);
    int count = 0;
    // A count of zero marks the end of the scan. The totals are read after that and before Close,
    // while the scanner still holds its request and reply count.
    while (scanner.Next(1000, got.data(), &count) == 0 && count > 0) {
      for (int i = 0; i < count; ++i) bytes += got[i].keyLength + got[i].rowLength;
    }
    replies = scanner.numScans();
    requestBytes = scanner.scanReq().ByteSizeLong();
    if (scanner.Close() != 0) abort();
  }
  // The state was built on the inode, so it goes first; both go while the client and the cluster
  // still exist.
  ~Table() {
    state.reset();
    inode = {};
  }

  // The measuring scan and both scanner benchmarks open through here, so the recorded sizes
  // describe the timed scans too.
  int Open(Scanner& scanner) { return scanner.Init(*client, *state, "", "", RowConstraint()); }

  MiniCluster cluster;
  TestClient client{cluster};
  std::vector<minicluster::TabletRecord> tablets;
  InodeRef inode;
  std::unique_ptr<TableState> state;
  size_t bytes = 0;
  int replies = 0;
  size_t requestBytes = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

void ScanSync(benchmark::State& state) {
  Table& table = TheTable();
  std::vector<ScannedRow> rows(1000);
  for (auto _ : state) {
    Scanner scanner;
    if (table.Open(scanner) != 0) abort();
    int count = 0, total = 0;
    while (scanner.Next(1000, rows.data(), &count) == 0 && count > 0) total += count;
    // An error from Next ends the loop just as the end of the table does; the row total tells the
    // two apart.
    if (total != kRows || scanner.Close() != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

void ScanAsync(benchmark::State& state) {
  Table& table = TheTable();
  std::vector<ScannedRow> rows(1000);
  for (auto _ : state) {
    Scanner scanner;
    if (table.Open(scanner) != 0) abort();
    int count = 0, total = 0;
    while (true) {
      // Each fetch is waited for before the next one starts, so `rows` and `count` are read only
      // after completion and one fetch is outstanding at a time.
      if (scanner.NextAsync(1000, rows.data(), &count).Wait() != 0) abort();
      if (count == 0) break;
      total += count;
    }
    if (total != kRows || scanner.CloseAsync().Wait() != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

// The same replies over a bare loopback socket: a request out, its share of the rows back.
void LoopbackSameBytes(benchmark::State& state) {
  Table& table = TheTable();
  // Every reply gets an equal share of the bytes, and the division drops the remainder: 1,000
  // bytes in 3 replies would be sent as 333 each.
  const size_t in = table.requestBytes, back = table.bytes / static_cast<size_t>(table.replies);
  const int replies = table.replies;
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  const UniqueFd out(socket(AF_INET, SOCK_STREAM, 0));
  // connect can finish before the server thread exists, because the backlog of the listening
  // socket holds the connection until accept takes it.
  if (bind(listener.get(), generic, size) != 0 || listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), generic, &size) != 0 || connect(out.get(), generic, size) != 0) {
    return state.SkipWithError("no loopback");
  }
  // The thread uses the listener and the sizes by reference. Being declared after them, it is
  // joined before they are destroyed.
  std::jthread server([&] {
    const UniqueFd fd(accept(listener.get(), nullptr, nullptr));
    std::string request(in, '\0'), reply(back, 'r');
    while (recv(fd.get(), request.data(), in, MSG_WAITALL) == static_cast<ssize_t>(in)) {
      if (send(fd.get(), reply.data(), back, 0) != static_cast<ssize_t>(back)) return;
    }
  });
  std::string request(in, 'q'), reply(back, '\0');
  for (auto _ : state) {
    for (int i = 0; i < replies; ++i) {
      if (send(out.get(), request.data(), in, 0) != static_cast<ssize_t>(in) ||
          recv(out.get(), reply.data(), back, MSG_WAITALL) != static_cast<ssize_t>(back)) {
        abort();
      }
    }
  }
  // Lets the server's recv return short, so that its loop ends and the join at the end of this
  // function does not hang.
  shutdown(out.get(), SHUT_WR);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

// The mini cluster's node answering the same requests to a bare client of the tests: what the
// server alone takes, below which no client gets.
void StandInAlone(benchmark::State& state) {
  Table& table = TheTable();
  TableClient client(table.cluster);
  const std::string node = table.cluster.MasterOf(table.tablets[0].fid().cid());
  std::vector<std::pair<std::string, TableClient::Families>> got;
  for (auto _ : state) {
    std::string start;
    size_t rows = 0;
    // Each reply's next key becomes the start of the following request, and a reply without one
    // ends the scan. The check on the total below would catch a row skipped or sent twice at such
    // a boundary.
    for (int fetch = 1;; ++fetch) {
      ScanRequest request;
      *request.mutable_tablet() = table.tablets[0].fid();
      request.set_startkey(start);
      // The first three requests ask for 65,536 bytes and the later ones for 131,072. This size
      // has to follow what the scanner asks for, or the two would no longer send the same
      // requests.
      request.set_bufsz(fetch <= 3 ? 64 << 10 : 128 << 10);
      ScanResponse reply;
      if (client.Scan(node, request, reply, got) != 0) abort();
      rows += got.size();
      if (!reply.has_nextkey()) break;
      start = reply.nextkey();
    }
    if (rows != kRows) abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.bytes));
}

// Wall time is what counts here: the calling thread spends part of a scan waiting for the node,
// which its own CPU time would leave out.
BENCHMARK(ScanSync)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StandInAlone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanAsync)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoopbackSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// The names carry the /real_time suffix that UseRealTime adds, so they must change together with
// the registrations above.
const bench::Comparison kComparisons[] = {
    {"a scan of 1 KiB rows vs a bare socket moving the same bytes", "ScanSync/real_time",
     "LoopbackSameBytes/real_time", 0.6},
    {"the asynchronous scan vs the blocking one", "ScanAsync/real_time", "ScanSync/real_time", 0.9},
    {"a scan vs the node answering the same requests alone", "ScanSync/real_time",
     "StandInAlone/real_time", 0},
};

}  // namespace
}  // namespace vekt::fs
