// Gets of 10,000 keys over 20 tablets on 3 servers, batched, one by one and across tablets; and
// an increment against a bare loopback round trip of the same bytes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/string_ref.h"
#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "proto/dbserver.pb.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/ops/row_ops.h"
#include "table/request/api_common.h"
#include "table/request/get.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// Times gets and increments through the client's table calls, each against another way of doing
// the same work. One table, loaded on first use, serves the benchmarks that need a cluster, so its
// set-up falls outside their timed loops. The get benchmarks wrap the keys in freshly built get
// objects on each pass and hand that list to the batched or the multi-tablet call. The increment
// ones send one fixed request through the client, through a bare client, or as plain bytes over a
// socket. A failed call aborts the process, so a failure cannot pass for a fast run.
constexpr int kKeys = 10'000;
constexpr int kTablets = 20;

// Padding to five digits makes text order equal number order: 999 becomes k00999 and sorts before
// k01000. The split points rely on this to cut the keys into equal ranges.
std::string KeyOf(int i) {
  char key[16];
  snprintf(key, sizeof(key), "k%05d", i);
  return key;
}

struct Table {
  Table() : cluster({.servers = 3, .observe = false}) {
    MiniClusterTable layout;
    // Nineteen split keys make twenty tablets of 500 keys each: t = 1 gives 1 * 10,000 / 20 = 500,
    // so the first split is k00500.
    for (int t = 1; t < kTablets; ++t) layout.splitKeys.push_back(KeyOf(t * kKeys / kTablets));
    tablets = cluster.CreateTable("/t", layout);
    inode = client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr,
                                                   {.isTable = true});
    if (!inode) abort();
    state = &TableState::Of(*inode, *client, *client);
    TableClient writer(cluster);
    for (size_t t = 0; t < tablets.size(); ++t) {
      std::vector<TableClient::Row> rows;
      // The same arithmetic as for the splits, so tablet 1 is loaded with keys 500 to 999. This
      // relies on `tablets` being in key order.
      for (int i = static_cast<int>(t) * kKeys / kTablets;
           i < static_cast<int>(t + 1) * kKeys / kTablets; ++i) {
        rows.push_back({KeyOf(i), {{1, TableClient::Cells("c", std::string(100, 'v'), 5)}}});
      }
      const FidMsg& fid = tablets[t].fid();
      if (writer.Put(cluster.MasterOf(fid.cid()), fid, rows) != 0) abort();
    }
    // 10,000 keys drawn at random, as drawn and in key order.
    std::mt19937 rng(7);
    // Keys are drawn with replacement, so some repeat and others are not asked for. The fixed seed
    // gives the same list in every run, and `keys` is a sorted copy of it, so both orders fetch
    // the same rows.
    for (int i = 0; i < kKeys; ++i) drawn.push_back(KeyOf(static_cast<int>(rng() % kKeys)));
    keys = drawn;
    std::sort(keys.begin(), keys.end());
  }

  OpTable table() { return {*client, *state}; }

  // The order of members matters: the client is made from the cluster and must come after it,
  // which also destroys it first.
  MiniCluster cluster;
  TestClient client{cluster};
  std::vector<minicluster::TabletRecord> tablets;
  InodeRef inode;
  TableState* state = nullptr;
  std::vector<std::string> keys;
  std::vector<std::string> drawn;
};

Table& TheTable() {
  static Table table;
  return table;
}

// Gets of `keys[from, to)`, freed with their arenas.
struct Gets {
  // `list` holds bare pointers to the gets in `owned`; these live on the heap, so growth of
  // `owned` does not move them. The range must not be empty, because the destructor reads the
  // first get.
  Gets(const std::vector<std::string>& keys, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      owned.push_back(std::make_unique<VektCGet>());
      owned.back()->setRow(reinterpret_cast<const uint8_t*>(keys[i].data()), keys[i].size());
      list.push_back(owned.back().get());
    }
  }
  ~Gets() {
    // The arena chain is read from the first get while that still exists. The arenas are freed
    // last, once no get is left that could point into them.
    Arena* chain = list.front()->getAllocator();
    owned.clear();
    apiCommonFreeArenas(chain);
  }
  std::vector<std::unique_ptr<VektCGet>> owned;
  std::vector<ApiCommonGet*> list;
};

// Argument 1: the keys in key order; 0: as drawn, so that hardly two in a row share a tablet.
const std::vector<std::string>& KeysFor(benchmark::State& state) {
  return state.range(0) ? TheTable().keys : TheTable().drawn;
}

void BatchedGet(benchmark::State& state) {
  Table& t = TheTable();
  OpTable table = t.table();
  const std::vector<std::string>& keys = KeysFor(state);
  for (auto _ : state) {
    // Building and freeing the gets is timed here and in the other get benchmarks, so the
    // comparisons carry that cost on both sides.
    Gets gets(keys, 0, keys.size());
    if (apiCommonGet(gets.list, false, table, nullptr, false, true) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void SingleKeyGets(benchmark::State& state) {
  Table& t = TheTable();
  OpTable table = t.table();
  for (auto _ : state) {
    for (size_t i = 0; i < t.keys.size(); ++i) {
      // One get object and one call per key. The sorted list holds the same keys as the drawn one,
      // so this is the baseline for both orders.
      Gets gets(t.keys, i, i + 1);
      if (apiCommonGet(gets.list, false, table, nullptr, false, true) != 0) abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void MultiTabletGet(benchmark::State& state) {
  Table& t = TheTable();
  OpTable table = t.table();
  const std::vector<std::string>& keys = KeysFor(state);
  for (auto _ : state) {
    Gets gets(keys, 0, keys.size());
    if (apiCommonMultiTabletGet(gets.list, false, table, nullptr) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Supplies the hooks from which an increment's request is filled: column n of family 1, raised by
// one. The key is a member, so releaseKey has nothing to free.
class Counter final : public ApiCommonIncrement {
 public:
  void encodeRowConstraintMsg(RowConstraint* rc, bool, bool) override {
    Qualifier* q = rc->add_qualifiers();
    q->set_family(1);
    q->add_qualifiers("n");
  }
  int getNumColumns() override { return 1; }
  void encodeIncDeltas(IncrementRequest* request) override { request->add_amount(1); }
  StringRef* getKey() override { return &key_; }
  void releaseKey(StringRef*) override {}
  int processResponse(const IncrementResponse& reply) override {
    return reply.cells_size() == 1 ? 0 : EINVAL;
  }

 private:
  StringRef key_{"counter"};
};

void Increment(benchmark::State& state) {
  Table& t = TheTable();
  OpTable table = t.table();
  Counter counter;
  for (auto _ : state) {
    if (apiCommonIncrement(&counter, table, false) != 0) abort();
  }
}

// The same request sent by a bare client of the stand-in's own, to the tablet's server.
void BareIncrement(benchmark::State& state) {
  Table& t = TheTable();
  TabletEntry tablet;
  // The tablet and its server are looked up once and the request is built once, so the loop times
  // the call alone. The key sorts before k00500 and so falls in the first tablet.
  if (t.state->GetTabletEntry("counter", &tablet) != 0) abort();
  TableClient bare(t.cluster);
  const std::string node = t.cluster.MasterOf(tablet.fid().cid);
  IncrementRequest request;
  request.set_key("counter");
  Qualifier* q = request.mutable_constraint()->add_qualifiers();
  q->set_family(1);
  q->add_qualifiers("n");
  request.add_amount(1);
  tablet.fid().CopyTo(request.mutable_tablet());
  IncrementResponse reply;
  for (auto _ : state) {
    if (bare.plain.Call(node, IncrementProc, request, reply) != 0) abort();
  }
}

// A connected pair of loopback sockets; the far end runs `serve` on its side.
template <typename Serve>
bool Connect(UniqueFd* out, std::jthread* server, Serve serve) {
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // `address`, where connect finds it.
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  // Shared with the server thread, since this function may return before that thread has called
  // accept.
  auto listener = std::make_shared<UniqueFd>(socket(AF_INET, SOCK_STREAM, 0));
  *out = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
  if (bind(listener->get(), generic, size) != 0 || listen(listener->get(), 1) != 0 ||
      getsockname(listener->get(), generic, &size) != 0 ||
      connect(out->get(), generic, size) != 0) {
    return false;
  }
  *server = std::jthread([listener, serve] {
    const UniqueFd in(accept(listener->get(), nullptr, nullptr));
    serve(in.get());
  });
  return true;
}

// The bytes of an increment's request and reply, once each way.
void IncrementRoundTrip(benchmark::State& state) {
  IncrementRequest request;
  request.set_key("counter");
  request.mutable_constraint()->add_qualifiers()->add_qualifiers("n");
  request.add_amount(1);
  request.set_schemaversion(1);
  request.mutable_tablet()->set_cid(2049);
  IncrementResponse reply;
  reply.add_cells()->set_newvalue(1);
  reply.set_timestamp(1);
  // Both ends must agree on these sizes: the stream has no framing, and each side reads exactly
  // that many bytes before it goes on.
  const size_t in = request.ByteSizeLong() + 64, back = reply.ByteSizeLong() + 32;
  UniqueFd out;
  std::jthread server;
  if (!Connect(&out, &server, [in, back](int fd) {
        std::string got(in, '\0'), answer(back, 'r');
        while (recv(fd, got.data(), in, MSG_WAITALL) == static_cast<ssize_t>(in)) {
          if (send(fd, answer.data(), back, 0) != static_cast<ssize_t>(back)) return;
        }
      })) {
    return state.SkipWithError("no loopback");
  }
  std::string sent(in, 'q'), got(back, '\0');
  for (auto _ : state) {
    if (send(out.get(), sent.data(), in, 0) != static_cast<ssize_t>(in) ||
        recv(out.get(), got.data(), back, MSG_WAITALL) != static_cast<ssize_t>(back)) {
      abort();
    }
  }
  // The end of input makes the server's recv return 0, which ends its loop. `server` is declared
  // after `out` and so is joined first; without this shutdown the join would wait on a connection
  // that is still open.
  shutdown(out.get(), SHUT_WR);
}

BENCHMARK(BatchedGet)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
// Fixing the count at one pass also puts iterations:1 into the reported name, which the
// comparisons below spell out.
BENCHMARK(SingleKeyGets)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(MultiTabletGet)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Increment)->UseRealTime();
BENCHMARK(BareIncrement)->UseRealTime();
BENCHMARK(IncrementRoundTrip)->UseRealTime();

// The names must match those the library builds from the registrations: Arg(0) of BatchedGet
// becomes BatchedGet/0/real_time. A changed argument, iteration count or time setting has to be
// repeated here.
const bench::Comparison kComparisons[] = {
    {"a batched get of 10,000 sorted keys vs 10,000 gets of one", "BatchedGet/1/real_time",
     "SingleKeyGets/iterations:1/real_time", 10.0},
    {"a batched get of 10,000 unsorted keys vs 10,000 gets of one", "BatchedGet/0/real_time",
     "SingleKeyGets/iterations:1/real_time", 10.0},
    {"a multi-tablet get of 10,000 sorted keys vs the batched get", "MultiTabletGet/1/real_time",
     "BatchedGet/1/real_time", 2.0},
    {"a multi-tablet get of 10,000 unsorted keys vs the batched get", "MultiTabletGet/0/real_time",
     "BatchedGet/0/real_time", 2.0},
    {"an increment vs a bare round trip of its bytes", "Increment/real_time",
     "IncrementRoundTrip/real_time", 1.0 / 1.5},
    // The server's own work is in both: what is left is the client's.
    {"an increment vs the same request from a bare client", "Increment/real_time",
     "BareIncrement/real_time", 1.0 / 1.5},
};

}  // namespace
}  // namespace vekt::fs
