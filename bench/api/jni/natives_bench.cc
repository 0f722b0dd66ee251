// The natives that the Java file system calls most, each against what Java would do without them,
// all timed by the Java machine that runs them.

#include <vekt/hdfs.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/check.h"
#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/subprocess.h"
#include "vekt/version.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

constexpr int kPage = 8192;
constexpr int kRunBytes = 16 * kPage;
constexpr int kRunsPerRound = (256 << 20) / kRunBytes;  // 256 MiB.
constexpr int kSpanPages = (64 << 20) / kPage;          // The file wraps round at 64 MiB.

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// One cluster, and one Java machine with a client of it, for the whole program.
struct Target {
  Target() {
    cluster.Put("/java", "");
    cluster.Put("/c", "");
    const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
    java =
        new test::Subprocess({JAVA_PROGRAM, "-Dvekt.natives=" JNI_NATIVES, "-cp", JNI_HARNESS_JAR,
                              "com.vekt.fs.jni.JniHarness", "speed", cluster.name(),
                              Dotted(zivu.ip), std::to_string(zivu.port), getVektBuildVersion(),
                              getVektBuildVersionId(), "/java", std::to_string(kSpanPages)});
    fs = hdfsConnect("default", 0);
    out = fs != nullptr ? hdfsOpenFile(fs, "/c", O_WRONLY, 0, 0, 0) : nullptr;
    VEKT_CHECK(out != nullptr);
  }

  MiniCluster cluster{{.servers = 1, .observe = false}};
  test::Subprocess* java = nullptr;  // Ends with the program.
  hdfsFS fs = nullptr;
  hdfsFile out = nullptr;
};

Target& TheTarget() {
  static Target* target = new Target;
  return *target;
}

// Each iteration is `count` rounds of one Java loop, timed by the Java machine.
void InJava(benchmark::State& state, const char* loop, int count, int64_t bytesPerRound) {
  test::Subprocess& java = *TheTarget().java;
  for (auto _ : state) {
    java.Write(std::string(loop) + " " + std::to_string(count) + "\n");
    const std::string nanoseconds = java.ReadLine();
    if (nanoseconds.empty() || std::isdigit(static_cast<unsigned char>(nanoseconds[0])) == 0) {
      std::fprintf(stderr, "%s: %s\n", loop, nanoseconds.c_str());
      abort();
    }
    state.SetIterationTime(std::stod(nanoseconds) * 1e-9);
  }
  state.SetItemsProcessed(state.iterations() * count);
  if (bytesPerRound > 0) state.SetBytesProcessed(state.iterations() * count * bytesPerRound);
}

void BM_WriteRpc(benchmark::State& state) { InJava(state, "write", kRunsPerRound, kRunBytes); }

// The same bytes in the same runs through the C write path, flushed at the end as the Java
// rounds are.
void BM_HdfsWrite(benchmark::State& state) {
  Target& target = TheTarget();
  const std::string run(kRunBytes, 'w');
  for (auto _ : state) {
    for (int i = 0; i < kRunsPerRound; ++i) {
      if (i % (kSpanPages / 16) == 0 && hdfsSeek(target.fs, target.out, 0) != 0) abort();
      if (hdfsWrite(target.fs, target.out, run.data(), kRunBytes) != kRunBytes) abort();
    }
    if (hdfsFlush(target.fs, target.out) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * kRunsPerRound);
  state.SetBytesProcessed(state.iterations() * kRunsPerRound * kRunBytes);
}

void BM_LentPage(benchmark::State& state) { InJava(state, "page", 100000, 0); }
void BM_DirectBuffer(benchmark::State& state) { InJava(state, "direct", 100000, 0); }
void BM_SealNative(benchmark::State& state) { InJava(state, "seal", 64, 1 << 20); }
void BM_SealJava(benchmark::State& state) { InJava(state, "gcm", 64, 1 << 20); }

BENCHMARK(BM_WriteRpc)->UseManualTime()->Iterations(3);
BENCHMARK(BM_HdfsWrite)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LentPage)->UseManualTime();
BENCHMARK(BM_DirectBuffer)->UseManualTime();
BENCHMARK(BM_SealNative)->UseManualTime();
BENCHMARK(BM_SealJava)->UseManualTime();

// Speeds: a page lent and taken back costs at most a fifth of a direct buffer's allocation, and
// sealing 1 MiB at most 0.8 of the Java machine's own cipher.
const Comparison kWrites("writeRPC vs hdfsWrite, 256 MiB in 16-page runs",
                         "BM_WriteRpc/iterations:3/manual_time",
                         "BM_HdfsWrite/iterations:3/real_time", 0.9);
const Comparison kPages("allocateByteBuf + releaseMemory vs ByteBuffer.allocateDirect(8192)",
                        "BM_LentPage/manual_time", "BM_DirectBuffer/manual_time", 5.0);
const Comparison kSeal("Encrypt vs javax.crypto AES/GCM, 1 MiB", "BM_SealNative/manual_time",
                       "BM_SealJava/manual_time", 1.25);

}  // namespace
}  // namespace vekt::bench
