// The table service: the administration of tables, their families and their tablets. It refuses
// what a real server refuses: more than 64 families, a change of a table's type after creation, a
// split of a tablet too small to cut, a policy tag that the cluster does not allow.
#include <algorithm>
#include <cstdint>
#include <random>

#include "minicluster/model/catalog.h"
#include "minicluster/model/row_cells.h"
#include "minicluster/model/tree.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"
#include "proto/error.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/zsicommon.pb.h"

namespace vekt::fs::minicluster {
namespace {

// The same limit serves replicas and upstreams. Each check runs before the append, so with 63
// entries a 64th is accepted, and with 64 the next is refused with E2BIG.
constexpr int kMostFamilies = 64;

// The attributes are kept in the record as serialized bytes, and this returns a decoded copy. A
// change to the copy reaches the table only through set_attr and a Save, as ModifyAttributes does
// it.
TableAttr AttrOf(const TableRecord& table) {
  TableAttr attr;
  attr.ParseFromString(table.attr());
  return attr;
}

// The id and name in the family's record win over whatever the stored attribute bytes say.
// CreateFamily and ModifyFamily store the client's attributes as sent, so without these two
// overrides a reader could be given a missing id or an outdated name.
ColumnFamilyAttr FamilyAttrOf(const TableFamily& family) {
  ColumnFamilyAttr attr;
  attr.ParseFromString(family.attr());
  attr.mutable_schfamily()->set_id(family.id());
  attr.mutable_schfamily()->set_name(family.name());
  return attr;
}

// Two 64-bit draws are printed as 32 hexadecimal digits without dashes. The zero padding keeps the
// length fixed even for small numbers, and with the closing null the text takes 33 of the 40
// bytes.
std::string NewUuid() {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mutex;
  // Each draw changes the state of the generator, which all threads share, so both draws are made
  // under the lock.
  const std::lock_guard lock(mutex);
  const uint64_t a = random(), b = random();
  char text[40];
  snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
           static_cast<unsigned long long>(b));
  return text;
}

// The table whose own container this node holds.
TableRecord ServedTable(Call& call, const FidMsg& fid) {
  call.Container(fid.cid());
  return LoadTable(call.txn, fid);
}

// A policy tag that the cluster does not allow is refused with its detail.
template <typename Reply>
void RequireTaggable(const TableRecord& table, const SecurityPolicyIds& tags, Reply& reply) {
  for (const uint32_t id : tags.ids()) {
    // The table lists the policies that are refused, so an id that is not listed passes. With 7
    // listed and tags 3 and 7 asked for, 3 passes and 7 is refused with EPERM. The detail goes
    // into the reply before the throw and names the first refused id, not all of them.
    if (std::ranges::count(table.untaggablepolicies(), id) == 0) continue;
    ExtendedError& detail = *reply.mutable_eerror();
    detail.set_ecode(ErrSecurityPolicyTaggingNotAllowed);
    detail.set_emsg("policy may not be tagged");
    detail.set_esecuritypolicyid(id);
    throw Refusal{EPERM};
  }
}

// With skipdirconnect the table starts as an orphan, which CraftNextTablet may extend and
// ConnectTable later links; otherwise it is linked under its name at once. Both branches yield a
// record that the common tail completes with attributes, access expressions, version and uuid
// before it is saved.
void CreateTableEntry(Call& call, const TableCreateRequest& request, TableCreateResponse& reply) {
  Inode directory = call.Target(request.parent());
  Require(IsDirectory(directory), ENOTDIR);
  RequirePermission(call.caller, directory, kMayWrite | kMayExecute);
  TableRecord table;
  if (request.skipdirconnect()) {
    // Named later, when it is linked; its first tablet ends where the first split key begins.
    Require(!request.has_name(), EINVAL);
    // Leaving the end key out is allowed, but giving an empty one is not: an empty end key is what
    // marks a table's last tablet, as MergeTablet tests it, so it cannot say where a first tablet
    // ends before others.
    Require(!request.has_endkeyforinitialtablet() || !request.endkeyforinitialtablet().empty(),
            EINVAL);
    table = CreateOrphanTable(call.txn, call.caller, directory, request.sattr(),
                              request.endkeyforinitialtablet());
  } else {
    Require(request.has_name() && !request.name().empty(), EINVAL);
    // The end key belongs to the orphan branch alone. With a name it is refused rather than
    // silently ignored.
    Require(!request.has_endkeyforinitialtablet(), EINVAL);
    Require(!Lookup(call.txn, call.caller, directory, request.name()).has_value(), EEXIST);
    // Owned by the caller, with the mode it asked for, as a file it creates would be.
    table = CreateTable(call.txn, call.caller, directory, request.name(), request.sattr(), {});
  }
  TableAttr attr = request.tattr();
  if (request.tattr().has_securitypolicyidtags())
    RequireTaggable(table, request.tattr().securitypolicyidtags(), reply);
  // The attributes are stored as the client gave them, with nothing merged in. This is where the
  // JSON and stream kinds are settled, since ModifyAttributes refuses to change either.
  table.set_attr(attr.SerializeAsString());
  if (request.has_tableaces()) table.set_aces(request.tableaces().SerializeAsString());
  // ModifyAttributes adds one for each change it accepts, so the first change after creation
  // answers with version 2.
  table.set_attrversion(1);
  table.set_uuid(NewUuid());
  Save(call.txn, table);
  *reply.mutable_child() = table.fid();
  *reply.mutable_tablet() = TabletsFrom(call.txn, table.fid(), "", 1).front().fid();
}

void CraftNextTablet(Call& call, const TabletCraftRequest& request, TabletCraftResponse& reply) {
  const TableRecord table = ServedTable(call, request.table());
  // Tablets can be crafted only between the table's creation as an orphan and its link into a
  // directory. Once ConnectTable has cleared the flag, this answers EPERM.
  Require(table.orphan(), EPERM);
  *reply.mutable_tablet() =
      CraftTablet(call.txn, table.fid(), request.startkey(), request.endkey(), request.prevcid())
          .fid();
}

// A name that is taken is refused here, for the table had none until now.
void ConnectTable(Call& call, const DirConnectRequest& request, DirConnectResponse&) {
  Inode directory = call.Target(request.parent());
  Require(IsDirectory(directory), ENOTDIR);
  RequirePermission(call.caller, directory, kMayWrite | kMayExecute);
  Require(!request.name().empty(), EINVAL);
  // LoadTable is used here and not ServedTable, so the table's own container is not asked for: the
  // call is directed at the parent directory.
  TableRecord table = LoadTable(call.txn, request.child());
  // A table that is already linked gives EEXIST, the same code as a taken name, so connecting the
  // same table twice fails even under a different, free name.
  Require(table.orphan(), EEXIST);
  Require(!Lookup(call.txn, call.caller, directory, request.name()).has_value(), EEXIST);
  Inode child = LoadInode(call.txn, table.fid());
  Attach(call.txn, directory, request.name(), child);
  // Clearing the flag closes the table to further crafting and to a second link. It must be saved
  // in the same transaction as the new directory entry, or the two would disagree.
  table.set_orphan(false);
  Save(call.txn, table);
}

// The same replica: the same cluster and path, or the same index or change-log topic.
bool SameReplica(const TableReplicaDesc& a, const TableReplicaDesc& b) {
  // One side with index information is enough to compare as indexes. An unset name reads as empty,
  // so an index named "by_age" differs from a plain replica at the same path. The index test comes
  // before the topic test, and topics are compared by name alone, without cluster or path.
  if (a.has_siinfo() || b.has_siinfo()) {
    return a.siinfo().indexname() == b.siinfo().indexname() && a.tablepath() == b.tablepath();
  }
  if (a.has_topicname() || b.has_topicname()) return a.topicname() == b.topicname();
  return a.clustername() == b.clustername() && a.tablepath() == b.tablepath();
}

// The descriptions are decoded copies. A caller that changes them must hand the whole vector back
// to SaveReplicas.
std::vector<TableReplicaDesc> ReplicasOf(const TableRecord& table) {
  std::vector<TableReplicaDesc> replicas;
  for (const std::string& bytes : table.replicas()) replicas.emplace_back().ParseFromString(bytes);
  return replicas;
}

// The whole list is replaced, in the vector's order, and the schema version goes up by one. Only
// the record in memory changes: the caller must still Save it, and must read the version for its
// reply after this call.
void SaveReplicas(TableRecord& table, const std::vector<TableReplicaDesc>& replicas) {
  table.clear_replicas();
  for (const TableReplicaDesc& replica : replicas) table.add_replicas(replica.SerializeAsString());
  table.set_schemaversion(table.schemaversion() + 1);
}

void AddReplica(Call& call, const TableReplicaAddRequest& request, TableReplicaAddResponse& reply) {
  TableRecord table = ServedTable(call, request.tablefid());
  // Only the table itself may be the source, and no client names the replication user.
  Require(SameObject(request.desc().srctablefid(), table.fid()), EINVAL);
  Require(!request.autosetupinfo().has_repluser(), EPERM);
  // Which procedure goes with the replica's state.
  Require((call.invocation.procedure == TableReplicaAddProc) ==
              (request.desc().rstate() == REPLICA_STATE_REPLICATING),
          EINVAL);
  std::vector<TableReplicaDesc> replicas = ReplicasOf(table);
  for (const TableReplicaDesc& replica : replicas) {
    Require(!SameReplica(replica, request.desc()), EEXIST);
  }
  Require(replicas.size() < kMostFamilies, E2BIG);
  TableReplicaDesc& added = replicas.emplace_back(request.desc());
  // The number comes from a counter in the table and not from the length of the list, and it
  // overrides any number the client sent. If the counter stands at 4 and a replica is then
  // removed, the next one added still gets 4, so a removed replica's number is not handed out
  // again.
  added.set_idx(table.nextreplicaidx());
  table.set_nextreplicaidx(table.nextreplicaidx() + 1);
  SaveReplicas(table, replicas);
  Save(call.txn, table);
  reply.set_schemavn(table.schemaversion());
  reply.set_dcinfo(DC_SUPPORTED_NOT_ENABLED);
  reply.set_siinfo(SI_ENABLED);
}

void EditReplica(Call& call, const TableReplicaEditRequest& request,
                 TableReplicaEditResponse& reply) {
  TableRecord table = ServedTable(call, request.tablefid());
  Require(request.has_allowallcfs(), EINVAL);
  std::vector<TableReplicaDesc> replicas = ReplicasOf(table);
  // A topic name in the request selects by topic alone; otherwise cluster and path must both
  // match. The first match is edited.
  const auto it = std::ranges::find_if(replicas, [&](const TableReplicaDesc& replica) {
    return request.has_replicatopicname() ? replica.topicname() == request.replicatopicname()
                                          : replica.clustername() == request.replicaclustername() &&
                                                replica.tablepath() == request.replicatablepath();
  });
  Require(it != replicas.end(), ENOENT);
  // The merge overwrites each single field that the request sets, which could include the number.
  // Putting the old one back keeps the replica recognizable in the statuses that ReplicaStats and
  // ListReplicas report by number. Fields the request leaves out keep their values.
  const uint32_t idx = it->idx();
  it->MergeFrom(request.replica());
  it->set_idx(idx);
  SaveReplicas(table, replicas);
  Save(call.txn, table);
  reply.set_schemavn(table.schemaversion());
}

void RemoveReplica(Call& call, const TableReplicaRemoveRequest& request,
                   TableReplicaRemoveResponse&) {
  TableRecord table = ServedTable(call, request.tablefid());
  std::vector<TableReplicaDesc> replicas = ReplicasOf(table);
  const auto it = std::ranges::find_if(replicas, [&](const TableReplicaDesc& replica) {
    return SameReplica(replica, request.desc());
  });
  Require(it != replicas.end(), ENOENT);
  // The iterator may be erased only because the check above has ruled out end(). The replicas that
  // remain keep their numbers.
  replicas.erase(it);
  SaveReplicas(table, replicas);
  Save(call.txn, table);
}

bool SameUpstream(const TableUpstreamDesc& a, const TableUpstreamDesc& b) {
  return a.clustername() == b.clustername() && a.tablepath() == b.tablepath();
}

void AddUpstream(Call& call, const TableUpstreamAddRequest& request,
                 TableUpstreamAddResponse& reply) {
  TableRecord table = ServedTable(call, request.tablefid());
  for (const std::string& bytes : table.upstreams()) {
    TableUpstreamDesc upstream;
    // Upstreams are stored as serialized bytes and must be decoded to be compared. Comparing the
    // bytes would also take in the number, which is no part of an upstream's identity.
    upstream.ParseFromString(bytes);
    Require(!SameUpstream(upstream, request.desc()), EEXIST);
  }
  Require(table.upstreams_size() < kMostFamilies, E2BIG);
  TableUpstreamDesc added = request.desc();
  added.set_idx(static_cast<uint32_t>(table.upstreams_size()));
  table.add_upstreams(added.SerializeAsString());
  table.set_schemaversion(table.schemaversion() + 1);
  Save(call.txn, table);
  reply.set_schemavn(table.schemaversion());
}

void RemoveUpstream(Call& call, const TableUpstreamRemoveRequest& request,
                    TableUpstreamRemoveResponse&) {
  TableRecord table = ServedTable(call, request.tablefid());
  // This is a reference into the record, not a decoded copy as with replicas, so the erase changes
  // the table directly. The schema version therefore has to be raised here by hand, where
  // SaveReplicas would do it for replicas.
  auto& upstreams = *table.mutable_upstreams();
  const auto it = std::ranges::find_if(upstreams, [&](const std::string& bytes) {
    TableUpstreamDesc upstream;
    upstream.ParseFromString(bytes);
    return SameUpstream(upstream, request.desc());
  });
  Require(it != upstreams.end(), ENOENT);
  upstreams.erase(it);
  table.set_schemaversion(table.schemaversion() + 1);
  Save(call.txn, table);
}

void ListUpstreams(Call& call, const TableUpstreamListRequest& request,
                   TableUpstreamListResponse& reply) {
  const TableRecord table = ServedTable(call, request.tablefid());
  for (const std::string& bytes : table.upstreams()) reply.add_upstreams()->ParseFromString(bytes);
}

// Each replica's backlog as this container's tablets of the table see it: a bucket per tablet.
void ReplicaStats(Call& call, const TableReplicaStatsRequest& request,
                  TableReplicaStatsResponse& reply) {
  // The container is the one the caller names, which need not be the table's own, so the table is
  // read with LoadTable and not ServedTable.
  call.Container(request.cid());
  const TableRecord table = LoadTable(call.txn, request.tablefid());
  uint32_t tablets = 0;
  for (const TabletRecord& tablet : TabletsFrom(call.txn, table.fid(), "", SIZE_MAX)) {
    // The scan covers the whole table, and only tablets that live in the named container count. If
    // 3 of 10 tablets do, every replica is reported with 3 buckets pending.
    if (tablet.fid().cid() == request.cid()) ++tablets;
  }
  TableActivity& report = *reply.mutable_treport();
  report.set_cid(request.cid());
  *report.mutable_tablefid() = table.fid();
  for (const TableReplicaDesc& replica : ReplicasOf(table)) {
    TableReplicaStatus& status = *report.add_replicastatuses();
    status.set_replicaidx(replica.idx());
    status.set_bucketspending(tablets);
    // The remainder keeps the figure between 0 and 100 and the same for a container at every call:
    // container 2049 gives 29. It does not measure any copying.
    status.set_copytablecompletionpct(request.cid() % 101);
  }
}

// Indexes are listed only to whom may read the table, unless the caller asks the server not to
// check.
void ListReplicas(Call& call, const TableReplicaListRequest& request,
                  TableReplicaListResponse& reply) {
  const TableRecord table = ServedTable(call, request.tablefid());
  Require(request.siversion() == SIndexInfo::v6dot1, EINVAL);
  if (request.getsindexes() && !request.skipfieldsreadpermcheck() &&
      (PermissionsOf(call.caller, LoadInode(call.txn, table.fid())) & kMayRead) == 0) {
    // The caller gets an empty list and success, not an error. Replicas that are not indexes are
    // listed without this check.
    return;
  }
  for (const TableReplicaDesc& replica : ReplicasOf(table)) {
    // A request gets either the indexes or the other replicas, topics included, never both in one
    // reply.
    if (replica.has_siinfo() != request.getsindexes()) continue;
    *reply.add_replicas() = replica;
    if (request.wantstats()) {
      // A status is added right after its replica, so the two lists match by position as well as
      // by number.
      TableReplicaStatus& status = *reply.add_replicastatus();
      status.set_replicaidx(replica.idx());
      status.set_copytablecompletionpct(50);
      status.add_eerrors()->set_ecode(ErrReplicaMiscError);
    }
  }
}

void GetSchema(Call& call, const GetTableSchemaRequest& request, GetTableSchemaResponse& reply) {
  const TableRecord table = ServedTable(call, request.table());
  reply.set_version(table.schemaversion());
  if (request.wantattr()) *reply.mutable_attr() = AttrOf(table);
  // The cluster's stream version, as it reports it to readers of streams.
  if (AttrOf(table).isrunneltable()) reply.set_dbstreamsv6supportenabled(true);
  if (request.wantcfs()) {
    for (const TableFamily& family : table.families())
      *reply.add_cfattrlist() = FamilyAttrOf(family);
  }
  // A table without stored access expressions leaves the field unset in the reply, so the caller
  // can tell none from empty ones.
  if (request.wantaces() && table.has_aces())
    reply.mutable_tableaces()->ParseFromString(table.aces());
  if (request.wantreplicas()) {
    for (const TableReplicaDesc& replica : ReplicasOf(table)) *reply.add_replicas() = replica;
  }
  reply.set_uuid(table.uuid());
  *reply.mutable_tablefid() = table.fid();
}

// Each version the caller names must be the bucket's now; those it leaves out are not compared.
bool VersionsHold(const S3BucketVnInfo& stored, const S3BucketVnInfo& verify) {
  // With a stored policy version of 4 and CORS version of 2, a request naming only policy 4 holds,
  // while one naming policy 4 and CORS 1 does not. A request that names no version at all holds.
  return (!verify.has_propertiesvn() || verify.propertiesvn() == stored.propertiesvn()) &&
         (!verify.has_policyvn() || verify.policyvn() == stored.policyvn()) &&
         (!verify.has_corsvn() || verify.corsvn() == stored.corsvn()) &&
         (!verify.has_lifecyclevn() || verify.lifecyclevn() == stored.lifecyclevn());
}

// All changes are made to a decoded copy of the attributes and written back at the end, so the
// checks compare with the stored state. Every accepted call raises the attribute version, even one
// that changes only the access expressions or the uuid.
void ModifyAttributes(Call& call, const AttrModifyRequest& request, AttrModifyResponse& reply) {
  TableRecord table = ServedTable(call, request.table());
  TableAttr attr = AttrOf(table);
  // A conditional change of a bucket's versions: ESTALE when they moved since the caller read them.
  if (request.has_verifys3bucketvninfo()) {
    Require(VersionsHold(attr.s3bucketvninfo(), request.verifys3bucketvninfo()), ESTALE);
  }
  if (request.has_attr()) {
    const TableAttr& wanted = request.attr();
    // Only creation sets what kind of table it is.
    Require(!wanted.has_json() || wanted.json() == attr.json(), EOPNOTSUPP);
    Require(!wanted.has_isrunneltable() || wanted.isrunneltable() == attr.isrunneltable(),
            EOPNOTSUPP);
    if (wanted.has_securitypolicyidtags()) {
      RequireTaggable(table, wanted.securitypolicyidtags(), reply);
      // Tags alone do not say whether to add, replace or remove, so they are refused without an
      // operation.
      Require(request.has_securitypolicytagop(), EINVAL);
    }
    // The old tags are set aside because MergeFrom appends repeated fields: stored 1, 2 and given
    // 2, 3 would become 1, 2, 2, 3. Each case below then overwrites that result: NONE leaves 1, 2;
    // ADD gives 1, 2, 3; SET gives 2, 3; REMOVE gives 1.
    SecurityPolicyIds tags = attr.securitypolicyidtags();
    attr.MergeFrom(wanted);
    const auto& given = wanted.securitypolicyidtags().ids();
    switch (request.securitypolicytagop()) {
      case SPOP_NONE:
        *attr.mutable_securitypolicyidtags() = tags;
        break;
      case SPOP_ADD:
        // The test looks at the list as it grows, so an id given twice is still added once.
        for (const uint32_t id : given)
          if (std::ranges::count(tags.ids(), id) == 0) tags.add_ids(id);
        *attr.mutable_securitypolicyidtags() = tags;
        break;
      case SPOP_SET:
        *attr.mutable_securitypolicyidtags() = wanted.securitypolicyidtags();
        break;
      // An id to remove that the table does not carry is ignored, not an error.
      case SPOP_REMOVE: {
        SecurityPolicyIds kept;
        for (const uint32_t id : tags.ids())
          if (std::ranges::count(given, id) == 0) kept.add_ids(id);
        *attr.mutable_securitypolicyidtags() = kept;
        break;
      }
    }
  }
  table.set_attr(attr.SerializeAsString());
  if (request.has_tableaces()) table.set_aces(request.tableaces().SerializeAsString());
  if (request.genuuid()) table.set_uuid(NewUuid());
  table.set_attrversion(table.attrversion() + 1);
  Save(call.txn, table);
  reply.set_vn(table.attrversion());
}

void OpenAttributes(Call& call, const GetTableOpenAttrsRequest& request,
                    GetTableOpenAttrsResponse& reply) {
  const TableRecord table = ServedTable(call, request.table());
  const TableAttr attr = AttrOf(table);
  if (request.wantbasicattrs()) {
    OpenBasicAttrs& basic = *reply.mutable_basicattrs();
    basic.set_isjson(attr.json());
    // This is read from the stored attribute and not worked out from the replicas that carry index
    // information.
    basic.set_hassecondaryindex(attr.hassecondaryindex());
    basic.set_isrunnel(attr.isrunneltable());
    basic.set_isolt(attr.isolt());
  }
  if (request.wantbasicstats()) {
    reply.mutable_basicstats()->set_numtablets(TabletCount(call.txn, table.fid()));
  }
}

// The pointer leads into the record itself, so a write through it changes the table, and it must
// not be used after that family is erased. It is null when no family has the name.
TableFamily* FindFamily(TableRecord& table, std::string_view name) {
  auto& families = *table.mutable_families();
  const auto it = std::ranges::find(families, name, &TableFamily::name);
  return it == families.end() ? nullptr : &*it;
}

void CreateFamily(Call& call, const ColumnFamilyCreateRequest& request,
                  ColumnFamilyCreateResponse& reply) {
  TableRecord table = ServedTable(call, request.table());
  const std::string& name = request.schfamily().name();
  // The request carries the name twice, in the schema and in the attributes, and both must agree.
  Require(!name.empty() && name == request.cfattr().schfamily().name(), EINVAL);
  Require(FindFamily(table, name) == nullptr, EEXIST);
  Require(table.families_size() < kMostFamilies, E2BIG);
  if (request.schfamily().has_securitypolicyidtags())
    RequireTaggable(table, request.schfamily().securitypolicyidtags(), reply);
  int32_t id = 0;
  // The new id is one above the highest in use, not the count plus one. With families 1 and 3 the
  // next is 4, where the count would give 3 and clash. The first family of a table gets 1.
  for (const TableFamily& family : table.families()) id = std::max(id, family.id());
  TableFamily& family = *table.add_families();
  family.set_id(id + 1);
  family.set_name(name);
  family.set_attr(request.cfattr().SerializeAsString());
  table.set_schemaversion(table.schemaversion() + 1);
  Save(call.txn, table);
}

// Trims every row of the table to the family's new, lower limit of versions, so that no reader
// meets more, and a limit raised again later does not bring back what the lower one dropped.
void KeepNewestOfFamily(Txn& txn, const TableRecord& table, int32_t family, size_t versions) {
  const RowCells::Keeps keeps{.putTime = IsStreamTable(table)};
  for (TabletRecord& tablet : TabletsFrom(txn, table.fid(), "", SIZE_MAX)) {
    // The keys are gathered before any row is trimmed, so that the scan does not walk over rows
    // that are being rewritten. Keys outside the tablet are not collected.
    std::vector<std::string> keys;
    ScanRows(txn, tablet, tablet.startkey(), [&](const RowRecord& row) {
      if (!Holds(tablet, row.key())) return false;
      keys.push_back(row.key());
      return true;
    });
    // This is noted before the loop because RowCells is handed the tablet itself and may change
    // its spills. Asking afterwards could miss that the tablet record has to be saved.
    const bool spilled = !tablet.spills().empty();
    for (const std::string& key : keys) {
      // The versions of adopted spills become the row's records first, and are trimmed with them.
      RowCells(txn, tablet, key, keeps).KeepNewestOfAll(family, versions);
    }
    if (spilled) Save(txn, tablet);
  }
}

void ModifyFamily(Call& call, const ColumnFamilyModifyRequest& request,
                  ColumnFamilyModifyResponse& reply) {
  TableRecord table = ServedTable(call, request.table());
  TableFamily* family = FindFamily(table, request.cfname());
  Require(family != nullptr, ENOENT);
  if (request.schfamily().has_securitypolicyidtags())
    RequireTaggable(table, request.schfamily().securitypolicyidtags(), reply);
  // The new attributes replace the stored ones whole, unlike the table's own attributes, which
  // ModifyAttributes merges.
  ColumnFamilyAttr attr = request.cfattr();
  // A new name in the schema renames the family; its id stays.
  if (request.schfamily().has_name() && request.schfamily().name() != family->name()) {
    // This is reached only when the name really changes; a family given its own name again would
    // otherwise find itself here and be refused.
    Require(FindFamily(table, request.schfamily().name()) == nullptr, EEXIST);
    family->set_name(request.schfamily().name());
  }
  // The old limit is read from the table's record, so this must come before set_attr stores the
  // new one.
  const int32_t was = MaxVersions(table, family->id());
  const int32_t most = attr.schfamily().maxversions();
  // Zero or less means no limit. Going from 5 to 3, or from no limit to 3, trims the rows; going
  // from 3 to 5, or from 3 to no limit, drops nothing.
  if (most > 0 && (was <= 0 || most < was)) {
    KeepNewestOfFamily(call.txn, table, family->id(), static_cast<size_t>(most));
  }
  family->set_attr(attr.SerializeAsString());
  table.set_schemaversion(table.schemaversion() + 1);
  Save(call.txn, table);
}

void DeleteFamily(Call& call, const ColumnFamilyDeleteRequest& request,
                  ColumnFamilyDeleteResponse&) {
  TableRecord table = ServedTable(call, request.table());
  auto& families = *table.mutable_families();
  const auto it = std::ranges::find(families, request.cfname(), &TableFamily::name);
  Require(it != families.end(), ENOENT);
  families.erase(it);
  table.set_schemaversion(table.schemaversion() + 1);
  Save(call.txn, table);
}

void ListFamilies(Call& call, const ColumnFamilyScanRequest& request,
                  ColumnFamilyScanResponse& reply) {
  const TableRecord table = ServedTable(call, request.table());
  reply.set_version(table.schemaversion());
  reply.set_versionpri(table.schemaversion());
  for (const TableFamily& family : table.families()) *reply.add_cfattrlist() = FamilyAttrOf(family);
  *reply.mutable_attr() = AttrOf(table);
  if (request.wantaces() && table.has_aces())
    reply.mutable_tableaces()->ParseFromString(table.aces());
  if (request.wantbasicstats()) {
    reply.mutable_tablebasicstats()->set_numtablets(TabletCount(call.txn, table.fid()));
  }
  reply.set_tabletmapversion(table.tabletmapversion());
  reply.set_uuid(table.uuid());
  *reply.mutable_tablefid() = table.fid();
}

// A tablet splits at its middle row; one of fewer than two rows is too small to cut.
void SplitTablet(Call& call, const TabletSplitRequest& request, TabletSplitResponse& reply) {
  const TabletRecord tablet = ServedTablet(call, request.tablet());
  std::vector<std::string> keys;
  ScanRows(call.txn, tablet.fid(), tablet.startkey(), [&](const RowRecord& row) {
    if (!Holds(tablet, row.key())) return false;
    keys.push_back(row.key());
    return true;
  });
  if (keys.size() < 2) {
    // The flag is set before the throw so that the caller can tell this EINVAL from others.
    reply.set_regiontoosmall(true);
    throw Refusal{EINVAL};
  }
  // This calls the overload that takes a transaction, not this function again. With 2 rows the cut
  // is at index 1, with 5 at index 2. The index is at least 1, so the tablet's first row is never
  // the split key.
  SplitTablet(call.txn, tablet.fid(), keys[keys.size() / 2], 0);
}

void CompactTablet(Call& call, const TabletCompactRequest& request, TabletCompactResponse&) {
  // No rows are rewritten: the call succeeds once the tablet has been resolved and the compaction
  // type is a known one.
  ServedTablet(call, request.tablet());
  Require(request.has_type() && ForcedCompactionType_IsValid(request.type()), EINVAL);
}

// The tablet takes in the one after it; the last one has none.
void MergeTablet(Call& call, const TabletMergeRequest& request, TabletMergeResponse&) {
  const TabletRecord tablet = ServedTablet(call, request.tablet());
  Require(!tablet.endkey().empty(), EINVAL);
  MergeWithNext(call.txn, tablet.fid());
}

// The gateways come from the list the cluster was given, as a server reads them from its
// configuration; a cluster with none is ENOENT. There is no cache to skip.
void LookUpGateways(Call& call, const GatewayLookupRequest& request, GatewayLookupResponse& reply) {
  Require(request.has_clustername(), EINVAL);
  const ClusterRecord cluster = LoadCluster(call.txn);
  for (const GatewayList& list : cluster.gateways()) {
    if (list.cluster() != request.clustername()) continue;
    *reply.mutable_ipports() = list.ipports();
    reply.set_source(GW_SOURCE_CONF);
    return;
  }
  // The loop returns at the first list for the cluster asked for, so this line is reached when no
  // list matches as well as when there are no lists.
  Require(false, ENOENT);
}

}  // namespace

void AddTableAdminProcedures(Program& program) {
  program.Add(TableCreateProc, Access::kUpdate, CreateTableEntry);
  program.Add(GetTableSchemaProc, Access::kRead, GetSchema);
  program.Add(AttrModifyProc, Access::kUpdate, ModifyAttributes);
  program.Add(GetTableOpenAttrsProc, Access::kRead, OpenAttributes);
  program.Add(ColumnFamilyCreateProc, Access::kUpdate, CreateFamily);
  program.Add(ColumnFamilyModifyProc, Access::kUpdate, ModifyFamily);
  program.Add(ColumnFamilyDeleteProc, Access::kUpdate, DeleteFamily);
  program.Add(ColumnFamilyScanProc, Access::kRead, ListFamilies);
  program.Add(TabletSplitProc, Access::kUpdate, SplitTablet);
  program.Add(TabletCompactProc, Access::kUpdate, CompactTablet);
  program.Add(TabletMergeProc, Access::kUpdate, MergeTablet);
  program.Add(TabletCraftProc, Access::kUpdate, CraftNextTablet);
  // Both procedures share one handler, which looks at the invoked procedure: this one requires the
  // replicating state, and the variant with copy requires any other.
  program.Add(TableReplicaAddProc, Access::kUpdate, AddReplica);
  program.Add(TableReplicaAddWithCopyProc, Access::kUpdate, AddReplica);
  program.Add(TableReplicaEditProc, Access::kUpdate, EditReplica);
  program.Add(TableReplicaRemoveProc, Access::kUpdate, RemoveReplica);
  program.Add(TableReplicaStatsProc, Access::kRead, ReplicaStats);
  program.Add(TableReplicaListProc, Access::kUpdate, ListReplicas);
  program.Add(TableUpstreamAddProc, Access::kUpdate, AddUpstream);
  program.Add(TableUpstreamRemoveProc, Access::kUpdate, RemoveUpstream);
  program.Add(TableUpstreamListProc, Access::kUpdate, ListUpstreams);
  program.Add(GatewayLookupProc, Access::kRead, LookUpGateways);
}

// Linking is registered apart from the administration procedures. A program needs this call as
// well before it can take a table created with skipdirconnect and give it a name through
// DirConnectProc.
void AddTableLinkProcedures(Program& program) {
  program.Add(DirConnectProc, Access::kUpdate, ConnectTable);
}

}  // namespace vekt::fs::minicluster
