// Table administration where its speed shows: the schema refresh of 2500 tablets, whose requests
// go side by side, against as many round trips one after another on a bare loopback socket; an
// index listing from the table's cache against the same listing asked of the server; and the
// creation of a table with 10,000 split keys against one with 1,000, per key, whose tablets the
// client makes one after another, each continuing the last.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_open.h"
#include "table/admin/tablet_admin.h"
#include "table/tablet/table_state.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

constexpr int kTablets = 2500;

struct Tables {
  Tables() : cluster({.servers = 3, .observe = false}) {
    MiniClusterTable layout;
    for (int i = 1; i < kTablets; ++i) layout.splitKeys.push_back(StringPrintf("%05d", i * 10));
    big = cluster.CreateTable("/big", layout)[0].table();
    cluster.EditTable(big, [](minicluster::TableRecord& table) { table.set_schemaversion(9); });
    bigInode = client->GetInodeTable().CreateOrUpdate(Fid(big), cluster.Stat("/big").attr,
                                                      {.isTable = true});
    indexed = cluster.CreateTable("/t", {.families = {{1, "f"}}})[0].table();
    TableAdmin admin(*client.get());
    TableReplicaDesc index;
    index.set_tablepath("/t.idx");
    index.set_replicaclassname("vektdb.si");
    index.mutable_siinfo()->set_indexname("by_name");
    if (!bigInode || admin.AddTableReplica(Fid(indexed), index, nullptr, nullptr, nullptr, nullptr,
                                           nullptr) != 0) {
      abort();
    }
  }

  MiniCluster cluster;
  TestClient client{cluster};
  TableOpener opener{*client.get(), *client.get(), *client.get(), *client.get(), *client.get()};
  FidMsg big;
  InodeRef bigInode;
  FidMsg indexed;
};

Tables& TheTables() {
  static auto* const tables = new Tables();
  return *tables;
}

void RefreshAllTablets(benchmark::State& state) {
  Tables& t = TheTables();
  TableState& table = TableState::Of(*t.bigInode, *t.client.get(), *t.client.get());
  for (auto _ : state) RefreshSchemaOnAllTablets(*t.client.get(), table, 9, g_WriteQueue());
}

// A connected pair of loopback sockets; the far end runs `serve` on its side.
template <typename Serve>
bool Connect(UniqueFd* out, std::jthread* server, Serve serve) {
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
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

// 2500 refresh requests and their replies, each waited for before the next is sent.
void SequentialRefreshRoundTrips(benchmark::State& state) {
  SchemaRefreshRequest request;
  request.mutable_tablet()->set_cid(2049);
  request.mutable_tablet()->set_cinum(1234);
  request.mutable_tablet()->set_uniq(1);
  request.set_vn(9);
  request.mutable_creds()->set_uid(1000);
  SchemaRefreshResponse reply;
  reply.set_status(0);
  // With room for the frame and call headers that a real call also carries.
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
    for (int i = 0; i < kTablets; ++i) {
      if (send(out.get(), sent.data(), in, 0) != static_cast<ssize_t>(in) ||
          recv(out.get(), got.data(), back, MSG_WAITALL) != static_cast<ssize_t>(back)) {
        abort();
      }
    }
  }
  shutdown(out.get(), SHUT_WR);
}

// Argument 1: answered from the table's cache of its indexes; 0: the same listing with the
// statistics asked for, which only the server can answer.
void IndexListing(benchmark::State& state) {
  Tables& t = TheTables();
  const bool cached = state.range(0) != 0;
  TableReplicaListResponse list;
  if (t.opener.ListTableReplicas(Fid(t.indexed), false, false, false, true, false, 0, &list) != 0) {
    return state.SkipWithError("no listing");
  }
  for (auto _ : state) {
    list.Clear();
    if (t.opener.ListTableReplicas(Fid(t.indexed), !cached, false, false, true, false, 0, &list) !=
            0 ||
        list.replicas_size() != 1) {
      abort();
    }
  }
}

// A table made with state.range(0) split keys, by the client's creation of a pre-split table (as
// the natives' createtable makes it), and the stand-in's answers; its speed is in split keys.
void CreatePreSplit(benchmark::State& state) {
  Tables& t = TheTables();
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::string> keys;
  for (size_t i = 1; i <= count; ++i) keys.push_back(StringPrintf("key%08zu", i));
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  const Fid root(t.cluster.Stat("/").fid);
  TableAdmin admin(*t.client.get());
  static int made = 0;
  for (auto _ : state) {
    const std::string name = StringPrintf("split%d", made++);
    Fid table;
    if (admin.CreatePreSplitTableRPC(name.c_str(), root, nullptr, 0755, nullptr, nullptr, views,
                                     &table, -1) != 0) {
      return state.SkipWithError("no table");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

BENCHMARK(RefreshAllTablets)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CreatePreSplit)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialRefreshRoundTrips)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IndexListing)->Arg(1)->Arg(0)->UseRealTime();

const bench::Comparison kComparisons[] = {
    {"a schema refresh of 2500 tablets vs 2500 sequential bare round trips",
     "RefreshAllTablets/real_time", "SequentialRefreshRoundTrips/real_time", 4.0},
    {"an index listing from the cache vs one asked of the server", "IndexListing/1/real_time",
     "IndexListing/0/real_time", 20.0},
    // Split keys a second: a creation that grows as n log n keeps 3/4 of the smaller one's rate
    // at ten times the keys; one that grows with their square keeps a tenth.
    {"a table of 10,000 split keys vs one of 1,000, per key", "CreatePreSplit/10000/real_time",
     "CreatePreSplit/1000/real_time", 0.6},
};

}  // namespace
}  // namespace vekt::fs
