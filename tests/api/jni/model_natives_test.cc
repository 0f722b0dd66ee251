// Seeded random sequences of the file-system natives against a model of the tree, run in a real
// virtual machine on the mini cluster, with and without faults.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

constexpr int kSteps = 200;

// The seed of this run: VEKT_TEST_SEED when it is set.
uint64_t Seed() {
  if (const char* given = std::getenv("VEKT_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

// Java's Arrays.hashCode of the bytes.
int32_t JavaHash(const std::string& bytes) {
  uint32_t hash = 1;
  for (const char c : bytes) hash = 31 * hash + static_cast<uint32_t>(static_cast<int8_t>(c));
  return static_cast<int32_t>(hash);
}

std::string Octal(uint32_t mode) {
  std::ostringstream text;
  text << std::oct << (mode & 07777);
  return text.str();
}

// The tree below `dir` in the cluster's own store, one line per entry in the model's order.
std::string TreeOf(MiniCluster& cluster, const std::string& dir) {
  std::string tree;
  for (const std::string& name : cluster.List(dir)) {
    const std::string path = dir + "/" + name;
    const MiniCluster::Entry entry = cluster.Stat(path);
    if (entry.attr.type() == FTDirectory) {
      tree += path + " d " + Octal(entry.attr.mode()) + "\n" + TreeOf(cluster, path);
    } else if (entry.attr.type() == FTSymlink) {
      tree += path + " l " + cluster.Get(path) + "\n";
    } else {
      const std::string bytes = cluster.Get(path);
      tree += path + " f " + Octal(entry.attr.mode()) + " " + std::to_string(JavaHash(bytes)) +
              " " + std::to_string(bytes.size()) + "\n";
    }
  }
  return tree;
}

// The model's tree as the scenario printed it, and its complaints.
struct Outcome {
  std::string tree;
  std::string mismatches;
};

Outcome RunModel(MiniCluster& cluster, uint64_t seed, const std::string& root, bool strict) {
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"model", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), std::to_string(seed),
               std::to_string(kSteps), root, strict ? "strict" : "faults"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  Outcome outcome;
  std::istringstream lines(Marked(result.output));
  for (std::string line; std::getline(lines, line);) {
    (line.starts_with("mismatch") ? outcome.mismatches : outcome.tree) += line + "\n";
  }
  return outcome;
}

TEST(JavaNativesModel, SeededSequencesMatchTheModel) {
  SKIP_IF_SANITIZED();
  const uint64_t seed = Seed();
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  MiniCluster cluster;
  const Outcome outcome = RunModel(cluster, seed, "/w", /*strict=*/true);
  EXPECT_EQ(outcome.mismatches, "");
  EXPECT_EQ(TreeOf(cluster, "/w"), outcome.tree);
}

// One stale or missing answer from a procedure, somewhere in the sequence: a native either gets
// over it with its one retry or reports a failure, and the tree holds exactly what the natives
// reported as done.
void RunWithFaults(int code) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  MiniCluster cluster;
  const std::vector<MiniCluster::Proc> procedures = {
      PathWalkPlusProc, GetattrProc, SetattrSUProc, ReaddirProc, CreateProc,   MkdirSUProc,
      UnlinkProc,       RmdirProc,   RenameProc,    SymlinkProc, HardLinkProc, FileReadMCProc};
  std::mt19937_64 random(seed);
  for (size_t i = 0; i < procedures.size(); ++i) {
    SCOPED_TRACE("procedure " + std::to_string(procedures[i].procedure));
    cluster.ClearRules();
    cluster.On(procedures[i]).After(static_cast<int>(random() % 8)).Once().Fail(code);
    const std::string root = "/w" + std::to_string(i);
    const Outcome outcome = RunModel(cluster, seed, root, /*strict=*/false);
    EXPECT_EQ(TreeOf(cluster, root), outcome.tree);
  }
}

TEST(JavaNativesModel, AStaleAnswerLeavesTheTreeAsTheNativesReport) {
  SKIP_IF_SANITIZED();
  RunWithFaults(ESTALE);
}

TEST(JavaNativesModel, AMissingAnswerLeavesTheTreeAsTheNativesReport) {
  SKIP_IF_SANITIZED();
  RunWithFaults(ENOENT);
}

}  // namespace
}  // namespace vekt::fs
