// What a worker thread makes of a queued replication operation: the tables resolved and opened,
// one request to the table service as the admin's connection, the tables closed, then the
// callback, once.
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/repl_handle.h"
#include "client/connect.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

constexpr std::string_view kClusterPrefix = "/vekt/";

// A table path split into its cluster and the path within it.
struct Resolved {
  std::string cluster;
  std::string path;

  bool operator==(const Resolved&) const = default;
};

// "/vekt/CLUSTER/rest" is `rest` of that cluster; any other path is of the default cluster.
std::optional<Resolved> Resolve(const char* raw) {
  const std::string_view given = raw;
  Resolved out{.cluster = fs::parseClusterName(given), .path = {}};
  if (out.cluster.empty()) return std::nullopt;
  if (given.starts_with(kClusterPrefix)) {
    const std::string_view rest = given.substr(kClusterPrefix.size());
    if (!rest.starts_with(out.cluster)) return std::nullopt;
    out.path = rest.substr(out.cluster.size());
  } else {
    out.path = given;
  }
  if (out.path.empty()) return std::nullopt;
  return out;
}

// A table opened through its cluster's client, closed with the operation.
struct OpenTable {
  fs::VekClient* client = nullptr;
  fs::InodeRef inode;

  ~OpenTable() {
    if (!inode) return;
    class fs::FileSync& sync = *client;  // Not the enumerator.
    (void)sync.Close(std::move(inode), true);
  }
  const fs::Fid& fid() const { return inode->primaryFid(); }
};

int Open(const Resolved& table, OpenTable* out) {
  int err = 0;
  out->client = fs::GetVekClient(table.cluster.c_str(), &err);
  if (out->client == nullptr) return err != 0 ? err : ENOENT;
  out->inode = out->client->tableOpener().OpenTable(table.path, nullptr, &err);
  if (err == 0 && !out->inode) err = EIO;
  return err;
}

// Which of the pair an operation opens, and which it only resolves.
struct Shape {
  bool opensSource;
  bool opensReplica;
};

Shape ShapeOf(VDB_REPL_OP_TYPE op) {
  switch (op) {
    case UPSTREAM_ADD:
      return {true, true};
    case UPSTREAM_REMOVE:
      return {false, true};
    default:
      return {true, false};
  }
}

int Fail(int code, const char* message) {
  VEKT_TRACE(LibHdfsApi, Err, "%s", message);
  return code;
}

// The operation on a source and a replica, up to the table service's answer.
int RunPair(const VektDBReplHandle& op, OpenTable& source, OpenTable& replica) {
  const Shape shape = ShapeOf(op.replType);
  const std::optional<Resolved> src = Resolve(op.param.table);
  if (!src) return Fail(VDB_REPL_SOURCE_INVALID, "source table not valid");
  if (shape.opensSource && Open(*src, &source) != 0) {
    return Fail(VDB_REPL_SOURCE_INVALID, "source table cannot open");
  }
  const std::optional<Resolved> dst = Resolve(op.param.replica);
  if (!dst) return Fail(VDB_REPL_REPLICA_INVALID, "replica table not valid");
  if (shape.opensReplica && Open(*dst, &replica) != 0) {
    return Fail(VDB_REPL_REPLICA_INVALID, "replica table cannot open");
  }
  if (*src == *dst) return Fail(VDB_REPL_SAME_TABLE, "Error source and replica are the same table");

  switch (op.replType) {
    case UPSTREAM_ADD: {
      fs::TableUpstreamDesc desc;
      desc.set_clustername(src->cluster);
      desc.set_tablepath(src->path);
      fs::GetTableSchemaResponse attrs;
      if (source.client->tableAdmin().GetTableAttr(source.fid(), false, false, &attrs) == 0) {
        desc.set_tableuuid(attrs.uuid());
      }
      uint64_t vn = 0;  // The admin has the replica's tablets take it up.
      return replica.client->tableAdmin().AddTableUpstream(replica.fid(), desc, &vn);
    }
    case UPSTREAM_REMOVE: {
      fs::TableUpstreamDesc desc;
      desc.set_clustername(src->cluster);
      desc.set_tablepath(src->path);
      return replica.client->tableAdmin().RemoveTableUpstream(replica.fid(), desc);
    }
    case REPLICA_REMOVE: {
      fs::TableReplicaDesc desc;
      desc.set_clustername(dst->cluster);
      desc.set_tablepath(dst->path);
      return source.client->tableAdmin().RemoveTableReplica(source.fid(), desc);
    }
    case REPLICA_PAUSE:
    case REPLICA_RESUME: {
      fs::TableReplicaDesc desc;
      desc.set_ispaused(op.replType == REPLICA_PAUSE);
      uint64_t vn = 0;
      const int err = source.client->tableAdmin().EditTableReplica(
          source.fid(), dst->cluster.c_str(), dst->path.c_str(), nullptr, desc, false, &vn);
      if (err == 0) source.client->tableOpener().RefreshTabletsSchema(source.fid(), vn);
      return err;
    }
    default:
      return ENOSYS;
  }
}

// What the table service's answer means to the caller of the operation.
int32_t Outcome(VDB_REPL_OP_TYPE op, int err) {
  if (err == ENOSYS) return VDB_REPL_NOT_SUPPORTED;
  if (op == UPSTREAM_ADD && err == EEXIST) return VDB_REPL_UPSTREAM_EXISTS;
  if (op == REPLICA_REMOVE && err == ENOENT) return VDB_REPL_NO_REPLICA;
  if (op == UPSTREAM_REMOVE && err == ENOENT) return VDB_REPL_NO_UPSTREAM;
  return err;
}

}  // namespace

void VektDBReplHandle::doWork() {
  VektDBAdminHandle* const admin = vdbAdmin;
  int err = 0;
  {
    // The tables are closed before the callback, as the connection's user; the thread then
    // gets its own back.
    fs::ScopedUser asConnection;
    err = admin->vdbConn->SetThreadUser();
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", fs::STRERROR(err), err);
    } else {
      OpenTable source;
      OpenTable replica;
      err = Outcome(replType, RunPair(*this, source, replica));
    }
  }
  const VdbReplPairCb cb = pairCb;
  void* const context = userContext;
  const char* const src = param.table;
  const char* const dst = param.replica;
  // The handle is the operation's own: nothing reads it after the callback.
  delete this;
  cb(err, admin, src, dst, context);
  FlushThreadTrace();
  admin->replicationDone();
}

}  // namespace vekt::db
