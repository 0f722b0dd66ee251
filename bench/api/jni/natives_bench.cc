// The natives that the Java file system calls most, each against what Java would do without them,
// all timed by the Java machine that runs them.

#include <vekt/hdfs.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/check.h"
#include "bench/support/compare.h"
#include "client/paths/file_info.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

constexpr int kPage = 8192;
constexpr int kRunBytes = 16 * kPage;
constexpr int kRunsPerRound = (256 << 20) / kRunBytes;  // 256 MiB.
constexpr int kSpanPages = (64 << 20) / kPage;          // The file wraps round at 64 MiB.
constexpr int kReadFile = 64 << 20;                     // Read four times a round.
constexpr int kReadBatch = 64 * kPage;
constexpr int kListed = 10000;
constexpr int kTreeDirs = 100;
constexpr int kTreeFiles = 1000;  // In each directory: 100100 entries in all.

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// One cluster, and one Java machine with a client of it, for the whole program. The cluster has a
// name of its own: the table benchmarks of this program run another, and the process keeps the
// first line it read for a name, so a second cluster under the same name would be reached at the
// first one's ZIVU.
struct Target {
  Target() {
    cluster.Put("/java", "");
    cluster.Put("/c", "");
    cluster.Put("/r", std::string(kReadFile, 'r'));
    const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
    java =
        new test::Subprocess({JAVA_PROGRAM, "-Dvekt.natives=" JNI_NATIVES, "-cp", JNI_HARNESS_JAR,
                              "com.vekt.fs.jni.JniHarness", "speed", cluster.name(),
                              Dotted(zivu.ip), std::to_string(zivu.port), getVektBuildVersion(),
                              getVektBuildVersionId(), "/java", std::to_string(kSpanPages)});
    fs = hdfsConnect(cluster.name().c_str(), 0);
    out = fs != nullptr ? hdfsOpenFile(fs, "/c", O_WRONLY, 0, 0, 0) : nullptr;
    in = fs != nullptr ? hdfsOpenFile(fs, "/r", O_RDONLY, 0, 0, 0) : nullptr;
    VEKT_CHECK(out != nullptr && in != nullptr);
  }

  // A directory of 10000 entries, and a tree of 100 such directories of 1000, made when first
  // asked for.
  const char* Listed() {
    if (!listed) {
      for (int i = 0; i < kListed; ++i) cluster.Put("/listed/" + std::to_string(i), "");
      listed = true;
    }
    return "/listed";
  }
  const char* Tree() {
    if (!tree) {
      for (int d = 0; d < kTreeDirs; ++d) {
        for (int f = 0; f < kTreeFiles; ++f) {
          cluster.Put("/tree/" + std::to_string(d) + "/" + std::to_string(f), "");
        }
      }
      tree = true;
    }
    return "/tree";
  }

  MiniCluster cluster{{.name = "natives", .servers = 1, .observe = false}};
  TestClient client{cluster};
  test::Subprocess* java = nullptr;  // Ends with the program.
  hdfsFS fs = nullptr;
  hdfsFile out = nullptr;
  hdfsFile in = nullptr;
  bool listed = false;
  bool tree = false;
};

Target& TheTarget() {
  static Target* target = new Target;
  return *target;
}

// Each iteration is `count` rounds of one Java loop, timed by the Java machine.
void InJava(benchmark::State& state, const char* loop, int count, int64_t bytesPerRound,
            const char* path = nullptr) {
  test::Subprocess& java = *TheTarget().java;
  const std::string line = std::string(loop) + " " + std::to_string(count) +
                           (path != nullptr ? std::string(" ") + path : std::string()) + "\n";
  for (auto _ : state) {
    java.Write(line);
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

void BM_ReadRpc(benchmark::State& state) { InJava(state, "read", 1, 256 << 20, "/r"); }

// The same file, the same bytes, through the C API's stream, in reads of the same size.
void BM_HdfsRead(benchmark::State& state) {
  Target& target = TheTarget();
  std::string buffer(kReadBatch, '\0');
  const auto pass = [&] {
    if (hdfsSeek(target.fs, target.in, 0) != 0) abort();
    for (int done = 0; done < kReadFile;) {
      const tSize got = hdfsRead(target.fs, target.in, buffer.data(), kReadBatch);
      if (got <= 0) abort();
      done += got;
    }
  };
  for (int i = 0; i < 4; ++i) pass();  // Warms the caches as the Java loop warms its own.
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) pass();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t{256} << 20));
}

void BM_ReaddirplusNative(benchmark::State& state) {
  InJava(state, "readdirplus", 10, 0, TheTarget().Listed());
}

void BM_ReaddirplusC(benchmark::State& state) {
  Target& target = TheTarget();
  const char* const path = target.Listed();
  for (auto _ : state) {
    int count = 0;
    int err = 0;
    hdfsFileInfo* listed =
        readdirplus(target.client.get(), path, false, false, false, &count, &err);
    if (listed == nullptr || count != kListed) abort();
    FreeFileInfo(listed, count);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FileCountNative(benchmark::State& state) {
  InJava(state, "filecount", 1, 0, TheTarget().Tree());
}

// What a C program does for the same count: list each directory and go into those it holds.
int64_t Walk(hdfsFS fs, const char* path) {
  int count = 0;
  hdfsFileInfo* listed = hdfsListDirectory(fs, path, &count);
  if (listed == nullptr) abort();
  int64_t entries = count;
  for (int i = 0; i < count; ++i) {
    if (listed[i].mKind == kObjectKindDirectory) entries += Walk(fs, listed[i].mName);
  }
  hdfsFreeFileInfo(listed, count);
  return entries;
}

void BM_HdfsWalk(benchmark::State& state) {
  Target& target = TheTarget();
  const char* const path = target.Tree();
  for (auto _ : state) {
    if (Walk(target.fs, path) != kTreeDirs * (kTreeFiles + 1)) abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LentPage(benchmark::State& state) { InJava(state, "page", 100000, 0); }
void BM_DirectBuffer(benchmark::State& state) { InJava(state, "direct", 100000, 0); }
void BM_SealNative(benchmark::State& state) { InJava(state, "seal", 64, 1 << 20); }
void BM_SealJava(benchmark::State& state) { InJava(state, "gcm", 64, 1 << 20); }

BENCHMARK(BM_WriteRpc)->UseManualTime()->Iterations(3);
BENCHMARK(BM_HdfsWrite)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadRpc)->UseManualTime()->Iterations(3);
BENCHMARK(BM_HdfsRead)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReaddirplusNative)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ReaddirplusC)->UseRealTime()->Iterations(30);
BENCHMARK(BM_FileCountNative)->UseManualTime()->Iterations(3);
BENCHMARK(BM_HdfsWalk)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LentPage)->UseManualTime();
BENCHMARK(BM_DirectBuffer)->UseManualTime();
BENCHMARK(BM_SealNative)->UseManualTime();
BENCHMARK(BM_SealJava)->UseManualTime();

// Speeds: a page lent and taken back costs at most a fifth of a direct buffer's allocation, and
// sealing 1 MiB at most 0.8 of the Java machine's own cipher.
const Comparison kWrites("writeRPC vs hdfsWrite, 256 MiB in 16-page runs",
                         "BM_WriteRpc/iterations:3/manual_time",
                         "BM_HdfsWrite/iterations:3/real_time", 0.9);
// Reading: readRPC at least 0.9 of the C stream's speed; listing a directory into Java objects at
// most 1.3 times as slow as the C records; counting a tree at least as fast as a C walk.
const Comparison kReads("readRPC vs hdfsRead, 256 MiB in 64-page batches",
                        "BM_ReadRpc/iterations:3/manual_time", "BM_HdfsRead/iterations:3/real_time",
                        0.9);
const Comparison kListing("readdirplus native vs C readdirplus, 10000 entries",
                          "BM_ReaddirplusNative/iterations:3/manual_time",
                          "BM_ReaddirplusC/iterations:30/real_time", 1 / 1.3);
const Comparison kCount("fileCount vs a hdfsListDirectory walk, 100100 entries",
                        "BM_FileCountNative/iterations:3/manual_time",
                        "BM_HdfsWalk/iterations:3/real_time", 1.0);
const Comparison kPages("allocateByteBuf + releaseMemory vs ByteBuffer.allocateDirect(8192)",
                        "BM_LentPage/manual_time", "BM_DirectBuffer/manual_time", 5.0);
const Comparison kSeal("Encrypt vs javax.crypto AES/GCM, 1 MiB", "BM_SealNative/manual_time",
                       "BM_SealJava/manual_time", 1.25);

}  // namespace
}  // namespace vekt::bench
