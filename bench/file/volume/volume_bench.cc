/*
 * Times a whole key-value scan through the client against merely parsing the replies such a scan
 * receives. The world's constructor fills a store, then scans it batch by batch and keeps each
 * reply in serialized form. Both benchmarks share that world and check what they got, since a
 * failed set-up shows only as missing data.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr uint32_t kKeys = 50'000;

KvStoreKey Key(uint32_t number) {
  KvStoreKey key;
  key.set_type(UintKey);
  key.set_intkey(number);
  return key;
}

// A store of kKeys keys, and the batches that scan it whole, as the server sent them.
struct World {
  World() {
    if (client->CreateKvStore(client->GetRootFid(), "store", {.mode = 0666, .keytype = UintKey},
                              &store) != 0) {
      return;
    }
    // Fifty requests of 1000 keys. kKeys must stay a multiple of 1000: with 50'500 the last
    // request would run on to key 50'999, and the count checked in BM_ScanKV would no longer
    // match.
    for (uint32_t first = 0; first < kKeys; first += 1000) {
      KvStoreMultiopRequest request;
      (void)client->AddCredentials(request.mutable_creds());
      for (uint32_t i = first; i < first + 1000; ++i) {
        KvMutationMsg& mutation = *request.add_kvmutationmsg();
        mutation.set_setop(true);
        store.CopyTo(mutation.mutable_kvsetmsg()->mutable_fid());
        *mutation.mutable_kvsetmsg()->mutable_key() = Key(i);
        mutation.mutable_kvsetmsg()->set_value("value-" + std::to_string(i));
      }
      KvStoreMultiopResponse reply;
      if (client->SendKVStoreMultiOpRequest(store, request, &reply) != 0) return;
    }

    KvStoreKey next = Key(0);
    while (true) {
      KvstoreScanResponse batch;
      const int err = client->ScanKVBatch(store, next, nullptr, &batch);
      // ENOSPC is accepted like success: the batch is kept, and its own fields decide whether to
      // go on. Any other error drops the batches so far, so that a partial scan is not measured as
      // a whole one.
      if (err != 0 && err != ENOSPC) {
        batches.clear();
        return;
      }
      batches.push_back(batch.SerializeAsString());
      if (!batch.hasmore() || !batch.has_cookie()) return;
      // The cookie is the key from which the next batch starts.
      next = batch.cookie();
    }
  }

  MiniCluster cluster{{.observe = false}};
  TestClient client{cluster};
  Fid store;
  std::vector<std::string> batches;
};

const World& TheWorld() {
  static const World world;
  return world;
}

// An item is one entry.
void BM_ScanKV(benchmark::State& state) {
  const World& world = TheWorld();
  int err = 0;
  size_t scanned = 0;
  for (auto _ : state) {
    KvList list;
    err |= world.client->ScanKV(world.store, "store", nullptr, nullptr, 0, false, &list);
    scanned += list.entries_size();
  }
  // Each iteration must see every key once: three iterations give 150'000 entries. This also
  // catches a store that was not filled.
  if (err != 0 || scanned != size_t{kKeys} * state.iterations()) state.SkipWithError("scan failed");
  state.SetItemsProcessed(static_cast<int64_t>(scanned));
}
// Wall time, because the scan waits for replies, which the thread's CPU time would leave out.
BENCHMARK(BM_ScanKV)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseScanReplies(benchmark::State& state) {
  const World& world = TheWorld();
  size_t scanned = 0;
  for (auto _ : state) {
    for (const std::string& bytes : world.batches) {
      KvstoreScanResponse batch;
      if (!batch.ParseFromString(bytes)) return state.SkipWithError("a batch does not parse");
      scanned += batch.kvmsg_size();
    }
  }
  // Without batches the loop would do nothing and look very fast.
  if (world.batches.empty()) state.SkipWithError("no batches");
  state.SetItemsProcessed(static_cast<int64_t>(scanned));
}
BENCHMARK(BM_ParseScanReplies)->Unit(benchmark::kMillisecond)->UseRealTime();

const Comparison kScan("key-value scan vs parsing its replies", "BM_ScanKV/real_time",
                       "BM_ParseScanReplies/real_time", 0);

}  // namespace
}  // namespace vekt::fs
