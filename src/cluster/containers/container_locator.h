#pragma once

#include <cstdint>
#include <span>

#include "cluster/containers/container_table.h"

namespace vekt::fs {

class ContainerSource;
class RpcBinding;
class ZivuClient;

// Says where to send a container's requests, and learns from those that fail. Thread-safe. A
// `serverId` is the index of a server in this cache; bindings stay valid for ever.
class ContainerLocator {
 public:
  ContainerLocator(ContainerSource& source, ZivuClient& zivu) : source_(source), zivu_(zivu) {}

  // A connection to the master for an update, else to the nearest usable copy; null with `*err` set
  // on failure. Blocks on a miss or when no server is usable: three attempts on a soft mount (then
  // ENODEV), without limit on a hard one. `forceSoftMount` also accepts a master that is down.
  // A `position` of 0 or more asks for that server of the container's record, counted in the
  // record's order, whatever the access: EINVAL beyond its servers, ENODEV when it is down.
  RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId, int* err,
                         bool forceSoftMount = false, int position = -1);

  // The same if the cache can answer at once, else null. Never blocks, so any thread may call it.
  RpcBinding* GetCachedBinding(uint32_t cid, bool isUpdate, int* serverId);
  // The same, under one hold of the table, but null also when the cached record of `cid` itself is
  // a snapshot's or a mirror's, whose requests go to its copies.
  RpcBinding* GetCachedBindingOfOriginal(uint32_t cid, bool isUpdate, int* serverId);

  // All connections of the chosen server, valid while the cache lives; empty on failure.
  std::span<RpcBinding* const> GetAllBindings(uint32_t cid, bool isUpdate, int* err);
  // The same if the cache can answer at once, else empty. Never blocks, so any thread may call it.
  std::span<RpcBinding* const> GetCachedAllBindings(uint32_t cid, bool isUpdate);
  // Where this client starts among a server's connections for `cid`, by the configured rule.
  uint32_t ConnectionHashKey(uint32_t cid);

  RpcBinding* GetBindingAt(int serverId);
  bool IsServerAlive(int serverId);

  // The server did not answer: marks it down for all containers. Returns how many servers the
  // container has left; 0 when its record is gone.
  int RemoveServer(uint32_t cid, bool isUpdate, int serverId);

  // The server denies having the container: reads avoid it for a minute.
  void HandleEnodevForCid(uint32_t cid, const RpcBinding* binding, bool isUpdate, int serverId);

  // Tells ZIVU that the container's master failed, and adopts the record that it answers with.
  // Blocks. Returns 0 when ZIVU took the report, -1 for a binding without a peer, else an errno.
  int ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId);

 private:
  struct Request {
    const char* caller;
    uint32_t cid;
    bool isUpdate;
    bool forceSoftMount;
    int position;  // A server of the record to take, or -1.
  };

  RpcBinding* CachedBinding(uint32_t cid, bool isUpdate, int* serverId, bool ofOriginal = false);
  // The index of a usable server, with `table` locked; 0 with `*err` set otherwise.
  int ChooseServer(ContainerTable::Locked& table, const Request& request, int* err);
  void AwaitServer(ContainerTable::Locked& table, CidCacheEntry* entry, const Request& request,
                   int tries);

  ContainerSource& source_;
  ZivuClient& zivu_;
};

}  // namespace vekt::fs
