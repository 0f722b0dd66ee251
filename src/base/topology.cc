/*
 * Ranks servers and mirrors for one client by the path levels between them. The sorting works on
 * positions, not messages: GetDistance turns a pair of paths into a number, SortAndShuffle turns
 * the numbers into an order of indices, and that order is then applied to the protobuf lists.
 * Mirrors that lag too far get a larger distance, so that they gather at the end and can be cut
 * off there.
 */
#include "base/topology.h"

#include <algorithm>
#include <numeric>

#include "base/random.h"
#include "proto/common.pb.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {
namespace {

using google::protobuf::RepeatedPtrField;

// Fresh mirrors are capped at kUnknownDistance, so stale ones sort behind even those of unknown
// place, and no deep path is mistaken for stale.
constexpr int kStaleDistance = Topology::kUnknownDistance + 1;

template <typename Message>
void AppendInOrder(const RepeatedPtrField<Message>& from, std::span<const int> order,
                   RepeatedPtrField<Message>* to) {
  for (int i : order) *to->Add() = from[i];
}

// Moves the elements out, so `order` may name an index only once; those it leaves out are dropped
// with the old list.
template <typename Message>
void Reorder(RepeatedPtrField<Message>* list, std::span<const int> order) {
  RepeatedPtrField<Message> sorted;
  for (int i : order) *sorted.Add() = std::move((*list)[i]);
  list->Swap(&sorted);
}

std::vector<int> OrderOfFirst(int count, const RepeatedPtrField<Server>& servers,
                              std::string_view clientTopo) {
  return Topology::SortAndShuffleServers({servers.data(), static_cast<size_t>(count)}, clientTopo);
}

int64_t SyncedTime(const zivu::VolumeProperties& mirror) {
  return static_cast<int64_t>(mirror.mirrorinfo().datasrcsnapcreatetimemillis());
}

}  // namespace

int Topology::GetDistance(std::string_view from, std::string_view to) {
  if (!from.starts_with('/') || !to.starts_with('/')) return kUnknownDistance;
  if (from.size() > to.size()) std::swap(from, to);

  const size_t common = std::ranges::mismatch(from, to).in1 - from.begin();
  if (common == to.size()) return 0;
  const bool ancestor = common == from.size() && to[common] == '/';
  // A partly shared name counts as different, so the fork goes back to the last shared '/'. For
  // "/rack1" and "/rack10" it is 0 and the result 1 + 1 = 2; for "/rack1" and "/rack1/node3" it is
  // 6 and the result 0 + 1 = 1.
  const size_t fork = ancestor ? common : from.rfind('/', common - 1);
  return static_cast<int>(std::ranges::count(from.substr(fork), '/') +
                          std::ranges::count(to.substr(fork), '/'));
}

std::vector<int> Topology::SortAndShuffle(std::span<const int> distances) {
  std::vector<int> order(distances.size());
  std::iota(order.begin(), order.end(), 0);
  const auto distance = [&](int i) { return distances[i]; };

  // The lists are a container's few replicas. Beyond the nearest group, all clients agree on the
  // order that this exchange sort leaves among equals.
  for (auto i = order.begin(); i != order.end(); ++i) {
    // Not stable: distances 4, 4, 2 give the order 2, 1, 0, where a stable sort would give 2, 0,
    // 1.
    for (auto j = i + 1; j != order.end(); ++j) {
      if (distance(*j) < distance(*i)) std::iter_swap(i, j);
    }
  }

  if (!order.empty() && distance(order[0]) < kUnknownDistance) {
    const auto nearestEnd = std::ranges::upper_bound(order, distance(order[0]), {}, distance);
    std::shuffle(order.begin(), nearestEnd, ThreadRandom());
  }
  return order;
}

std::vector<int> Topology::SortAndShuffleServers(std::span<const Server* const> servers,
                                                 std::string_view clientTopo) {
  std::vector<int> distances;
  distances.reserve(servers.size());
  for (const Server* server : servers)
    distances.push_back(GetDistance(clientTopo, server->topology()));
  return SortAndShuffle(distances);
}

void Topology::SortActiveServers(zivu::ContainerInfo* cinfo, std::string_view clientTopo) {
  const RepeatedPtrField<Server>& unreachable = cinfo->unreachableservers();
  RepeatedPtrField<Server>* active = cinfo->mutable_aservers();
  // Takes the unreachable servers to be the tail of `aservers`: with 5 active and 2 unreachable,
  // the first 3 are sorted, Reorder drops the other 2, and copies from `unreachableservers`
  // follow.
  const int reachable = std::max(active->size() - unreachable.size(), 0);
  Reorder(active, OrderOfFirst(reachable, *active, clientTopo));
  AppendInOrder(unreachable, OrderOfFirst(unreachable.size(), unreachable, clientTopo), active);
}

void Topology::SortMirrorContainers(zivu::ContainerRootLookupResponse* cresp,
                                    std::string_view clientTopo) {
  const auto& mirrors = cresp->mirrorvolprops();
  if (mirrors.size() < 2 || mirrors.size() != cresp->mirrorcontainers_size()) return;

  int64_t newest = 0;
  for (const auto& mirror : mirrors) newest = std::max(newest, SyncedTime(mirror));
  const auto tolerance = VektClusterDefaults::default_instance().mirrortimeskewtolerancesec();
  // Signed, so a tolerance beyond the newest time gives a negative limit and does not wrap. With
  // newest 100000 and a tolerance of 60 the limit is 40000: a mirror at 39999 is stale, one at
  // 40000 is not.
  const int64_t oldestFresh = newest - static_cast<int64_t>(tolerance) * 1000;

  std::vector<int> distances;
  for (const auto& mirror : mirrors) {
    const int distance = GetDistance(clientTopo, mirror.topology().topologyrestricted());
    distances.push_back(SyncedTime(mirror) < oldestFresh ? kStaleDistance
                                                         : std::min(distance, kUnknownDistance));
  }
  std::vector<int> order = SortAndShuffle(distances);
  // The caller takes the first mirror, so one stays even if every time is nonsense.
  while (order.size() > 1 && distances[order.back()] == kStaleDistance) order.pop_back();

  Reorder(cresp->mutable_mirrorcontainers(), order);
  Reorder(cresp->mutable_mirrorvolprops(), order);
}

}  // namespace vekt::fs
