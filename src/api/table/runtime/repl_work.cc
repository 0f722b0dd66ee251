// What a worker thread makes of a queued replication operation: the tables resolved and opened,
// one request to the table service as the admin's connection, the tables closed, then the
// callback, once.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/cluster_table.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/repl_handle.h"
#include "api/table/runtime/repl_lists.h"
#include "client/connect.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/thread_pool.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

// A table path split into its cluster and the path within it.
struct Resolved {
  std::string cluster;
  std::string path;

  bool operator==(const Resolved&) const = default;
};

// The table's cluster and its path there; none without a cluster or a path.
std::optional<Resolved> Resolve(const char* raw) {
  char cluster[kClusterTableBuffer];
  char path[kClusterTableBuffer];
  if (vdb_set_cluster_table(raw, cluster, path) != 0 || path[0] == '\0') return std::nullopt;
  return Resolved{.cluster = cluster, .path = path};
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
  return vdb_set_client_inode(table.cluster.c_str(), table.path.c_str(), &out->client, &out->inode);
}

// Which tables an operation opens, and which it only resolves.
struct Shape {
  bool opensSource;
  bool opensReplica;
};

Shape ShapeOf(VDB_REPL_OP_TYPE op) {
  switch (op) {
    case REPLICA_ADD:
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

// The table's attributes, as the replication requests need them.
int Attributes(const OpenTable& table, fs::GetTableSchemaResponse* attrs) {
  return table.client->tableAdmin().GetTableAttr(table.fid(), false, false, attrs);
}

// The id of a family in the source's schema, 0 for one the schema lacks even once refreshed.
int32_t FamilyId(OpenTable& source, const std::string& family) {
  int32_t id = 0;
  // The schema looks a terminated name up; one with a zero byte inside names no family.
  if (family.find('\0') != std::string::npos ||
      source.client->SchemaOf(*source.inode).GetFamilyId(family.c_str(), &id) != 0) {
    return 0;
  }
  return id;
}

constexpr char kNoFamily[] = "Error specified column family not in the source table";

// Every family of the columns must be one of the source's, whether or not all of them go.
int CheckFamilies(const VektDBReplParam& param, OpenTable& source) {
  for (const auto& entry : param.cfmap) {
    if (FamilyId(source, entry.first) == 0) return Fail(VDB_REPL_NO_COLUMN, kNoFamily);
  }
  return 0;
}

// The columns, by the source's family ids, unless every family goes. A family the source's
// schema cannot name would travel as id 0, which no table has.
int AddFamilies(const VektDBReplParam& param, OpenTable& source, fs::TableReplicaDesc* desc) {
  if (param.allowAllCf) return 0;
  for (const auto& [family, qualifiers] : param.cfmap) {
    const int32_t id = FamilyId(source, family);
    if (id == 0) return Fail(VDB_REPL_NO_COLUMN, kNoFamily);
    fs::Qualifier& entry = *desc->add_qualifiers();
    entry.set_family(id);
    for (const std::string& qualifier : qualifiers) entry.add_qualifiers(qualifier);
  }
  return 0;
}

// The options the caller set, and only those.
void AddOptions(const VektDBReplParam& param, fs::TableReplicaDesc* desc) {
  if (param.is_compress_set) {
    const int wire = WireCompression(param.compress);
    if (wire >= 0) desc->set_compressonwire(static_cast<fs::FileCompressionType>(wire));
  }
  if (param.is_encrpt_set) desc->set_encryptonwire(param.encrpt);
  if (param.is_pause_set) desc->set_ispaused(param.pause);
  if (param.is_throttle_set) desc->set_throttle(param.throttle);
  if (param.is_sync_set) desc->set_synchronous(param.sync);
}

constexpr char kClassName[] = "VektDB";

// What an operation ran to, for the callback: the table service's answer, or an early failure.
struct Ran {
  int err = 0;
  // The table service answered the request.
  bool sent = false;
  int dcinfo = fs::DC_NOT_DETERMINED;
};

// The operation, up to the table service's answer.
Ran Run(const VektDBReplHandle& op, OpenTable& source, OpenTable& replica) {
  const VektDBReplParam& param = op.param;
  const Shape shape = ShapeOf(op.replType);
  Ran ran;
  const auto early = [&](int err) {
    ran.err = err;
    return ran;
  };
  const auto sent = [&](int err) {
    ran.err = err;
    ran.sent = true;
    return ran;
  };
  if (op.replType == REPLICA_LIST) {
    const std::optional<Resolved> listed = Resolve(param.table);
    if (!listed) return early(Fail(VDB_REPL_SOURCE_INVALID, "source table not valid"));
    if (Open(*listed, &source) != 0) {
      return early(Fail(VDB_REPL_SOURCE_INVALID, "source table cannot open"));
    }
    TableListResponse& list = *op.stat;
    list.cluster = listed->cluster;
    list.tbl = listed->path;
    // No schema version of ours is asked to be current.
    return sent(source.client->tableOpener().ListTableReplicas(
        source.fid(), true, false, param.refreshnow, false, false, 0, &list.rlistResp));
  }
  if (op.replType == UPSTREAM_LIST) {
    const std::optional<Resolved> listed = Resolve(param.replica);
    if (!listed) return early(Fail(VDB_REPL_REPLICA_INVALID, "replica table not valid"));
    if (Open(*listed, &replica) != 0) {
      return early(Fail(VDB_REPL_REPLICA_INVALID, "replica table cannot open"));
    }
    op.stat->uflag = true;
    return sent(
        replica.client->tableAdmin().ListTableUpstreams(replica.fid(), &op.stat->ulistResp));
  }
  const std::optional<Resolved> src = Resolve(param.table);
  if (!src) return early(Fail(VDB_REPL_SOURCE_INVALID, "source table not valid"));
  if (shape.opensSource && Open(*src, &source) != 0) {
    return early(Fail(VDB_REPL_SOURCE_INVALID, "source table cannot open"));
  }
  const std::optional<Resolved> dst = Resolve(param.replica);
  if (!dst) return early(Fail(VDB_REPL_REPLICA_INVALID, "replica table not valid"));
  if (shape.opensReplica && Open(*dst, &replica) != 0) {
    return early(Fail(VDB_REPL_REPLICA_INVALID, "replica table cannot open"));
  }
  if (*src == *dst) {
    return early(Fail(VDB_REPL_SAME_TABLE, "Error source and replica are the same table"));
  }

  switch (op.replType) {
    case REPLICA_ADD:
    case SETUP_AUTO: {
      fs::TableReplicaDesc desc;
      desc.set_replicaclassname(kClassName);
      desc.set_clustername(dst->cluster);
      desc.set_tablepath(dst->path);
      if (op.replType == REPLICA_ADD) {
        fs::GetTableSchemaResponse target;
        if (Attributes(replica, &target) == 0) desc.set_tableuuid(target.uuid());
      }
      // Without the source's attributes its bulk load cannot be checked.
      fs::GetTableSchemaResponse attrs;
      if (const int err = Attributes(source, &attrs); err != 0) {
        VEKT_TRACE(LibHdfsApi, Err, "Error getting the source table attributes: %s(%d)",
                   fs::STRERROR(err), err);
        return early(err);
      }
      if (op.replType == REPLICA_ADD && attrs.attr().bulkload()) {
        return early(Fail(VDB_REPL_BULKLOAD, "Error source table bulkload flag is true"));
      }
      if (const int err = CheckFamilies(param, source); err != 0) return early(err);
      if (const int err = AddFamilies(param, source, &desc); err != 0) return early(err);
      AddOptions(param, &desc);
      uint64_t vn = 0;
      int err = 0;
      if (op.replType == REPLICA_ADD) {
        err = source.client->tableAdmin().AddTableReplica(source.fid(), desc, nullptr, &vn, nullptr,
                                                          nullptr, nullptr);
      } else {
        desc.set_rstate(fs::REPLICA_STATE_WAIT_TILL_BULKLOAD);
        fs::TableReplAutoSetupInfo setup;
        setup.set_multimaster(param.multimaster);
        setup.set_useexistingreplica(param.ereplica);
        err = source.client->tableAdmin().AddTableReplica(source.fid(), desc, &setup, &vn,
                                                          &ran.dcinfo, nullptr, nullptr);
      }
      if (err == 0) source.client->tableOpener().RefreshTabletsSchema(source.fid(), vn);
      return sent(err);
    }
    case REPLICA_EDIT: {
      fs::TableReplicaDesc desc;
      if (const int err = AddFamilies(param, source, &desc); err != 0) return early(err);
      AddOptions(param, &desc);
      if (param.is_newreplica_set) {
        const std::optional<Resolved> moved = Resolve(param.newreplica);
        if (!moved) return early(Fail(VDB_REPL_NEW_REPLICA_INVALID, "new replica not valid"));
        OpenTable target;
        if (Open(*moved, &target) != 0) {
          return early(Fail(VDB_REPL_NEW_REPLICA_INVALID, "new replica cannot open"));
        }
        fs::GetTableSchemaResponse attrs;
        if (Attributes(target, &attrs) == 0) {
          desc.set_tableuuid(attrs.uuid());
          desc.set_clustername(moved->cluster);
          desc.set_tablepath(moved->path);
        }
      }
      uint64_t vn = 0;
      const int err = source.client->tableAdmin().EditTableReplica(
          source.fid(), dst->cluster.c_str(), dst->path.c_str(), nullptr, desc, param.allowAllCf,
          &vn);
      if (err == 0) source.client->tableOpener().RefreshTabletsSchema(source.fid(), vn);
      return sent(err);
    }
    case UPSTREAM_ADD: {
      fs::TableUpstreamDesc desc;
      desc.set_clustername(src->cluster);
      desc.set_tablepath(src->path);
      fs::GetTableSchemaResponse attrs;
      if (Attributes(source, &attrs) == 0) desc.set_tableuuid(attrs.uuid());
      uint64_t vn = 0;  // The admin has the replica's tablets take it up.
      return sent(replica.client->tableAdmin().AddTableUpstream(replica.fid(), desc, &vn));
    }
    case UPSTREAM_REMOVE: {
      fs::TableUpstreamDesc desc;
      desc.set_clustername(src->cluster);
      desc.set_tablepath(src->path);
      return sent(replica.client->tableAdmin().RemoveTableUpstream(replica.fid(), desc));
    }
    case REPLICA_REMOVE: {
      fs::TableReplicaDesc desc;
      desc.set_clustername(dst->cluster);
      desc.set_tablepath(dst->path);
      return sent(source.client->tableAdmin().RemoveTableReplica(source.fid(), desc));
    }
    case REPLICA_PAUSE:
    case REPLICA_RESUME: {
      fs::TableReplicaDesc desc;
      desc.set_ispaused(op.replType == REPLICA_PAUSE);
      uint64_t vn = 0;
      const int err = source.client->tableAdmin().EditTableReplica(
          source.fid(), dst->cluster.c_str(), dst->path.c_str(), nullptr, desc, false, &vn);
      if (err == 0) source.client->tableOpener().RefreshTabletsSchema(source.fid(), vn);
      return sent(err);
    }
    default:
      return sent(ENOSYS);
  }
}

// What the table service's answer means to the caller of the operation. An early failure's code
// stands as it is.
int32_t Outcome(VDB_REPL_OP_TYPE op, const Ran& ran) {
  if (!ran.sent) return ran.err;
  // A set-up is of use only when the replica's cluster copies the data directly.
  if (op == SETUP_AUTO && ran.dcinfo != fs::DC_ENABLED) return VDB_REPL_NO_DIRECT_COPY;
  const int err = ran.err;
  if (err == ENOSYS) return VDB_REPL_NOT_SUPPORTED;
  if (op == REPLICA_ADD && err == EEXIST) return VDB_REPL_REPLICA_EXISTS;
  if (op == UPSTREAM_ADD && err == EEXIST) return VDB_REPL_UPSTREAM_EXISTS;
  if (op == REPLICA_REMOVE && err == ENOENT) return VDB_REPL_NO_REPLICA;
  if (op == UPSTREAM_REMOVE && err == ENOENT) return VDB_REPL_NO_UPSTREAM;
  return err;
}

}  // namespace

int ListedColumns(const TableDesc& entry, std::vector<std::string>* texts) {
  fs::ScopedUser asListed(entry.user);
  OpenTable source;
  if (entry.cluster.empty() || Open(Resolved{entry.cluster, entry.tbl}, &source) != 0) {
    return Fail(VDB_REPL_SOURCE_INVALID, "source table cannot open");
  }
  fs::TableSchema& schema = source.client->SchemaOf(*source.inode);
  for (const fs::Qualifier& column : entry.desc.qualifiers()) {
    const std::optional<std::string> family = schema.GetFamilyName(column.family());
    if (!family) return Fail(VDB_REPL_NO_COLUMN, kNoFamily);
    if (column.qualifiers_size() == 0) texts->push_back(*family);
    for (const std::string& qualifier : column.qualifiers()) {
      texts->push_back(*family + ":" + qualifier);
    }
  }
  return 0;
}

void VektDBReplHandle::doWork() {
  VektDBAdminHandle* const admin = vdbAdmin;
  const VDB_REPL_OP_TYPE op = replType;
  if (op > SETUP_AUTO) {
    // Nothing to run and no callback to run it for; the handle stays its owner's.
    isInq.store(false);
    admin->replicationDone();
    return;
  }
  // The operation opens its tables and waits for the server's replies: the handles that this
  // worker took with this one go to other workers meanwhile, rather than wait behind it. It takes
  // no turns, so no order is given up.
  fs::VektThreadPool::LetOthersTakeTheRest();
  int err = 0;
  bool sent = false;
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
      // Entries read the source table as the listing's user.
      if (stat) stat->user = fs::ThreadUser::Capture();
      const Ran ran = Run(*this, source, replica);
      sent = ran.sent;
      err = Outcome(op, ran);
    }
  }
  void* const context = userContext;
  if (onDescriptor()) {
    // Once idle, the descriptor is its caller's again: the callback may queue it anew or destroy
    // it, so nothing of it is read after this.
    const VdbReplDescCb cb = descCb;
    isInq.store(false);
    cb(err, CHandleOf(admin), cHandle(), context);
  } else if (op == REPLICA_LIST || op == UPSTREAM_LIST) {
    // The walk reads the reply through the iterator, so the handle goes only after the callback;
    // an early failure hands out none.
    hb_repl_desc_iter_t iter = sent ? stat.get() : nullptr;
    if (op == REPLICA_LIST) {
      listReplicaCb(err, CHandleOf(admin), param.table, iter, param.refreshnow, context);
    } else {
      listUpstreamCb(err, CHandleOf(admin), param.replica, iter, context);
    }
    delete this;
  } else {
    const VdbReplPairCb cb = pairCb;
    const char* const src = param.table;
    const char* const dst = param.replica;
    // The handle is the operation's own: nothing reads it after the callback.
    delete this;
    cb(err, CHandleOf(admin), src, dst, context);
  }
  FlushThreadTrace();
  admin->replicationDone();
}

}  // namespace vekt::db
