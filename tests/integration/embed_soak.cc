// The embedding soak. An embedding server of our own (tests/api/embed/embed_server.c), which knows
// the library only through vekt/embed.h and dlopen, runs seeded mixes of its entries one after
// another: files without a name made, opened, written (waiting and with pages handed over), read
// back, synced and confirmed, closed and deleted, files by path through every path entry, and the
// rows of a table of its own put, deleted, read by get, multiget and scan through the flat table
// entries, each checked against its model of the bytes or the rows, every callback checked to come
// once and every page, every descriptor and every thread to come back. Meanwhile Chaos kills and
// restarts the nodes, moves masters and makes single calls go wrong; once the cluster is healthy,
// one more mix must pass.
//
// The server sees a refused call as a fault, so the faults here are those that the library must
// carry its callers through: writes are not refused.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// One mix of the server's entries, started. Once its work is done the server waits for its
// descriptors and threads to go back to what they were when it started, which takes as long as
// the library's idle threads linger, so the next mix starts meanwhile and this one is judged
// once it has ended.
//
// Under faults the cluster damages the data of read replies now and then, and a read whose
// reply fails its checksums again once retried ends with EIO: the server is told so, and says
// how many of its reads ended that way.
class Mix {
 public:
  Mix(uint64_t seed, int callLimitSeconds, bool damaged)
      : seed_(seed), server_(Arguments(seed, callLimitSeconds, damaged)) {
    server_.CloseInput();
    for (std::string line; !(line = server_.ReadLine()).empty();) {
      output_ += line + "\n";
      if (line == "> worked") return;
    }
  }

  // A server that could not connect under faults was refused, as any call may be then; every
  // other failure is the run's. The server fails a call whose callback takes longer than
  // `callLimitSeconds`, and holdings that do not go back.
  void Judge(SoakRun& run) {
    output_ += server_.ReadAll();
    const int status = server_.Wait();
    constexpr char kEio[] = "> reads ended with EIO: ";
    if (const size_t at = output_.find(kEio); at != std::string::npos) {
      eioReads_ = std::strtoull(output_.c_str() + at + strlen(kEio), nullptr, 10);
    }
    if (status == 0 && output_.ends_with("ok\n")) return;
    // The server names a failed step as "step N (seed S): WHAT: ERR DETAIL".
    const std::string connect = "step 0 (seed " + std::to_string(seed_) + "): getFS: ";
    if (const size_t at = output_.find(connect); at != std::string::npos) {
      const int err = std::atoi(output_.c_str() + at + connect.size());
      if (err > 0) return run.Refused("getFS", err);
    }
    run.Fail("the mix of seed " + std::to_string(seed_) + " ended with status " +
             std::to_string(status) + ": " + output_);
  }
  // Whether the server's output has ended: its work failed, or it is done with everything.
  bool ended() const { return !output_.ends_with("> worked\n"); }
  // Once judged.
  uint64_t eioReads() const { return eioReads_; }

 private:
  static std::vector<std::string> Arguments(uint64_t seed, int callLimitSeconds, bool damaged) {
    std::vector<std::string> arguments = {test::BuildDir() + "/bin/embed_server",
                                          test::BuildDir() + "/lib/libvektclient.so",
                                          "mix",
                                          std::to_string(seed),
                                          std::to_string(kRoundsPerMix),
                                          std::to_string(callLimitSeconds),
                                          "counted"};
    if (damaged) arguments.emplace_back("damaged");
    return arguments;
  }

  const uint64_t seed_;
  test::Subprocess server_;
  std::string output_;
  uint64_t eioReads_ = 0;
};

// Starts a mix; one that has ended already is judged at once, the others later. All are kept.
void Start(SoakRun& run, uint64_t seed, int callLimitSeconds, bool damaged,
           std::vector<std::unique_ptr<Mix>>& mixes) {
  auto& mix = *mixes.emplace_back(std::make_unique<Mix>(seed, callLimitSeconds, damaged));
  if (mix.ended()) mix.Judge(run);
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
  std::vector<std::unique_ptr<Mix>> started;
  while (Clock::now() < until && !run.failed()) {
    Start(run, seed++, options.callLimitSeconds, true, started);
    ++mixes;
  }
  const Clock::time_point worked = Clock::now();
  chaos.Stop();
  run.healthy = true;
  // The plants are the healthy cluster's alone, as the faults' end took every rule: no timing
  // decides whether the last mix meets them.
  if (options.plantDroppedWrite) {
    // The server's first write, of one byte to the file that anchors its files, is not its
    // model's.
    for (const int proc : {fs::FileWriteMCProc, fs::FileWriteProc}) {
      cluster.On(fs::MiniCluster::Proc(fs::FileServerProgramId, proc))
          .If(std::function<bool(const fs::WriteFileRequest&)>(
              [](const fs::WriteFileRequest& request) { return request.count() > 1; }))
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
    Start(run, seed++, options.healthyCallSeconds, false, started);
    ++mixes;
  }
  uint64_t eioReads = 0;
  for (const auto& mix : started) {
    if (!mix->ended()) mix->Judge(run);
    eioReads += mix->eioReads();
  }
  // Each such read had two replies damaged.
  const uint64_t damaged = chaos.count(Fault::kDamage);
  if (eioReads * 2 > damaged) {
    run.Fail(std::to_string(eioReads) + " reads ended with EIO, but only " +
             std::to_string(damaged) + " read replies were damaged");
  }
  result.operations = mixes * kRoundsPerMix;
  result.faults = chaos.total();
  result.summary = std::to_string(mixes) + " mixes of " + std::to_string(kRoundsPerMix) +
                   " entries, " + chaos.Summary() + "; work ended " + Seconds(worked - until) +
                   " s late; " + std::to_string(eioReads) +
                   " reads ended with EIO after damaged replies; failed calls:" + run.Refusals();
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
