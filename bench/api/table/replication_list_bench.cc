// A walk over a listing of 10,000 replicas that reads every field of each entry through the C
// getters, against parsing the same reply with protobuf and reading the same fields from it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/table/runtime/repl_lists.h"
#include "bench/support/compare.h"
#include "proto/dbserver.pb.h"
#include "vekt/table_replication.h"

namespace vekt::db {
namespace {

// Builds one synthetic listing reply and times two ways of reading it. Both benchmarks draw on the
// same lazily built reply: one hands it to a list object and walks it through the C getters, the
// other serializes it once and then parses the bytes on each pass. Each pass folds the fields it
// reads into a sum that is kept from the optimizer, so the reads cannot be dropped. The comparison
// at the end pairs the two by their registered names.
constexpr int kReplicas = 10'000;

// Every replica with one status record, in another order than the replicas.
fs::TableReplicaListResponse MakeReply() {
  // A fixed seed and raw draws, with no library distribution, give the same reply on every run.
  // The draws share one sequence, so adding or reordering one changes the values after it.
  std::mt19937 random(44);
  fs::TableReplicaListResponse reply;
  for (int i = 0; i < kReplicas; ++i) {
    fs::TableReplicaDesc& desc = *reply.add_replicas();
    desc.set_clustername("cluster" + std::to_string(i % 7));
    desc.set_tablepath("/tables/replica" + std::to_string(i));
    // Sized to 16 bytes up front because the parsing benchmark formats b[0] through b[15] without
    // a length check.
    std::string uuid(16, '\0');
    for (char& byte : uuid) byte = static_cast<char>(random());
    desc.set_tableuuid(uuid);
    desc.set_idx(i);
    desc.set_ispaused(i % 2 == 0);
    desc.set_throttle(i % 3 == 0);
    desc.set_synchronous(i % 5 == 0);
    desc.set_encryptonwire(i % 7 == 0);
    desc.set_compressonwire(fs::FCT_LZ4);
    desc.set_rstate(i % 4 == 0 ? fs::REPLICA_STATE_REPLICATING
                               : fs::REPLICA_STATE_COPY_IN_PROGRESS);
  }
  // The status of replica i lands at position 9999 - i, so replica 0 has the last record. A reader
  // must match replicaidx to idx, as equal positions would pair the wrong records.
  for (int i = kReplicas - 1; i >= 0; --i) {
    fs::TableReplicaStatus& status = *reply.add_replicastatus();
    status.set_replicaidx(i);
    status.set_minpendingts(random());
    status.set_maxpendingts(random());
    status.set_bucketspending(random() % 100);
    status.set_bytespending(random());
    status.set_putspending(random() % 3);
    status.set_copytablecompletionpct(random() % 101);
    // One replica in ten carries an error, so both the empty and the filled error list are read.
    if (i % 10 == 0) status.add_eerrors()->set_ecode(fs::ErrSomeGatewaysUnreachable);
  }
  return reply;
}

const fs::TableReplicaListResponse& Reply() {
  // Built on the first call and never destroyed, so the reference stays valid for both benchmarks
  // until exit.
  static const auto* const reply = new fs::TableReplicaListResponse(MakeReply());
  return *reply;
}

void Check(int32_t err) {
  // Unlike an assert, this still stops the run in a build with NDEBUG, where a failed getter could
  // otherwise leave an earlier value to be summed.
  if (err != 0) abort();
}

void BM_WalkWithGetters(benchmark::State& state) {
  TableListResponse list;
  list.cluster = "source";
  list.tbl = "/tables/source";
  list.rlistResp = Reply();
  for (auto _ : state) {
    // Rewinds the list, as the walk before left its position at the end.
    list.iter = 0;
    uint64_t sum = 0;
    vdb_repl_desc_t desc = nullptr;
    while (vdb_repl_list_next_desc(&list, &desc) == 0 && desc != nullptr) {
      char* text = nullptr;
      bool flag = false;
      hb_compression_type_t compression = off;
      hb_replication_state_t replicationState = REPLICATING;
      Check(vdb_repl_get_table(desc, &text));
      sum += text[0];
      Check(vdb_repl_stats_get_uuid(desc, &text));
      sum += text[0];
      Check(vdb_repl_get_pause(desc, &flag));
      sum += flag;
      Check(vdb_repl_get_throttle(desc, &flag));
      sum += flag;
      Check(vdb_repl_desc_get_issynchronous(desc, &flag));
      sum += flag;
      Check(vdb_repl_desc_get_isencrpted(desc, &flag));
      sum += flag;
      Check(vdb_repl_get_compress(desc, &compression));
      sum += compression;
      Check(vdb_repl_desc_get_replication_state(desc, &replicationState));
      sum += replicationState;
      vdb_repl_stats_t stats = nullptr;
      Check(vdb_repl_get_stats(desc, &stats));
      uint64_t number = 0;
      Check(vdb_repl_stats_get_minpendingts(stats, &number));
      sum += number;
      Check(vdb_repl_stats_get_maxpendingts(stats, &number));
      sum += number;
      Check(vdb_repl_stats_get_bucketspending(stats, &number));
      sum += number;
      Check(vdb_repl_stats_get_bytespending(stats, &number));
      sum += number;
      Check(vdb_repl_stats_get_putspending(stats, &number));
      sum += number;
      Check(vdb_repl_stats_get_isuptodate(stats, &flag));
      sum += flag;
      uint8_t percent = 0;
      Check(vdb_repl_stats_get_copy_percentage(stats, &percent));
      sum += percent;
      int32_t code = 0;
      Check(vdb_repl_stats_get_error_code(stats, &code));
      sum += code;
      // Comes after the last read through desc and stats, and inside the loop, so the release of
      // each entry is part of the measured time.
      Check(vdb_repl_destory_config(desc));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kReplicas);
}
BENCHMARK(BM_WalkWithGetters)->UseRealTime();

// The reply as it comes off the wire, parsed and read: each replica's texts are put together as
// the getters give them, and its status found through an index of the records.
void BM_ParseAndRead(benchmark::State& state) {
  // Serialized outside the timed loop; only parsing and reading are measured.
  const std::string bytes = Reply().SerializeAsString();
  for (auto _ : state) {
    fs::TableReplicaListResponse reply;
    if (!reply.ParseFromString(bytes)) abort();
    // Starts as all nulls, so a replica without a record can be told apart below. The index is
    // rebuilt on each pass because its pointers refer into that pass's reply.
    std::vector<const fs::TableReplicaStatus*> byIndex(kReplicas, nullptr);
    for (const fs::TableReplicaStatus& status : reply.replicastatus()) {
      if (status.replicaidx() < byIndex.size()) byIndex[status.replicaidx()] = &status;
    }
    uint64_t sum = 0;
    for (const fs::TableReplicaDesc& desc : reply.replicas()) {
      const std::string table = "/vekt/" + desc.clustername() + desc.tablepath();
      sum += table[0];
      // The text needs 32 hex digits, 4 dashes and the terminator, 37 bytes in all.
      char uuid[40];
      const auto* b = reinterpret_cast<const unsigned char*>(desc.tableuuid().data());
      snprintf(uuid, sizeof uuid,
               "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
               b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
               b[15]);
      sum += uuid[0];
      sum += desc.ispaused() + desc.throttle() + desc.synchronous() + desc.encryptonwire();
      sum += static_cast<int>(desc.compressonwire()) + static_cast<int>(desc.rstate());
      // Both branches are lvalues, so the reference binds without copying a record; a missing
      // status reads as default field values.
      const fs::TableReplicaStatus& status =
          desc.idx() < byIndex.size() && byIndex[desc.idx()] != nullptr
              ? *byIndex[desc.idx()]
              : fs::TableReplicaStatus::default_instance();
      sum += status.minpendingts() + status.maxpendingts() + status.bucketspending();
      // The comparison adds 1 when no puts are pending, the counterpart of the isuptodate flag
      // summed in the getter walk.
      sum += status.bytespending() + status.putspending() + (status.putspending() == 0);
      sum += status.copytablecompletionpct() & 0xff;
      // The size is tested first because eerrors(0) is only valid on a list that is not empty.
      sum += status.eerrors_size() == 0 ? 0 : status.eerrors(0).ecode();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kReplicas);
}
BENCHMARK(BM_ParseAndRead)->UseRealTime();

// The /real_time suffix comes from UseRealTime on both registrations, so these names must change
// along with them.
const bench::Comparison kWalk("replica listing walked with every getter vs protobuf parse and read",
                              "BM_WalkWithGetters/real_time", "BM_ParseAndRead/real_time", 0.5);

}  // namespace
}  // namespace vekt::db
