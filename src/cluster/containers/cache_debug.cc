/*
 * Copies the state of a live cache into debug replies, and lets a debugging client expire a
 * container record or invalidate a server. The container and server functions hold the table lock
 * for as long as they use pointers into the table, while the ZIVU function reads from a local
 * State. Stored times are monotonic, so they are converted through their age into wall-clock
 * times.
 */
#include "cluster/containers/cache_debug.h"

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/containers/cid_cache.h"
#include "proto/clientdebug.pb.h"
#include "rpc/binding/binding.h"

namespace vekt::fs {
namespace {

// A template because server and ZIVU replies name their address fields alike. Without a binding or
// a known peer those fields stay unset.
template <typename Info>
void FillPeer(const RpcBinding* binding, Info* info) {
  IpAddr ip;
  uint16_t port = 0;
  if (binding == nullptr || !binding->GetPeer(&ip, &port)) return;
  ip.toIpAddrMsg(info->mutable_hostipaddr());
  info->set_port(port);
}

void FillServerEntry(const ServerTable& servers, int index, ServerEntryInfo* info) {
  const FServer& server = servers[index];
  info->set_index(index);
  info->set_valid(server.valid);
  info->set_numbindings(static_cast<int>(server.bindings.size()));
  // The first binding stands for the server; a slot without bindings shows no address.
  if (!server.bindings.empty()) FillPeer(server.bindings.front(), info);
}

void FillZivuEntry(const ZivuTable::State& table, int index, ZivuEntryInfo* info) {
  const ZivuSlot& slot = table.slots[index];
  info->set_index(index);
  const uint64_t now = CoarseMonotonicMillis();
  if (slot.zivuInvalidTime != 0) {
    // Shown as wall-clock milliseconds, as a reader of the reply expects.
    info->set_invalidtime(CurrentTimeMillis() - (now - std::min(slot.zivuInvalidTime, now)));
  }
  if (slot.usable(now)) info->set_valid(1);
  FillPeer(slot.binding, info);
}

}  // namespace

void FillCidInfo(CidCache& cache, uint32_t cid, GetCidInfoResponse* reply) {
  const ContainerTable::Locked table = cache.LockTable();
  const CidCacheEntry* entry = table.Peek(cid);
  reply->set_status(entry != nullptr ? 0 : ENOENT);
  if (entry == nullptr) return;
  reply->set_cid(cid);
  reply->set_valid(entry->valid);
  // Shown as wall-clock seconds, as a reader of the reply expects.
  const uint64_t now = CoarseMonotonicSeconds();
  const uint64_t age = now - std::min(entry->addedTime, now);
  reply->set_addedtime(static_cast<uint32_t>(CurrentTimeSeconds() - age));
  // Index 0 means that no master is known, so masterinfo is then left out.
  if (entry->master != 0)
    FillServerEntry(table.servers(), entry->master, reply->mutable_masterinfo());
  for (const CidCacheEntry::Replica& replica : entry->replicas()) {
    FillServerEntry(table.servers(), replica.server, reply->add_serverinfo());
  }
}

void ResetCidCacheEntry(CidCache& cache, uint32_t cid, ClientDebugResponse* reply) {
  const ContainerTable::Locked table = cache.LockTable();
  CidCacheEntry* entry = table.Peek(cid);
  // Takes effect through Expired, which disregards it for a record that is pinned or still being
  // filled, and when the lifetime setting is 0.
  if (entry != nullptr) entry->stale = true;
  reply->set_status(entry != nullptr ? 0 : ENOENT);
}

void InvalidateServerEntry(CidCache& cache, uint32_t index, ClientDebugResponse* reply) {
  const ContainerTable::Locked table = cache.LockTable();
  ServerTable& servers = table.servers();
  const bool known = index < static_cast<uint32_t>(servers.size());
  // The range test comes first, so an index outside the table never reaches the cast or
  // Invalidate.
  reply->set_status(known && servers.Invalidate(static_cast<int>(index)) ? 0 : ENOENT);
}

void FillZivuInfo(const CidCache& cache, int index, GetZivuInfoResponse* reply) {
  const ZivuTable::State table = cache.zivuTable().Snapshot();
  const int size = static_cast<int>(table.slots.size());
  const auto isSlot = [size](int i) { return i >= 0 && i < size; };
  // Index 0 succeeds even on an empty table, because it asks for the table and not for slot 0.
  reply->set_status(index == 0 || isSlot(index) ? 0 : ENOENT);
  if (index != 0) {
    if (isSlot(index)) FillZivuEntry(table, index, reply->add_zivuinfo());
    return;
  }
  if (isSlot(table.masterZivuIdx)) {
    FillZivuEntry(table, table.masterZivuIdx, reply->mutable_masterzivuinfo());
  }
  // A current index of 0 is left out of the reply, whereas the master index may be 0.
  if (table.curZivu != 0 && isSlot(table.curZivu)) {
    FillZivuEntry(table, table.curZivu, reply->mutable_curzivuinfo());
  }
  for (int i = 0; i < size; ++i) FillZivuEntry(table, i, reply->add_zivuinfo());
}

}  // namespace vekt::fs
