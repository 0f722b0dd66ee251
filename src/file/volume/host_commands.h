// Administrative commands, run by the host-statistics service of this node or of a ZIVU node.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class RpcBinding;
struct ZivuList;
namespace clustermetrics {
class ExecuteCommandResponse;
enum CommandId : int;
}  // namespace clustermetrics

// A facet of VekClient. Thread-safe.
class VEKT_EXPORT HostCommands {
 public:
  // Follows the lists of nodes that the client receives from then on.
  explicit HostCommands(ClientCore& core);

  // Offers the command to the local service, if there is one, and then once round the ZIVU nodes
  // from the one that served last, until one runs it. Otherwise the status is -1, and the rest is
  // what the last node said. Blocks.
  clustermetrics::ExecuteCommandResponse executeCommand(clustermetrics::CommandId cmd,
                                                        std::string_view args);

  void updateZivuHoststatsInfo(const ZivuList& zivu);

 private:
  struct Turn {
    RpcBinding* binding = nullptr;  // Null when no node is known.
    size_t index = 0;
    size_t numNodes = 0;
  };

  Turn TurnOf(size_t index);  // Counted round the list as it is now.

  ClientCore& core_;
  std::atomic<size_t> hoststatsIdx_ = 0;  // Where the next command starts.

  std::mutex hoststatsMtx_;                 // Never held across a request.
  std::vector<std::vector<IpAddr>> nodes_;  // Guarded by hoststatsMtx_.
};

}  // namespace vekt::fs
