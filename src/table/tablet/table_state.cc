/*
 * Keeps what the client knows of one table beside its inode, and asks the table service when
 * something is missing or too old. Single tablets come through the process-wide TabletCache, which
 * calls back into LookupTabletRPC; whole listings come from the full tablet map, which one caller
 * fetches while the others wait. Attributes, statistics, the map and the index descriptions share
 * tableMtx_, which is not held during requests. The map and the descriptions are charged to the
 * inode table's cache budget, and each path that clears them gives the charge back.
 */
#include "table/tablet/table_state.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/call/call_loop.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/settings.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_tab.h"
#include "file/path/attr_reader.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/admin/table_schema.h"
#include "table/call/table_call.h"
#include "table/tablet/full_tablet_map.h"
#include "table/tablet/index_info_cache.h"
#include "table/tablet/row_key.h"
#include "table/tablet/tablet_cache.h"
#include "table/tablet/tablet_lookup.h"
#include "table/tablet/tablet_pager.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Tablets asked for in one page of a listing.
constexpr uint32_t kTabletsPerPage = 1000;
constexpr uint64_t kLogicalBlockBytes = 8192;

// What a table without a connection to its cluster answers.
constexpr int kNoCluster = ENOTCONN;

}  // namespace

TableState& TableState::Of(Inode& table, ClientCore& core, AttrReader& attrs) {
  return table.tableState.GetOrCreate<TableState>(table, &core, &attrs);
}

// Both pointers may be null. Without a core there is no schema and the lookups answer kNoCluster;
// without an attribute reader RefreshAttributes does the same.
TableState::TableState(Inode& table, ClientCore* core, AttrReader* attrs)
    : inode_(table),
      core_(core),
      attrs_(attrs),
      name_(table.name()),
      tablets_(std::make_unique<TabletSet>(TabletCache::Process(), name_)),
      stats_(std::make_unique<TableBasicStats>()),
      fullMap_(std::make_unique<FullTabletMap>()),
      indexInfo_(std::make_unique<IndexInfoCache>()),
      schema_(core != nullptr ? std::make_unique<TableSchema>(*this, *core) : nullptr) {}

TableState::~TableState() {
  // The set's tablets are handled by the process-wide cache, so they are cleared while tablets_
  // still exists.
  ClearTabletCache();
  // What is still charged goes back to the budget with the inode.
  const std::lock_guard lock(tableMtx_);
  ClearTabletMapLocked();
  ClearIndexInfoLocked();
}

const Fid& TableState::fid() const { return inode_.primaryFid(); }

// Tablets.

int TableState::GetTabletEntry(std::string_view key, TabletEntry* output, bool isIncrBL) {
  TryTimer timer;
  timer.Start();
  TabletEntry found;
  // The callback is how the cache fills a miss: it runs LookupTabletRPC for the same key, with the
  // split keys included when the caller wants them.
  int err = TabletCache::Process().GetTabletEntry(
      *tablets_, key, &found,
      [this, key, isIncrBL](TabletEntry* fresh) { return LookupTabletRPC(key, fresh, isIncrBL); });
  // A tablet cached by a plain lookup has no split keys, which the incremental bulk load needs.
  if (err == 0 && isIncrBL && !found.hasPartitions()) err = LookupPartitionRPC(&found);
  // A failure leaves `*output` as it was, because the work is done on `found`.
  if (err != 0) return err;
  *output = std::move(found);
  if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Tabletcache, Err,
               "GetTableEntry for table %s with fid %llu.%llu.%llu, tablet %llu.%llu.%llu took "
               "%lld ms",
               name_, VEKT_FID(fid()), VEKT_FID(output->fid()), millis);
  }
  return 0;
}

bool TableState::FindCachedTabletEntry(std::string_view key, TabletEntry* output) {
  return TabletCache::Process().Find(*tablets_, key, output);
}

void TableState::InvalidateTabletEntry(const TabletEntry& tablet) {
  TabletCache::Process().Invalidate(*tablets_, tablet);
}

// Replaces a tablet that turned out to be gone with the one that now holds the key. `*tablet`
// changes only on success, so after an error the caller still has the old entry.
int TableState::LookUpPastGoneTablet(std::string_view key, TabletEntry* tablet) {
  InvalidateTabletEntry(*tablet);
  TabletEntry found;
  int err = GetTabletEntry(key, &found);
  // The same fid with other contents is a different record of the tablet just given up, so it is
  // dropped too and the lookup made once more. An equal entry is accepted, which bounds this at
  // two lookups.
  if (err == 0 && found.fid() == tablet->fid() && !TabletEquals(found, *tablet)) {
    InvalidateTabletEntry(found);
    err = GetTabletEntry(key, &found);
  }
  if (err == 0) *tablet = std::move(found);
  return err;
}

void TableState::ClearTabletCache() { TabletCache::Process().Clear(*tablets_); }

int TableState::GetTabletEntrySpaceUsage(const Fid& tablet, SpaceUsage* usage) {
  if (core_ == nullptr) return kNoCluster;
  TabletStatResponse reply;
  int err = RunTableCall(
      core_->calls(),
      TabletStatOp{.proc = VEKT_DB_PROC(TabletStatProc), .tablet = tablet, .out = &reply});
  // The call itself can succeed while the reply carries the server's error, so both are checked
  // before `*usage` is written.
  if (err == 0) err = reply.status();
  if (err != 0) {
    VEKT_TRACE(Table, Err,
               "GetTabletEntrySpaceUsage for tablet fid %llu.%llu.%llu failed with error %lld",
               VEKT_FID(tablet), err);
    return err;
  }
  *usage = reply.usage();
  return 0;
}

// Asks the service which tablet holds `key`. It works on a local entry and writes `*output` only
// when every step succeeded, so the cache that calls it through GetTabletEntry gets no half-filled
// tablet.
int TableState::LookupTabletRPC(std::string_view key, TabletEntry* output, bool isIncrBL) {
  if (core_ == nullptr) return kNoCluster;
  TryTimer timer;
  timer.Start();
  VEKT_TRACE(Table, Debug,
             " -- Enter LookupTablet RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
             Printable(key), name_, VEKT_FID(fid()));
  TabletLookupResponse reply;
  VEKT_TRACE(Table, Debug, " -- Enter LookupTablet RPC key=[%s], table name=%s, send rpc",
             Printable(key), name_);
  int err = RunTableCall(
      core_->calls(),
      TabletLookupOp{
          .table = fid(), .key = key, .schemaVersionPri = schemaVersionPri_, .out = &reply});
  VEKT_TRACE(Table, Debug, " -- Enter LookupTablet RPC key=[%s], table name=%s, rpc done",
             Printable(key), name_);
  TabletEntry found;
  // The tests run in this order because each needs the one before: there must be a description to
  // read, and its fields must be set before the range can be tried. For key "m", a tablet from "a"
  // to "f" ends in EIO.
  if (err == 0) {
    // A lookup that names no tablet, or one that does not hold the key, would send its caller
    // round for ever.
    if (reply.desc_size() == 0 || found.set_fields(reply.desc(0)) != 0 || !found.Holds(key)) {
      err = EIO;
    }
  }
  if (err != 0) {
    VEKT_TRACE(Table, Err,
               "LookupTabletRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu",
               Printable(key), name_, VEKT_FID(fid()));
    VEKT_TRACE(Table, Err, " -> error %s(%lld)", STRERROR(err), err);
  } else {
    const TabletDesc& desc = reply.desc(0);
    // Recorded once the tablet is accepted, even if the split-key request below then fails.
    if (desc.has_rwcid()) core_->GetCidCache().AddSnapMapEntry(desc.fid().cid(), desc.rwcid());
    if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
      VEKT_TRACE(Table, Err, "LookupTablet RPC for table %s tablet %llu.%llu.%llu took %lld ms",
                 name_, VEKT_FID(found.fid()), millis);
    }
    // The split keys are part of what an incremental bulk load asked for, so failing to get them
    // fails the whole lookup.
    if (isIncrBL) err = LookupPartitionRPC(&found);
  }
  VEKT_TRACE(Table, Debug,
             " -- Exit LookupTablet -- RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
             "error = %lld",
             Printable(key), name_, VEKT_FID(fid()), err);
  if (err == 0) *output = std::move(found);
  return err;
}

// Adds the split keys to an entry whose fid is already known. Both LookupTabletRPC, for a fresh
// tablet, and GetTabletEntry, for one cached without them, come here.
int TableState::LookupPartitionRPC(TabletEntry* tablet) {
  if (core_ == nullptr) return kNoCluster;
  TryTimer timer;
  timer.Start();
  VEKT_TRACE(Table, Debug,
             " -- Enter LookupPartitionRPC : table name=%s, tablet fid = %llu.%llu.%llu", name_,
             VEKT_FID(tablet->fid()));
  GetPartitionSplitsResponse reply;
  int err =
      RunTableCall(core_->calls(), PartitionSplitsOp{.proc = VEKT_DB_PROC(GetPartitionSplitsProc),
                                                     .tablet = tablet->fid(),
                                                     .out = &reply});
  if (err == 0) {
    // The entry may refuse the keys, and that error is returned like one from the call.
    err = tablet->SetPartitionStartKeys({reply.startkeys().begin(), reply.startkeys().end()});
  }
  if (err != 0) {
    VEKT_TRACE(Table, Err,
               "LookupPartitionRPC failed for table name=%s, tablet fid = %llu.%llu.%llu, error "
               "= %lld",
               name_, VEKT_FID(tablet->fid()), err);
  } else if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Table, Err, "LookupPartition RPC for table %s  tablet %llu.%llu.%llutook %lld ms",
               name_, VEKT_FID(tablet->fid()), millis);
  }
  VEKT_TRACE(Table, Debug,
             " -- Exit LookupPartitionRPC table name=%s table fid = %llu.%llu.%llu, error = %lld",
             name_, VEKT_FID(fid()), err);
  return err;
}

// Fetches one page of at most `numFids` tablets from `key` on, straight from the service. The
// pagers of GetFullTabletMap and GetNumTabletsInRange call it for each page; storing the tablets
// is left to them.
int TableState::GetTabletsRPC(std::string_view key, uint32_t numFids, TabletLookupResponse* reply) {
  if (core_ == nullptr) return kNoCluster;
  // Keys can hold any bytes, zero included, so a printable form is made once and used by all the
  // traces here.
  char printable[128];
  DumpPrintableString(key, printable, sizeof(printable));
  VEKT_TRACE(Client, Debug,
             " -- Enter GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
             printable, name_, VEKT_FID(fid()));
  const int err = RunTableCall(core_->calls(), TabletLookupOp{.table = fid(),
                                                              .key = key,
                                                              .schemaVersionPri = schemaVersionPri_,
                                                              .numFids = numFids,
                                                              .out = reply});
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "GetTabletsRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
               "error = %lld",
               printable, name_, VEKT_FID(fid()), err);
  } else {
    // Only the leading tablets that carry a copied container are recorded.
    for (const TabletDesc& desc : reply->desc()) {
      if (!desc.has_rwcid()) break;
      core_->GetCidCache().AddSnapMapEntry(desc.fid().cid(), desc.rwcid());
    }
  }
  VEKT_TRACE(Client, Debug,
             " -- Exit GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = "
             "%lld",
             printable, name_, VEKT_FID(fid()), err);
  return err;
}

// Schema.

void TableState::set_schemaVersions(uint64_t version, uint64_t versionPri) {
  // Takes no lock, since NoteSchemaLoaded calls it with tableMtx_ held.
  schemaVersion_ = version;
  schemaVersionPri_ = versionPri;
}

// The versions, the loaded flag and the time change under one lock, so needsSchemaRefresh cannot
// pair a new schema with the age of the old one.
void TableState::NoteSchemaLoaded(uint64_t version, uint64_t versionPri) {
  const uint64_t now = CoarseMonotonicMillis();
  const std::lock_guard lock(tableMtx_);
  set_schemaVersions(version, versionPri);
  schemaLoaded_ = true;
  lastSchemaUpdateTime_ = now;
}

bool TableState::needsSchemaRefresh() const {
  const uint64_t now = CoarseMonotonicMillis();
  const auto ttl = static_cast<uint64_t>(g_settings.tableSchemaTtlMillis.get());
  const std::lock_guard lock(tableMtx_);
  if (!schemaLoaded_) {
    VEKT_TRACE(Table, Debug,
               "needsSchemaRefresh: table fid = %llu.%llu.%llu, does not have schema cached",
               VEKT_FID(fid()));
    return true;
  }
  // For these tables a cached schema is not relied on, however recent it is.
  if (runnel_) {
    VEKT_TRACE(Table, Debug,
               "needsSchemaRefresh: table fid = %llu.%llu.%llu is a runnel table and needs schema "
               "refresh",
               VEKT_FID(fid()));
    return true;
  }
  // The clock was read before the lock, so another thread may have stored a later time since. The
  // first test catches that before the unsigned subtraction could wrap. With a limit of 60000 and
  // a load at 5000, the schema is good up to 65000 and expired at 65001.
  if (now < lastSchemaUpdateTime_ || now - lastSchemaUpdateTime_ > ttl) {
    VEKT_TRACE(Table, Debug,
               "needsSchemaRefresh: table fid = %llu.%llu.%llu, cached schema has expired",
               VEKT_FID(fid()));
    return true;
  }
  VEKT_TRACE(Table, Debug,
             "needsSchemaRefresh: table fid = %llu.%llu.%llu, cached schema is still valid",
             VEKT_FID(fid()));
  return false;
}

// Runs `updateSchema` when forced or when the cached schema will not do, and returns its error
// unchanged. tableMtx_ is free by then, so the callback can take it. Nothing is recorded here:
// until NoteSchemaLoaded is called, an unloaded or expired schema is asked for again next time.
int TableState::UseCachedOrGetSchema(bool forceRefresh, const std::function<int()>& updateSchema) {
  VEKT_TRACE(Table, Debug, "UseCachedOrGetSchema: table fid = %llu.%llu.%llu forceRefresh=%d",
             VEKT_FID(fid()), forceRefresh);
  if (!forceRefresh && !needsSchemaRefresh()) return 0;
  VEKT_TRACE(Table, Debug, "UseCachedOrGetSchema: UpdateSchema");
  return updateSchema();
}

// Attributes and statistics.

void TableState::setTableAttr(const TableAttr& attrs) {
  const std::lock_guard lock(tableMtx_);
  json_ = attrs.json();
  runnel_ = attrs.isrunneltable();
  hasSecondaryIndex_ = attrs.hassecondaryindex();
  clientCompression_ = attrs.clientcompression();
  // A missing value means false here, whereas the timestamp and the bucket information below keep
  // what they had when the attributes leave them out.
  isOLT_ = attrs.has_isolt() && attrs.isolt();
  if (attrs.has_preparefordeletetimestamp()) {
    prepareForDeleteTimestamp_ = attrs.preparefordeletetimestamp();
  }
  inode_.wireEncryptionFromPolicies =
      attrs.has_wiresecurityenabledfrompolicies() && attrs.wiresecurityenabledfrompolicies();
  if (attrs.has_s3bucketvninfo()) {
    // Kept in serialized form; FillObjectStoreTableAttrs parses it back.
    s3BucketVnInfo_ = std::make_unique<std::string>(attrs.s3bucketvninfo().SerializeAsString());
  }
  hasBasicAttrs_ = true;
  VEKT_TRACE(Table, Debug, "setTableAttr for fid %llu.%llu.%llu %d", VEKT_FID(fid()), isOLT_);
}

// Returns false, with `attrs` untouched, until setTableAttr has run, and again after ResetTable.
bool TableState::getTableBasicAttrs(OpenBasicAttrs* attrs) const {
  const std::lock_guard lock(tableMtx_);
  if (!hasBasicAttrs_) return false;
  attrs->set_isjson(json_);
  attrs->set_hassecondaryindex(hasSecondaryIndex_);
  attrs->set_isrunnel(runnel_);
  attrs->set_isolt(isOLT_);
  return true;
}

void TableState::FillObjectStoreTableAttrs(ObjectStoreTableAttrs* attrs) const {
  const std::lock_guard lock(tableMtx_);
  attrs->set_schemavn(schemaVersion_);
  attrs->set_isolt(isOLT_);
  if (s3BucketVnInfo_ != nullptr)
    attrs->mutable_s3bucketvninfo()->ParseFromString(*s3BucketVnInfo_);
  // Zero stands for no timestamp, so the field is left unset instead of being sent as 0.
  if (prepareForDeleteTimestamp_ != 0) {
    attrs->set_preparefordeletetimestamp(prepareForDeleteTimestamp_);
  }
}

void TableState::UpdateTableStats(const TableBasicStats& stats) {
  const std::lock_guard lock(tableMtx_);
  *stats_ = stats;
  VEKT_TRACE(Table, Debug, "UpdateTableStats for fid %llu.%llu.%llu", VEKT_FID(fid()));
}

void TableState::getStats(TableBasicStats* stats) const {
  const std::lock_guard lock(tableMtx_);
  *stats = *stats_;
}

bool TableState::IsWireSecurityEnabled() const { return inode_.IsWireSecurityEnabled(); }

bool TableState::isOLT() const {
  const std::lock_guard lock(tableMtx_);
  return isOLT_;
}

bool TableState::schemaLoaded() const {
  const std::lock_guard lock(tableMtx_);
  return schemaLoaded_;
}

// The caller learns only whether the read succeeded, as `fattr` is dropped on return.
int TableState::RefreshAttributes(bool forceSoftMount) {
  if (attrs_ == nullptr) return kNoCluster;
  VekClntFileAttr fattr;
  return attrs_->GetAttr(
      fid(), &fattr, {.isTable = true, .forceSoftMount = forceSoftMount, .skipCacheRead = true});
}

// The full tablet map.

uint32_t TableState::tabletMapVersion() const {
  const std::lock_guard lock(tableMtx_);
  return fullMap_->version;
}

void TableState::ClearTabletMap() {
  const std::lock_guard lock(tableMtx_);
  ClearTabletMapLocked();
}

// The budget's counters take no lock, so this may run under the inode table's mutex too.
void TableState::ClearTabletMapLocked() {
  VEKT_TRACE(Table, Debug, "PrefetchedTabletMap::ClearTabletMap for fid %llu.%llu.%llu",
             VEKT_FID(fid()));
  // Swapping with an empty vector gives the memory back. clear() would keep the capacity although
  // its charge is returned to the budget below.
  std::vector<FullTabletMapEntry>().swap(fullMap_->entries);
  fullMap_->version = 0;
  // Taking the charge and zeroing it in one step returns it once: after 4096 bytes were charged, a
  // first clear gives back 4096 and a second finds 0.
  if (const uint32_t charged = prefetchTabletMapSize_.exchange(0)) {
    inode_.table().DecreaseTableCacheSize(charged);
  }
}

// Answers from the map when it is recent enough. Otherwise this caller marks itself as the
// fetcher, pages through the table without the lock, then locks again to publish the result and
// wake the waiters. `resp` starts empty and stays so on failure.
int TableState::GetFullTabletMap(std::string_view startKey, std::string_view endKey,
                                 TabletLookupResponse* resp) {
  VEKT_TRACE(Table, Debug, "GetFullTabletMap for fid %llu.%llu.%llu", VEKT_FID(fid()));
  resp->Clear();
  FullTabletMap& map = *fullMap_;
  std::unique_lock lock(tableMtx_);
  // Whoever wakes judges the map afresh: after a good fetch it is served from memory, and after a
  // failed one the first to get the lock fetches for itself.
  map.fetched.wait(lock, [&map] { return !map.fetching; });
  VEKT_TRACE(Table, Debug, "PrefetchedTabletMap::IsValid for fid %llu.%llu.%llu", VEKT_FID(fid()));
  if (map.entries.empty()) {
    VEKT_TRACE(Table, Debug, "No cached tablet entries found for fid %llu.%llu.%llu",
               VEKT_FID(fid()));
  } else if (!map.IsValid(CoarseMonotonicMillis(), g_settings.tabletMapTtlMillis)) {
    VEKT_TRACE(Table, Debug, "Cached tablet map has expired for fid %llu.%llu.%llu",
               VEKT_FID(fid()));
  } else {
    VEKT_TRACE(Table, Debug,
               "Tablet map found in the cache for fid %llu.%llu.%llu with %u tablet entries",
               VEKT_FID(fid()), map.entries.size());
    VEKT_TRACE(Table, Debug, "Found cached tablet map for fid %llu.%llu.%llu", VEKT_FID(fid()));
    FillFromMap(startKey, endKey, resp);
    return 0;
  }
  // From here to the reset near the end there must be no return. A path that left the flag set
  // would make every later caller wait for ever.
  map.fetching = true;
  // Version 0 is what a map without entries records, so no reply of 0 says "unchanged".
  const uint32_t heldVersion = map.entries.empty() ? 0 : map.version;
  // Other methods can use the table during the requests, and may clear the map meanwhile; hence
  // the second look at its entries after locking again.
  lock.unlock();

  int err = 0;
  bool unchanged = false;
  uint64_t version = 0;
  std::vector<FullTabletMapEntry> gathered;
  uint32_t memUsed = 0;
  InodeTab& itab = inode_.table();
  if (itab.TableCacheCheckMax(g_settings.tableCacheMaxSize, fid())) {
    VEKT_TRACE(Table, Err,
               "GetFullTabletMap for fid %llu.%llu.%lluTable Cache Info already at maximum",
               VEKT_FID(fid()));
    // No request is sent, but control still runs through the common end, which drops the old
    // entries and wakes the waiters.
    err = ENOMEM;
  } else {
    VEKT_TRACE(Table, Debug, "Sending RPC to fetch tablet map for fid %llu.%llu.%llu",
               VEKT_FID(fid()));
    // The empty start key makes the pager cover the whole table. The caller's range only selects
    // what is copied to `resp` at the end.
    TabletPager pager(
        [this](std::string_view key, TabletLookupResponse* page) {
          return GetTabletsRPC(key, kTabletsPerPage, page);
        },
        {});
    TabletLookupResponse page;
    while (err == 0 && !pager.done()) {
      err = pager.Next(&page);
      if (err != 0) {
        VEKT_TRACE(Table, Err, "GetTabletsRPC failed for startkey = [%s]", Printable(startKey));
        break;
      }
      version = page.version();
      // Only a first page can say that the entries held are the table's; a match further on
      // would mix two maps.
      if (gathered.empty() && heldVersion != 0 && version == heldVersion) {
        VEKT_TRACE(Table, Debug,
                   "Cached tablet map is already at the latest version %u for table fid "
                   "%llu.%llu.%llu",
                   heldVersion, VEKT_FID(fid()));
        // The entries held are kept and only their age is renewed, which spares the remaining
        // pages.
        unchanged = true;
        break;
      }
      for (const TabletDesc& desc : page.desc()) {
        // A tablet without a fid is kept with a default one. Leaving it out would stretch its
        // predecessor, since FillFromCache ends each tablet where the next begins.
        gathered.push_back({desc.startkey(), desc.has_fid() ? Fid(desc.fid()) : Fid()});
        memUsed += ChargeOf(gathered.back());
      }
    }
  }
  if (err != 0) {
    VEKT_TRACE(Table, Err, "GetFullTabletMap failed for fid %llu.%llu.%llu, error = %lld",
               VEKT_FID(fid()), err);
  }

  lock.lock();
  VEKT_TRACE(Table, Debug, "tabletList for fid %llu.%llu.%llu = %p", VEKT_FID(fid()),
             err == 0 && !unchanged ? static_cast<const void*>(gathered.data()) : nullptr);
  if (unchanged && map.entries.empty()) {
    // Emptied meanwhile, for a newer version than the one that matched.
    err = EAGAIN;
  } else if (!unchanged) {
    // Also runs after an error, so a failed refresh leaves no entries behind. On success it
    // returns the old charge first: with 5000 held and 6000 gathered, the charge goes to 0 and
    // then to 6000.
    ClearTabletMapLocked();
  }
  if (err == 0) {
    if (!unchanged) {
      map.entries = std::move(gathered);
      map.version = static_cast<uint32_t>(version);
      prefetchTabletMapSize_ += memUsed;
      itab.IncreaseTableCacheSize(memUsed);
      VEKT_TRACE(Table, Debug, "TabletMap for %llu.%llu.%llu cached for %d bytes", VEKT_FID(fid()),
                 memUsed);
    }
    map.lastUpdateTime = CoarseMonotonicMillis();
    VEKT_TRACE(Table, Debug,
               "Cached tablet map with %u entries and version %u for fid %llu.%llu.%llu at %llu ms",
               map.entries.size(), map.version, VEKT_FID(fid()), map.lastUpdateTime);
    // Filled before the lock is let go, so nobody can clear the map between storing and reading
    // it.
    FillFromMap(startKey, endKey, resp);
  }
  map.fetching = false;
  map.fetched.notify_all();
  lock.unlock();
  // Called with tableMtx_ released, because ClearTableInfo takes that lock and would block if
  // trimming came round to this table.
  itab.CheckAndReleaseCacheMemory(g_settings.tableCacheMaxLruSize);
  return err;
}

// Needs tableMtx_ held. GetFullTabletMap cleared `resp` beforehand, so its size at the end is the
// number of entries added.
void TableState::FillFromMap(std::string_view startKey, std::string_view endKey,
                             TabletLookupResponse* resp) const {
  VEKT_TRACE(Table, Debug, "PrefetchedTabletMap::FillFromCache for fid %llu.%llu.%llu",
             VEKT_FID(fid()));
  fullMap_->FillFromCache(startKey, endKey, resp);
  VEKT_TRACE(Table, Debug,
             "PrefetchedTabletMap::FillFromCache for fid %llu.%llu.%llu added %d entries",
             VEKT_FID(fid()), resp->desc_size());
}

// Tablet counts and estimates.

void TableState::PopulateTabletStats(TabletLookupResponse* resp) const {
  const uint64_t total = resp->numtotaltablets();
  VEKT_TRACE(Table, Debug, "PopulateTabletStats for fid %llu.%llu.%llu totaltablets %d",
             VEKT_FID(fid()), resp->desc_size());
  if (total == 0) return;  // Nothing to share the table's figures out over.
  TableBasicStats stats;
  getStats(&stats);
  for (TabletDesc& desc : *resp->mutable_desc()) {
    SpaceUsage* usage = desc.mutable_spaceusage();
    // The table's figures are split evenly over all its tablets, not just those in the reply, and
    // rounded down. With 3 tablets, 1000 rows give 333 each, and 100000 bytes give 33333, which is
    // 4 blocks.
    usage->set_numrows(static_cast<int64_t>(stats.numrows() / total));
    usage->set_numlogicalblocks(static_cast<int64_t>(stats.size() / total / kLogicalBlockBytes));
  }
}

// Counts by paging through the service; the cached map is neither used nor filled. After an error
// `*count` holds what was counted so far.
int TableState::GetNumTabletsInRange(std::string_view startKey, std::string_view endKey,
                                     int* count) {
  *count = 0;
  TabletPager pager(
      [this](std::string_view key, TabletLookupResponse* page) {
        return GetTabletsRPC(key, kTabletsPerPage, page);
      },
      startKey);
  TabletLookupResponse page;
  while (!pager.done()) {
    if (const int err = pager.Next(&page)) return err;
    for (const TabletDesc& desc : page.desc()) {
      // Starts ascend, so the first one past the end finishes the count. The end is inclusive: for
      // end "p", a tablet starting at "p" counts and one at "q" does not. An empty end runs to the
      // last page.
      if (!endKey.empty() && CompareKeys(desc.startkey(), endKey) > 0) return 0;
      ++*count;
    }
  }
  return 0;
}

// Index descriptions.

void TableState::GetCachedIndexInfo(uint32_t uid, TableReplicaListResponse* listResp, bool* found) {
  VEKT_TRACE(Table, Debug, "GetCachedIndexInfo for fid %llu.%llu.%llu", VEKT_FID(fid()));
  *found = false;
  listResp->Clear();
  // The status is 0 on a miss as well, so only `*found` tells the cases apart. A user known to
  // have no indexes gives true with an empty list.
  listResp->set_status(0);
  {
    const std::lock_guard lock(tableMtx_);
    const auto it = indexInfo_->idsOfUser.find(uid);
    if (it != indexInfo_->idsOfUser.end()) {
      VEKT_TRACE(Table, Debug, "Found %d index entries in the cache for user %u", it->second.size(),
                 uid);
      // at() depends on each listed id having a description, which holds because lists and
      // descriptions are stored under one lock and cleared together.
      for (const uint32_t id : it->second) *listResp->add_replicas() = *indexInfo_->descOfId.at(id);
      *found = true;
    }
  }
  if (!*found) {
    VEKT_TRACE(Table, Debug, "No cached index info found for user %u and fid %llu.%llu.%llu", uid,
               VEKT_FID(fid()));
  }
}

// Remembers one user's listing for GetCachedIndexInfo. When the budget is already full it stores
// nothing and forgets that user's earlier list, so the next listing has to ask the service.
void TableState::UpdateIndexInfoCache(uint32_t uid, const TableReplicaListResponse& listResp) {
  VEKT_TRACE(Table, Debug,
             "UpdateIndexInfoCache - caching %d index entries for user %u and fid %llu.%llu.%llu",
             listResp.replicas_size(), uid, VEKT_FID(fid()));
  InodeTab& itab = inode_.table();
  if (itab.TableCacheCheckMax(g_settings.tableCacheMaxSize, fid())) {
    VEKT_TRACE(Table, Err,
               "UpdateIndexInfoCache for fid %llu.%llu.%lluTable Cache Info already at maximum",
               VEKT_FID(fid()));
    {
      // The user's old list would hide what the service now says; the descriptions stay.
      const std::lock_guard lock(tableMtx_);
      if (indexInfo_->idsOfUser.erase(uid) != 0) {
        VEKT_TRACE(Table, Debug, "Removing cached index entry for user %u and fid %llu.%llu.%llu",
                   uid, VEKT_FID(fid()));
      }
    }
    VEKT_TRACE(Table, Err,
               "Unable to cache index information - error %d for user %u and fid %llu.%llu.%llu",
               ENOMEM, uid, VEKT_FID(fid()));
    itab.CheckAndReleaseCacheMemory(g_settings.tableCacheMaxLruSize);
    return;
  }
  {
    const std::lock_guard lock(tableMtx_);
    std::vector<uint32_t> ids;
    uint32_t memUsed = 0;
    for (const TableReplicaDesc& desc : listResp.replicas()) {
      // Replicas without index information are passed over: of three replicas with one such, two
      // ids are stored.
      if (!desc.has_siinfo()) continue;
      auto& stored = indexInfo_->descOfId[desc.idx()];
      // Only a description not yet held is copied and charged. A second user with the same indexes
      // adds a list of ids and no charge for descriptions.
      if (stored == nullptr) {
        stored = std::make_unique<TableReplicaDesc>(desc);
        memUsed += IndexInfoCache::ChargeOf(*stored);
      }
      ids.push_back(desc.idx());
    }
    VEKT_TRACE(Table, Debug, "%d index entries cached for user %u and fid %llu.%llu.%llu",
               ids.size(), uid, VEKT_FID(fid()));
    indexInfo_->idsOfUser[uid] = std::move(ids);
    if (memUsed != 0) {
      indexInfoSize_ += memUsed;
      itab.IncreaseTableCacheSize(memUsed);
      VEKT_TRACE(Table, Debug, "IndexInfo for %llu.%llu.%llu cached for %d bytes", VEKT_FID(fid()),
                 memUsed);
    }
  }
  itab.CheckAndReleaseCacheMemory(g_settings.tableCacheMaxLruSize);
}

void TableState::ClearCachedIndexInfo() {
  const std::lock_guard lock(tableMtx_);
  ClearIndexInfoLocked();
}

void TableState::ClearIndexInfoLocked() {
  VEKT_TRACE(Table, Debug, "ClearCachedIndexInfo for fid %llu.%llu.%llu", VEKT_FID(fid()));
  // Both maps go in the same step, as a list left behind would name descriptions that no longer
  // exist.
  indexInfo_->idsOfUser.clear();
  indexInfo_->descOfId.clear();
  if (const uint32_t charged = indexInfoSize_.exchange(0)) {
    inode_.table().DecreaseTableCacheSize(charged);
  }
}

void TableState::setLastUpdateTime(uint64_t putTime) {
  uint64_t seen = lastUpdateTime_.load(std::memory_order_relaxed);
  // Keeps the latest time when several threads report at once. A failed exchange reloads `seen`,
  // and the loop ends when the stored time is no older: from 50, reports of 60 and 70 leave 70 in
  // either order.
  while (seen < putTime &&
         !lastUpdateTime_.compare_exchange_weak(seen, putTime, std::memory_order_relaxed)) {
  }
}

// InodeTableState.

int TableState::FlushPutBuffers() {
  TablePutState* puts = puts_.get();
  // Without a put state there is nothing to flush, which counts as success.
  return puts != nullptr ? puts->FlushPutBuffers() : 0;
}

void TableState::ResetTable() {
  ClearTabletCache();
  // The families' cache locks before the table does.
  if (schema_) schema_->Reset();
  const std::lock_guard lock(tableMtx_);
  // With these flags down, needsSchemaRefresh asks for a new schema and getTableBasicAttrs answers
  // false until the attributes are set again.
  schemaLoaded_ = false;
  schemaVersion_ = 0;
  hasBasicAttrs_ = false;
  ClearIndexInfoLocked();
  VEKT_TRACE(Table, Debug, "ClearPrefetchedTabletMap for fid %llu.%llu.%llu", VEKT_FID(fid()));
  ClearTabletMapLocked();
}

bool TableState::hasTableInfoCached() const {
  // Looks at the atomic charges and not at the containers, so it needs no lock. A user's cached
  // empty list carries no charge and does not count.
  return indexInfoSize_ != 0 || prefetchTabletMapSize_ != 0;
}

// Drops just the caches charged to the budget. Unlike ResetTable it leaves the schema, the
// attributes and the cached tablets alone.
void TableState::ClearTableInfo() {
  const std::lock_guard lock(tableMtx_);
  ClearIndexInfoLocked();
  VEKT_TRACE(Table, Debug, "ClearPrefetchedTabletMap for fid %llu.%llu.%llu", VEKT_FID(fid()));
  ClearTabletMapLocked();
}

}  // namespace vekt::fs
