#pragma once

#include <span>
#include <string>
#include <vector>

namespace vekt::fs::minicluster {

// A stream to make at start, and the partitions of each topic that it makes on first use.
struct StreamOption {
  std::string path;
  int partitions = 1;
};

// A volume to make at start, mounted at `path`, whose tier the cluster's tiering gateway serves.
struct TierOption {
  std::string volume;
  std::string path;
};

struct Options {
  std::string name = "mini";
  int zivus = 1;
  int servers = 3;
  bool secure = false;
  bool local = false;
  std::string rdmaAddress;
  std::string directory;              // Empty: a temporary one.
  std::vector<StreamOption> streams;  // Made at start, unless there already.
  std::vector<TierOption> tiers;      // Made at start, unless there already.
  bool volumeCommands = false;        // A host-statistics node runs the object store's.
  std::vector<std::string> command;

  // For the test fixture.
  int ownerFd = -1;  // A socket that brings commands; the cluster ends when it closes.
  std::string observer;
};

extern const char kUsage[];

// Throws std::invalid_argument.
Options ParseOptions(std::span<const std::string> arguments);

}  // namespace vekt::fs::minicluster
