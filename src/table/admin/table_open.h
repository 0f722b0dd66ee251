// Opening a table by path or by fid: its inode, held for the caller, with its schema loaded so
// that reads and writes can start at once. Also what a change to a table's families has the
// client refresh.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "cluster/fid.h"
#include "file/inode/inode_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class FileCaches;
class FileSync;
class Inode;
class TableReplicaListResponse;
class PathResolver;
struct IndexSyncState;
struct VekClntFileAttr;

// The gateways of a cluster: per gateway how many addresses it has, and all the addresses in
// gateway order with each one's port.
struct GatewayIps {
  std::vector<uint32_t> hosts;
  std::vector<IpAddr> ips;
  std::vector<uint16_t> ports;
};

// Thread-safe; every operation blocks its caller.
class VEKT_EXPORT TableOpener {
 public:
  TableOpener(ClientCore& core, FileCaches& caches, AttrReader& attrs, PathResolver& paths,
              class FileSync& sync)
      : core_(core), caches_(caches), attrs_(attrs), paths_(paths), sync_(sync) {}

  // The table at `path`, held, or empty with the error in `*ret`. A path whose cached fid proves
  // stale is dropped from the caches and looked up once more. `trailpath` is as for a lookup.
  InodeRef OpenTable(std::string_view path, std::string* trailpath, int* ret);

  // The table or index table `fid`, held, or empty with the error in `*ret`: EINVAL for what is no
  // table, ENFILE when its inode has too many holds. `fidAttr`, if given and valid, spares the
  // attribute request. `forceRefresh` loads the schema even if the cached one is fresh.
  InodeRef OpenTableWithFid(const Fid& fid, const VekClntFileAttr* fidAttr, int* ret,
                            bool forceRefresh);

  // Brings the cached schema of a table up to date, whether or not it is open. Best effort.
  // False when the table could not be held for it.
  bool RefreshTableSchema(const Fid& table);
  // The table's replicas or, with `getSindexes`, its secondary indexes, into `reply`. An index
  // listing without statistics is answered from the table's cache of them when it can be;
  // `refreshNow` with `wantStats` adds what the other containers of the volume report.
  [[nodiscard]] int ListTableReplicas(const Fid& table, bool wantStats,
                                      bool skipFieldsReadPermCheck, bool refreshNow,
                                      bool getSindexes, bool getCompactInfo, uint64_t vn,
                                      TableReplicaListResponse* reply);
  // The secondary indexes of an open table, from its cache or the server, once more after a schema
  // refresh if the first request fails.
  [[nodiscard]] int GetTableIndices(const Fid& table, Inode& inode,
                                    TableReplicaListResponse* results);
  // Whether the replicas and secondary indexes of the open table `inode` have caught up with the
  // caller's latest put time, from a listing of them with their statistics. `*state` is written
  // only when the listing succeeds.
  [[nodiscard]] int HaveIndexesSynced(Inode& inode, int64_t maxPutTs, IndexSyncState* state);

  // Asks the server of `file`'s container for the gateways of `dstClusterName` (null: this
  // cluster). `*out` is empty unless it succeeds with some; `source`, if given, gets where the
  // server found them whenever the reply says.
  [[nodiscard]] int GetGatewayIps(const char* dstClusterName, std::string_view file, bool skipCache,
                                  GatewayIps* out, uint32_t* source);

  // Has every tablet of the table move to schema version `vn`. Best effort.
  void RefreshTabletsSchema(const Fid& table, uint64_t vn);

  // Runs as each open by path starts; the tables area starts the client's periodic put-buffer
  // flusher there. Set once, before the first open.
  void SetOnOpen(std::function<void()> onOpen) { onOpen_ = std::move(onOpen); }

 private:
  InodeRef Open(const Fid& fid, const VekClntFileAttr* fidAttr, bool forceRefresh,
                std::string_view name, int* ret);

  ClientCore& core_;
  FileCaches& caches_;
  AttrReader& attrs_;
  PathResolver& paths_;
  class FileSync& sync_;  // Named so: a message enumeration has a value of that name.
  std::function<void()> onOpen_;
};

}  // namespace vekt::fs
