#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace vekt::fs {

class Server;
namespace zivu {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace zivu

// Orders servers and mirrors by their distance from this client in the network's tree of paths,
// "/rack1/node3": the nearest first, and the equally nearest at random, to spread the load.
// Stateless; any thread may call it on messages that it owns.
class Topology {
 public:
  static constexpr int kUnknownDistance = 1000;

  // The levels by which both paths reach below their deepest common ancestor; kUnknownDistance if
  // either does not begin with '/'.
  static int GetDistance(std::string_view from, std::string_view to);

  // The positions of `distances` in the order in which to use them.
  static std::vector<int> SortAndShuffle(std::span<const int> distances);
  static std::vector<int> SortAndShuffleServers(std::span<const Server* const> servers,
                                                std::string_view clientTopo);

  // Rewrites `aservers`: the reachable ones in order, then `unreachableservers` in order.
  static void SortActiveServers(zivu::ContainerInfo* cinfo, std::string_view clientTopo);

  // Orders the two parallel mirror lists alike, and drops mirrors that lag the newest by more than
  // the cluster tolerates. Lists of different lengths are left alone.
  static void SortMirrorContainers(zivu::ContainerRootLookupResponse* cresp,
                                   std::string_view clientTopo);
};

}  // namespace vekt::fs
