// A key-value table's lookups, blocking and waiting, against each other and against a bare
// loopback round trip of the same bytes; and a whole store read by the scanner against the
// blocking scan of the client.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/sync_wrapper.h"
#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "kv/kv_scanner.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

// This must be a multiple of 1000, because World always fills whole batches. With 100,500 it would
// store 101,000 entries and the scan benchmarks would report a wrong count.
constexpr uint32_t kEntries = 100'000;
// Any key below kEntries will do, since World stores each of those.
constexpr uint32_t kLookedUp = 7;

// A store of kEntries entries of 100 bytes.
struct World {
  // Any failure returns early and leaves ready false, which the lookup and scan benchmarks test
  // before they start. The entries go out as 100 requests of 1000 mutations each.
  World() {
    cluster.MakeDir("/kv");
    if (client->AddCredentials(&creds) != 0 ||
        table.Init(client.get(), "/kv", "store", UintKey, &creds, &queue) != 0) {
      return;
    }
    FidMsg fid;
    if (table.GetKVFid(&fid) != 0) return;
    store = fid;
    const std::string value(100, 'v');
    for (uint32_t first = 0; first < kEntries; first += 1000) {
      // A new request for each batch keeps the mutations of the previous one from being sent
      // again.
      KvStoreMultiopRequest request;
      *request.mutable_creds() = creds;
      for (uint32_t i = first; i < first + 1000; ++i) {
        KvMutationMsg& mutation = *request.add_kvmutationmsg();
        mutation.set_setop(true);
        store.CopyTo(mutation.mutable_kvsetmsg()->mutable_fid());
        table.BuildKVKey(i, mutation.mutable_kvsetmsg()->mutable_key());
        mutation.mutable_kvsetmsg()->set_value(value);
      }
      KvStoreMultiopResponse reply;
      // The call can succeed while the server refuses the batch, so both the return value and the
      // reply's status are checked.
      if (client->SendKVStoreMultiOpRequest(store, request, &reply) != 0 || reply.status() != 0) {
        return;
      }
    }
    ready = true;
  }

  // The order of the members matters: the client is built from the cluster and the queue from the
  // client, and destruction runs the other way. The table is given pointers to creds and queue, so
  // it is declared after both and goes first.
  MiniCluster cluster{{.observe = false}};
  TestClient client{cluster};
  RpcEventQueue queue{*client};
  CredentialsMsg creds;
  KVTable<unsigned int> table;
  Fid store;
  bool ready = false;
};

World& TheWorld() {
  // All benchmarks here share one store. It is filled on the first call, which comes before the
  // timed loop.
  static World world;
  return world;
}

template <typename Lookup>
void LookUp(benchmark::State& state, Lookup lookup) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("no store");
  uint8_t value[128];
  for (auto _ : state) {
    // Reset on each pass, because the lookup replaces the buffer's size with the value's, 100.
    size_t length = sizeof(value);
    if (lookup(world.table, value, &length) != 0 || length != 100) {
      return state.SkipWithError("the lookup failed");
    }
  }
}

void BM_KvLookup(benchmark::State& state) {
  LookUp(state, [](KVTable<unsigned int>& table, uint8_t* value, size_t* length) {
    return table.Lookup(kLookedUp, value, length);
  });
}
// Real time is needed because the caller mostly waits, which its CPU time would not show. It also
// adds the "/real_time" suffix that the comparisons below use in their names.
BENCHMARK(BM_KvLookup)->UseRealTime();

void BM_KvSyncLookup(benchmark::State& state) {
  LookUp(state, [](KVTable<unsigned int>& table, uint8_t* value, size_t* length) {
    return table.SyncLookup(kLookedUp, value, length);
  });
}
BENCHMARK(BM_KvSyncLookup)->UseRealTime();

// A connected pair of loopback sockets whose far end answers each `in` bytes with `back` bytes.
bool PingPong(size_t in, size_t back, UniqueFd* out, std::jthread* server) {
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
  // address for connect.
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  // Shared so that the listener outlives this function: the server thread still needs it for
  // accept.
  auto listener = std::make_shared<UniqueFd>(socket(AF_INET, SOCK_STREAM, 0));
  *out = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
  // The connection completes in the listen backlog before anyone accepts it, so the thread can
  // start afterwards. A failure here therefore leaves no thread blocked in accept.
  if (bind(listener->get(), generic, size) != 0 || listen(listener->get(), 1) != 0 ||
      getsockname(listener->get(), generic, &size) != 0 ||
      connect(out->get(), generic, size) != 0) {
    return false;
  }
  *server = std::jthread([listener, in, back] {
    const UniqueFd fd(accept(listener->get(), nullptr, nullptr));
    std::string request(in, '\0'), reply(back, 'r');
    // MSG_WAITALL gathers a request that arrives in pieces. When the peer shuts down, recv returns
    // 0 and the loop ends.
    while (recv(fd.get(), request.data(), in, MSG_WAITALL) == static_cast<ssize_t>(in)) {
      if (send(fd.get(), reply.data(), back, 0) != static_cast<ssize_t>(back)) return;
    }
  });
  return true;
}

// The lookup's request and reply, as they go on the wire, to a thread that answers at once.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  World& world = TheWorld();
  KvstoreLookupRequest request;
  world.store.CopyTo(request.mutable_fid());
  world.table.BuildKVKey(kLookedUp, request.mutable_key());
  *request.mutable_creds() = world.creds;
  KvstoreLookupResponse reply;
  reply.set_status(0);
  reply.set_value(std::string(100, 'v'));
  // Only the sizes of the real messages matter to the far end, which sends filler of the reply's
  // length.
  const size_t in = request.ByteSizeLong(), back = reply.ByteSizeLong();
  UniqueFd out;
  std::jthread server;
  if (!PingPong(in, back, &out, &server)) return state.SkipWithError("no loopback");
  std::string sent = request.SerializeAsString(), received(back, '\0');
  for (auto _ : state) {
    if (send(out.get(), sent.data(), in, 0) != static_cast<ssize_t>(in) ||
        recv(out.get(), received.data(), back, MSG_WAITALL) != static_cast<ssize_t>(back)) {
      return state.SkipWithError("the exchange failed");
    }
    benchmark::DoNotOptimize(received.data());
  }
  // This ends the server's loop. The jthread is destroyed before out, as it was declared later, so
  // without the shutdown its join would wait for a thread still blocked in recv.
  shutdown(out.get(), SHUT_WR);
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

// The last argument is the least speedup asked for: 1 / 1.1 lets the waiting lookup take 110 us
// where the blocking one takes 100, and 1 / 3.0 below allows three times the bare round trip.
const Comparison kWaiting("waiting lookup vs blocking lookup", "BM_KvSyncLookup/real_time",
                          "BM_KvLookup/real_time", 1 / 1.1);
const Comparison kBlockingBare("blocking lookup vs a bare round trip", "BM_KvLookup/real_time",
                               "BM_LoopbackRoundTrip/real_time", 1 / 3.0);
const Comparison kWaitingBare("waiting lookup vs a bare round trip", "BM_KvSyncLookup/real_time",
                              "BM_LoopbackRoundTrip/real_time", 1 / 3.0);

// An item is one entry.
void BM_KvScanner(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("no store");
  size_t scanned = 0;
  for (auto _ : state) {
    KVScanner<unsigned int> scanner;
    KVScannerWA<unsigned int> wa;
    KvList list;
    SyncWrapper sync;
    if (scanner.Init(&world.table, &world.creds, world.client.get(), &world.queue, &list, &wa,
                     SyncWrapper::Signal, &sync) != 0) {
      return state.SkipWithError("no scanner");
    }
    while (!scanner.ScanComplete()) {
      scanner.Next();
      // Next only starts a page; the list may be read once Signal has released this wait. ENOSPC
      // is accepted like 0, and that page's entries are counted too.
      if (const int err = sync.Wait(); err != 0 && err != ENOSPC) {
        return state.SkipWithError("a page failed");
      }
      scanned += list.entries_size();
    }
  }
  // Twenty iterations must add up to 2,000,000 entries, so a page lost or delivered twice makes
  // the run fail.
  if (scanned != size_t{kEntries} * state.iterations()) state.SkipWithError("entries missing");
  state.SetItemsProcessed(static_cast<int64_t>(scanned));
}
BENCHMARK(BM_KvScanner)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KvScanKV(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("no store");
  size_t scanned = 0;
  for (auto _ : state) {
    KvList list;
    // One call must bring the whole store into the list, as the total below is checked the same
    // way as the scanner's.
    if (world.client->ScanKV(world.store, "store", nullptr, nullptr, 0, false, &list) != 0) {
      return state.SkipWithError("the scan failed");
    }
    scanned += list.entries_size();
  }
  if (scanned != size_t{kEntries} * state.iterations()) state.SkipWithError("entries missing");
  state.SetItemsProcessed(static_cast<int64_t>(scanned));
}
BENCHMARK(BM_KvScanKV)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bound of 0.9 lets the scanner take about 1.11 times as long as the blocking scan.
const Comparison kScan("scanner vs blocking scan", "BM_KvScanner/real_time",
                       "BM_KvScanKV/real_time", 0.9);

}  // namespace
}  // namespace vekt::fs
