// The embedding soak. An embedding server of our own (tests/api/embed/embed_server.c), which knows
// the library only through vekt/embed.h and dlopen, runs seeded mixes of its entries one after
// another: files without a name made, opened, written (waiting and with pages handed over), read
// back, synced and confirmed, closed and deleted, and files by path through every path entry, each
// checked against its model of the bytes, every callback checked to come once and every page to
// come back. Meanwhile Chaos kills and restarts the nodes, moves masters and makes single calls
// go wrong; once the cluster is healthy, one more mix must pass.
//
// The server sees a refused call as a fault, so the faults here are those that the library must
// carry its callers through: writes are not refused.
#include <cstdlib>
#include <string>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/integration/chaos.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::soak {
namespace {

constexpr int kRoundsPerMix = 120;

// One mix of the server's entries, judged: a server that could not connect under faults was
// refused, as any call may be then; every other failure is the run's. The server fails a call
// whose callback takes longer than `callLimitSeconds`.
void Mix(SoakRun& run, uint64_t seed, int callLimitSeconds) {
  const test::ProgramResult result = test::RunProgram(
      {test::BuildDir() + "/bin/embed_server", test::BuildDir() + "/lib/libvektclient.so", "mix",
       std::to_string(seed), std::to_string(kRoundsPerMix), std::to_string(callLimitSeconds)});
  if (result.status == 0 && result.output.ends_with("ok\n")) return;
  // The server names a failed step as "step N (seed S): WHAT: ERR DETAIL".
  const std::string connect = "step 0 (seed " + std::to_string(seed) + "): getFS: ";
  if (const size_t at = result.output.find(connect); at != std::string::npos) {
    const int err = std::atoi(result.output.c_str() + at + connect.size());
    if (err > 0) return run.Refused("getFS", err);
  }
  run.Fail("the mix of seed " + std::to_string(seed) + " ended with status " +
           std::to_string(result.status) + ": " + result.output);
}

}  // namespace

SoakResult RunEmbedSoak(const SoakOptions& options) {
  // The server's pages of shared memory for the writes that it hands over.
  setenv("VEKT_CLIENT_ADDITIONAL_SHMEM", "16777216", 1);
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure});
  SoakRun run(options, cluster);
  SoakResult result;
  uint64_t mixes = 0;
  uint64_t seed = options.seed * 1000;
  Chaos chaos(cluster, {.seed = options.seed,
                        .writeErrors = false,
                        .record = options.record,
                        .replay = options.replay});
  chaos.Start();
  const Clock::time_point until =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  // Each mix is a process of its own, as a server that starts again would be.
  while (Clock::now() < until && !run.failed()) {
    Mix(run, seed++, options.callLimitSeconds);
    ++mixes;
  }
  const Clock::time_point worked = Clock::now();
  chaos.Stop();
  run.healthy = true;
  // The plants are the healthy cluster's alone, as the faults' end took every rule: no timing
  // decides whether the last mix meets them.
  if (options.plantDroppedWrite) {
    for (const int proc : {fs::FileWriteMCProc, fs::FileWriteProc}) {
      cluster.On(fs::MiniCluster::Proc(fs::FileServerProgramId, proc))
          .Once()
          .Answer<fs::WriteFileRequest, fs::WriteFileResponse>(
              [](const fs::WriteFileRequest& request, fs::WriteFileResponse& reply) {
                reply.set_status(0);
                reply.set_count(request.count());
              });
    }
  }
  if (options.plantSlowRead) {
    for (const int proc : {fs::FileReadMCProc, fs::FileReadProc}) {
      cluster.On(fs::MiniCluster::Proc(fs::FileServerProgramId, proc))
          .Once()
          .Delay(std::chrono::seconds(options.healthyCallSeconds + 5));
    }
  }
  if (!run.failed()) {
    Mix(run, seed++, options.healthyCallSeconds);
    ++mixes;
  }
  result.operations = mixes * kRoundsPerMix;
  result.faults = chaos.total();
  result.summary = std::to_string(mixes) + " mixes of " + std::to_string(kRoundsPerMix) +
                   " entries, " + chaos.Summary() + "; work ended " + Seconds(worked - until) +
                   " s late; failed calls:" + run.Refusals();
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
