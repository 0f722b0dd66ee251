// The host-statistics service that runs volume commands, standing in on the service's port 1111 of
// a mini cluster's own address, where the client looks for it and which no other cluster has. It
// reads each argument text strictly, as the cluster's tool would, changes the cluster's volumes,
// and answers with a JSON status line that a test may replace.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/volume_commands.h"
#include "proto/clustermetrics.pb.h"

namespace vekt::fs {

class VolumeHost {
 public:
  // The tier that inline erasure-coded volumes are given, as ZIVU names it.
  static constexpr uint32_t kTierId = minicluster::kInlineEcTierId;
  static constexpr const char* kTierMetaPath = minicluster::kInlineEcTierMetaPath;

  struct Command {
    clustermetrics::CommandId id;
    std::string args;
  };

  explicit VolumeHost(MiniCluster& cluster);

  // Answers the commands again after the cluster's rules were cleared, which takes its answers.
  void Serve();

  // What the next commands of `id` answer in place of their own outcome, each once and in turn:
  // a status line ("OK", "PARTIAL", "ERROR", or "" for none), or with `serviceStatus` a refusal
  // by the service itself. Only a command answered with "ERROR" or refused is not carried out.
  void Script(clustermetrics::CommandId id, std::string statusLine, int serviceStatus = 0);

  // Every command is refused with `serviceStatus` by every node until this is called with 0.
  void Refuse(int serviceStatus);

  std::vector<Command> Commands();
  std::vector<std::string> Args(clustermetrics::CommandId id);

 private:
  struct Scripted {
    std::string statusLine;
    int serviceStatus = 0;
  };

  clustermetrics::ExecuteCommandResponse Run(const clustermetrics::ExecuteCommandRequest& request);

  MiniCluster& cluster_;
  std::mutex mutex_;
  std::vector<Command> commands_;                 // Guarded by mutex_.
  std::map<int, std::vector<Scripted>> scripts_;  // Guarded by mutex_.
  int refusal_ = 0;                               // Guarded by mutex_.
};

}  // namespace vekt::fs
