// Listings of replicas and upstreams, the walk over them, and the readers of a descriptor: the
// caller's own, or an entry copied out of a listing. Everything but the queueing of a listing runs
// on the caller's thread and sends nothing.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "api/table/entry.h"
#include "api/table/runtime/admin.h"
#include "api/table/runtime/repl_handle.h"
#include "api/table/runtime/repl_lists.h"
#include "vekt/table_replication.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
namespace fs = vekt::fs;

namespace {

// Queues a listing in a handle of its own. `fill` names the listed table in it; every refusal
// reaches the callback through `refuse`, on this thread, with a null iterator.
template <typename Fill, typename Refuse>
int32_t QueueList(vdb_admin_t admin, const char* path, const char* missing, const char* noMemory,
                  bool hasCb, Fill fill, Refuse callBack) {
  return kTableApi.Run([&]() -> int32_t {
    if (!hasCb) return VDB_REFUSE("callback is NULL");
    // Gives 0 because the callback has already had the error; a nonzero return as well would
    // report it twice. A null message skips the trace.
    const auto refuse = [&](int32_t err, const char* message) {
      if (message != nullptr) VEKT_TRACE(LibHdfsApi, Err, "%s", message);
      callBack(err);
      return 0;
    };
    if (admin == nullptr) return refuse(EINVAL, "admin handle is NULL");
    auto* const owner = Live<VektDBAdminHandle>(admin, CKind::kAdmin);
    if (owner == nullptr) return refuse(EINVAL, "admin handle is invalid");
    if (path == nullptr) return refuse(EINVAL, missing);
    auto* const handle = new (std::nothrow) VektDBReplHandle();
    TableListResponse* const list =
        handle == nullptr ? nullptr : new (std::nothrow) TableListResponse();
    // A null `list` stands for either failure: without a handle the second allocation is not
    // tried, and deleting a null handle does nothing.
    if (list == nullptr) {
      delete handle;
      return refuse(ENOMEM, noMemory);
    }
    // From here the handle owns the list, so one delete is enough if the queue refuses it.
    handle->stat.reset(list);
    handle->vdbAdmin = owner;
    // Must come before enqueueRepl: the worker may read the operation, path and callback as soon
    // as the handle is queued.
    fill(*handle);
    // Once queued, the handle is the worker's and may be gone already.
    if (owner->enqueueRepl(handle)) return 0;
    delete handle;
    return refuse(ENOBUFS, nullptr);
  });
}

// Decides which part of a descriptor its readers use: `param` for one the caller configured,
// tdc->desc for a listed replica, tdc->udesc for a listed upstream.
enum class Role { kConfiguration, kReplica, kUpstream };

Role RoleOf(const VektDBReplHandle& handle) {
  // vdb_repl_list_next_desc sets gFlag on the entries it makes, and uflag is consulted only for
  // those, hence the order of the tests.
  if (!handle.gFlag) return Role::kConfiguration;
  return handle.tdc->uflag ? Role::kUpstream : Role::kReplica;
}

// Runs `read` on a descriptor that is there; an upstream entry is refused with `noUpstream`
// when that is given.
template <typename Read>
int32_t OnDesc(vdb_repl_desc_t desc, const char* noUpstream, Read read) {
  return kTableApi.Run([&]() -> int32_t {
    if (desc == nullptr) return VDB_REFUSE("table descriptor is NULL");
    VektDBReplHandle* const live = Live<VektDBReplHandle>(desc, CKind::kReplDesc);
    if (live == nullptr) return VDB_REFUSE("table descriptor is invalid");
    VektDBReplHandle& handle = *live;
    const Role role = RoleOf(handle);
    // Refused before `read` runs, so the caller's output keeps its value.
    if (role == Role::kUpstream && noUpstream != nullptr) return VDB_REFUSE("%s", noUpstream);
    return read(handle, role);
  });
}

// A flag of the three roles: the caller's setting, or the listed record's field.
int32_t GetFlag(vdb_repl_desc_t desc, bool* out, bool VektDBReplParam::*setting,
                bool (fs::TableReplicaDesc::*listed)() const, const char* noUpstream,
                bool (fs::TableUpstreamDesc::*upstream)() const = nullptr) {
  // `upstream` may be left null only together with a non-null `noUpstream`: OnDesc then refuses an
  // upstream entry before the switch could call through the null member pointer.
  return OnDesc(desc, noUpstream, [&](VektDBReplHandle& handle, Role role) {
    switch (role) {
      case Role::kConfiguration:
        *out = handle.param.*setting;
        break;
      case Role::kReplica:
        *out = (handle.tdc->desc.*listed)();
        break;
      case Role::kUpstream:
        *out = (handle.tdc->udesc.*upstream)();
        break;
    }
    return 0;
  });
}

// The statistics of a replica entry, or the empty record of the other descriptors.
template <typename T, typename Read>
int32_t GetStat(vdb_repl_stats_t stats, T* out, Read read) {
  // The stats handle is the plain address that vdb_repl_get_stats took from a descriptor, so it
  // must not be used once that descriptor is destroyed. The cast relies on it pointing to a
  // TableReplicaStatus.
  return kTableApi.Run([&]() -> int32_t {
    if (stats == nullptr) return VDB_REFUSE("stats handle is NULL");
    *out = static_cast<T>(read(*static_cast<const fs::TableReplicaStatus*>(stats)));
    return 0;
  });
}

}  // namespace

int32_t vdb_admin_repl_list_replica(vdb_admin_t admin, const char* src, bool refresh,
                                    hb_repl_list_replica_cb cb, void* userContext) {
  return QueueList(
      admin, src, "source table is NULL", "memory allocation failed for list replica",
      cb != nullptr,
      [&](VektDBReplHandle& handle) {
        // The path is lent, not copied: `src` must stay in place until the callback, which is also
        // given this pointer back on a refusal.
        handle.param.table = src;
        handle.param.is_table_set = true;
        handle.param.refreshnow = refresh;
        handle.param.is_refreshnow_set = true;
        handle.replType = REPLICA_LIST;
        handle.listReplicaCb = cb;
        handle.userContext = userContext;
      },
      [&](int32_t err) { cb(err, admin, src, nullptr, refresh, userContext); });
}

int32_t vdb_admin_repl_list_upstream(vdb_admin_t admin, const char* replica,
                                     hb_repl_list_upstream_cb cb, void* userContext) {
  return QueueList(
      admin, replica, "replica table is NULL", "memory allocation failed for list upstream",
      cb != nullptr,
      [&](VektDBReplHandle& handle) {
        // An upstream listing starts from the other end of the pair, so its path goes into
        // `replica` and `table` is not set.
        handle.param.replica = replica;
        handle.param.is_replica_set = true;
        handle.replType = UPSTREAM_LIST;
        handle.listUpstreamCb = cb;
        handle.userContext = userContext;
      },
      [&](int32_t err) { cb(err, admin, replica, nullptr, userContext); });
}

int32_t vdb_repl_list_next_desc(vdb_repl_desc_iter_t ld, vdb_repl_desc_t* desc) {
  return kTableApi.Run([&]() -> int32_t {
    // What a callback gets after an early failure: a walk over it ends at once.
    if (ld == nullptr) {
      if (desc != nullptr) *desc = nullptr;
      return VDB_REFUSE("list handle is NULL");
    }
    if (desc == nullptr) return VDB_REFUSE("descriptor pointer is NULL");
    TableListResponse& list = *static_cast<TableListResponse*>(ld);
    *desc = nullptr;
    // uflag tells which response the listing holds. The end is 0 with a null descriptor, so a
    // caller stops on the null, not on the return code: with two replicas, `iter` 0 and 1 give
    // entries and the third call finds 2 >= 2.
    if (list.uflag) {
      if (list.uiter >= list.ulistResp.upstreams_size()) return 0;
    } else if (list.iter >= list.rlistResp.replicas_size()) {
      return 0;
    }
    // Each entry is a separate descriptor with copies of the listed records; the caller ends it
    // with vdb_repl_destory_config, as one from vdb_create_repl.
    auto* const entry = new (std::nothrow) VektDBReplHandle();
    if (entry == nullptr) return ENOMEM;
    entry->gFlag = true;
    TableDesc& tdc = *entry->tdc;
    if (list.uflag) {
      tdc.uflag = true;
      tdc.udesc = list.ulistResp.upstreams(list.uiter++);
    } else {
      tdc.cluster = list.cluster;
      tdc.tbl = list.tbl;
      tdc.user = list.user;
      tdc.desc = list.rlistResp.replicas(list.iter++);
      // The last status record of the replica holds.
      if (!list.statusIndexed) {
        const auto& records = list.rlistResp.replicastatus();
        // A later record overwrites an earlier one with the same index: replicaidx values 1, 2, 1
        // leave lastStatus[1] = 2 and lastStatus[2] = 1. Built on the first replica entry and kept
        // in the list, so the rest of the walk only looks up.
        for (int i = 0; i < records.size(); ++i) list.lastStatus[records[i].replicaidx()] = i;
        list.statusIndexed = true;
      }
      // A replica without a status record keeps the empty status its entry was made with, so the
      // statistics readers give defaults rather than an error.
      if (const auto found = list.lastStatus.find(tdc.desc.idx()); found != list.lastStatus.end()) {
        tdc.status = list.rlistResp.replicastatus(found->second);
      }
    }
    if (!entry->Publish(CKind::kReplDesc)) {
      delete entry;
      return ENOMEM;
    }
    *desc = entry->cHandle();
    return 0;
  });
}

int32_t vdb_repl_get_table(vdb_repl_desc_t desc, char** table) {
  return OnDesc(desc, nullptr, [&](VektDBReplHandle& handle, Role role) -> int32_t {
    // The text is built in the descriptor itself so that the pointer handed out outlives the call;
    // the next call on the same descriptor rewrites it.
    TableDesc& tdc = *handle.tdc;
    switch (role) {
      case Role::kConfiguration:
        if (handle.param.table == nullptr) return VDB_REFUSE("source table is not set");
        tdc.table = handle.param.table;
        break;
      case Role::kReplica:
        // Nothing is put between cluster and path, which has to bring its own slash: cluster c1
        // with path /a/t gives /vekt/c1/a/t.
        tdc.table = "/vekt/" + tdc.desc.clustername() + tdc.desc.tablepath();
        break;
      case Role::kUpstream:
        tdc.table = "/vekt/" + tdc.udesc.clustername() + tdc.udesc.tablepath();
        break;
    }
    *table = tdc.table.data();
    return 0;
  });
}

int32_t vdb_repl_get_pause(vdb_repl_desc_t desc, bool* ps) {
  return GetFlag(desc, ps, &VektDBReplParam::pause, &fs::TableReplicaDesc::ispaused, nullptr,
                 &fs::TableUpstreamDesc::ispaused);
}

int32_t vdb_repl_get_throttle(vdb_repl_desc_t desc, bool* thro) {
  return GetFlag(desc, thro, &VektDBReplParam::throttle, &fs::TableReplicaDesc::throttle,
                 "upstream list has no throttle field");
}

int32_t vdb_repl_desc_get_issynchronous(vdb_repl_desc_t desc, bool* sync) {
  return GetFlag(desc, sync, &VektDBReplParam::sync, &fs::TableReplicaDesc::synchronous,
                 "upstream list has no synchronous field");
}

int32_t vdb_repl_desc_get_isencrpted(vdb_repl_desc_t desc, bool* encrpt) {
  return GetFlag(desc, encrpt, &VektDBReplParam::encrpt, &fs::TableReplicaDesc::encryptonwire,
                 "upstream list has no encryption field");
}

int32_t vdb_repl_get_compress(vdb_repl_desc_t desc, hb_compression_type_t* cmprs) {
  return OnDesc(desc, nullptr, [&](VektDBReplHandle& handle, Role role) {
    // An upstream entry fits neither branch: the call is 0 and *cmprs keeps what the caller left
    // there.
    if (role == Role::kConfiguration) {
      *cmprs = handle.param.compress;
    } else if (role == Role::kReplica) {
      // A wire compression without a name here leaves the caller's value.
      (void)ApiCompression(handle.tdc->desc.compressonwire(), cmprs);
    }
    return 0;
  });
}

int32_t vdb_repl_desc_get_replication_state(vdb_repl_desc_t desc, hb_replication_state_t* rstate) {
  return OnDesc(desc, nullptr, [&](VektDBReplHandle& handle, Role role) {
    // The state is looked at for a replica entry alone; a caller's own descriptor and an upstream
    // entry read as REPLICATING. A replica state other than REPLICA_STATE_REPLICATING is reported
    // as COPY_IN_PROGRESS.
    const bool replicating =
        role != Role::kReplica || handle.tdc->desc.rstate() == fs::REPLICA_STATE_REPLICATING;
    *rstate = replicating ? REPLICATING : COPY_IN_PROGRESS;
    return 0;
  });
}

int32_t vdb_repl_stats_get_uuid(vdb_repl_desc_t desc, char** uuid) {
  return OnDesc(desc, nullptr, [&](VektDBReplHandle& handle, Role role) {
    TableDesc& tdc = *handle.tdc;
    const std::string& raw = role == Role::kUpstream ? tdc.udesc.tableuuid() : tdc.desc.tableuuid();
    tdc.uuid.clear();
    // Fewer bytes than an id holds make no id.
    if (raw.size() >= 16) {
      // Unsigned, or a byte of 0x80 and up could be sign-extended: 0xff must print as ff, not
      // ffffffff. Only the first 16 bytes are used, in stored order.
      const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
      // 32 hex digits, 4 dashes and the terminator take 37 bytes.
      char text[40];
      std::snprintf(text, sizeof text,
                    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                    b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                    b[13], b[14], b[15]);
      tdc.uuid = text;
    }
    *uuid = tdc.uuid.data();
    return 0;
  });
}

int32_t vdb_repl_get_stats(vdb_repl_desc_t desc, vdb_repl_stats_t* stats) {
  return OnDesc(desc, "upstream list has no stats", [&](VektDBReplHandle& handle, Role) {
    *stats = &handle.tdc->status;
    return 0;
  });
}

int32_t vdb_repl_stats_get_minpendingts(vdb_repl_stats_t stats, uint64_t* minpendingts) {
  return GetStat(stats, minpendingts, [](const auto& s) { return s.minpendingts(); });
}

int32_t vdb_repl_stats_get_maxpendingts(vdb_repl_stats_t stats, uint64_t* maxpendingts) {
  return GetStat(stats, maxpendingts, [](const auto& s) { return s.maxpendingts(); });
}

int32_t vdb_repl_stats_get_bucketspending(vdb_repl_stats_t stats, uint64_t* bucketspending) {
  return GetStat(stats, bucketspending, [](const auto& s) { return s.bucketspending(); });
}

int32_t vdb_repl_stats_get_bytespending(vdb_repl_stats_t stats, uint64_t* bytespending) {
  return GetStat(stats, bytespending, [](const auto& s) { return s.bytespending(); });
}

int32_t vdb_repl_stats_get_putspending(vdb_repl_stats_t stats, uint64_t* putspending) {
  return GetStat(stats, putspending, [](const auto& s) { return s.putspending(); });
}

// Derived from the pending puts alone, so an empty status record also counts as up to date.
int32_t vdb_repl_stats_get_isuptodate(vdb_repl_stats_t stats, bool* isuptodate) {
  return GetStat(stats, isuptodate, [](const auto& s) { return s.putspending() == 0; });
}

int32_t vdb_repl_stats_get_copy_percentage(vdb_repl_stats_t stats, uint8_t* percent) {
  return GetStat(stats, percent, [](const auto& s) { return s.copytablecompletionpct() & 0xffU; });
}

int32_t vdb_repl_stats_get_error_code(vdb_repl_stats_t stats, int32_t* errorno) {
  return GetStat(stats, errorno, [](const auto& s) {
    return s.eerrors_size() == 0 ? 0 : static_cast<int32_t>(s.eerrors(0).ecode());
  });
}

int32_t vdb_repl_get_columns(vdb_repl_column_t desc, hb_repl_column_t** col_list,
                             size_t* col_list_length) {
  return OnDesc(desc, nullptr, [&](VektDBReplHandle& handle, Role role) -> int32_t {
    std::vector<std::string> texts;
    if (role == Role::kConfiguration) {
      // A family without qualifiers gives one text, its bare name; otherwise each qualifier gives
      // one and the bare name is left out: cf with a and b gives cf:a and cf:b.
      for (const auto& [family, qualifiers] : handle.param.cfmap) {
        if (qualifiers.empty()) texts.push_back(family);
        for (const std::string& qualifier : qualifiers) texts.push_back(family + ":" + qualifier);
      }
    } else if (role == Role::kReplica) {
      // Nothing is handed out unless every family has its name.
      if (const int err = ListedColumns(*handle.tdc, &texts); err != 0) return err;
    }
    TableDesc& tdc = *handle.tdc;
    // Just the pointer array is rebuilt, so an array from an earlier call on this descriptor must
    // not be used any more. The columns in cfList are kept and added to; as pointers to them are
    // handed out, it has to be a container that does not move its elements as it grows.
    tdc.cfhList.clear();
    for (std::string& text : texts) {
      FamQual& column = tdc.cfList.emplace_back();
      column.fq = std::move(text);
      column.tblDesc = &handle;
      tdc.cfhList.push_back(&column);
    }
    *col_list = reinterpret_cast<hb_repl_column_t*>(tdc.cfhList.data());
    *col_list_length = tdc.cfhList.size();
    return 0;
  });
}

int32_t vdb_repl_desc_get_family(vdb_repl_column_t col, char** fam, size_t* fl) {
  return kTableApi.Run([&]() -> int32_t {
    if (col == nullptr) return VDB_REFUSE("column handle is NULL");
    FamQual& column = *static_cast<FamQual*>(col);
    // Cut out on the first call and kept in the column, so later calls hand out the same text.
    // Without a colon, find gives npos and the family is the whole text.
    if (!column.famMade) {
      column.fam = column.fq.substr(0, column.fq.find(':'));
      column.famMade = true;
    }
    *fam = column.fam.data();
    *fl = column.fam.size();
    return 0;
  });
}

int32_t vdb_repl_desc_get_qualifier(vdb_repl_column_t col, char** qul, size_t* ql) {
  return kTableApi.Run([&]() -> int32_t {
    if (col == nullptr) return VDB_REFUSE("column handle is NULL");
    FamQual& column = *static_cast<FamQual*>(col);
    if (!column.qualMade) {
      // The first colon splits, so cf:a:b has the qualifier a:b. hasQual separates cf:, with an
      // empty but non-null qualifier, from cf, which gets null; both have length 0.
      const size_t colon = column.fq.find(':');
      column.hasQual = colon != std::string::npos;
      if (column.hasQual) column.qual = column.fq.substr(colon + 1);
      column.qualMade = true;
    }
    // A column without a qualifier is its whole family.
    *qul = column.hasQual ? column.qual.data() : nullptr;
    *ql = column.qual.size();
    return 0;
  });
}
