/*
 * Keeps a table's column families in a cache that is built aside, swapped in whole and not changed
 * afterwards. Readers take the current cache without the mutex, while UpdateSchema and Reset
 * replace it under the mutex. Lookups by name or id try the cache first and refresh once on a
 * miss; the const getters answer from the cache alone. Each replacement also takes a new stamp, by
 * which a change can be noticed without reading the cache.
 */
#include "table/admin/table_schema.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/arena.h"
#include "base/clock.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Lets a name be looked up as the caller holds it, without building a string of it.
struct NameHash {
  using is_transparent = void;
  // A string and a view of the same characters hash alike by the standard, which is what makes a
  // lookup by view find string keys.
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The schemas' stamps: each schema and each of its replaced caches takes the next.
constinit std::atomic<uint64_t> g_lastStamp = 0;

// fetch_add returns the old value, so the first stamp is 1. Relaxed order is enough, as the
// counter only has to give out distinct numbers.
uint64_t NextStamp() { return g_lastStamp.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

// Up to this many families, a name is looked for by comparing it with each; past it, by hash.
constexpr size_t kScannedFamilies = 8;

// `families` and `names` run in parallel, and both maps hold positions in them, so the four have
// to be filled together.
struct TableSchema::Cache {
  // The id of the first family named `name`.
  std::optional<int32_t> IdOf(std::string_view name) const {
    // With 8 families the names are compared one by one; with 9 the hash map is used. Both ways
    // give the first of several families with the same name.
    if (families.size() <= kScannedFamilies) {
      for (size_t at = 0; at < families.size(); ++at) {
        if (*names[at] == name) return families[at].id();
      }
      return std::nullopt;
    }
    const auto found = byName.find(name);
    if (found == byName.end()) return std::nullopt;
    return families[found->second].id();
  }

  // Tells a cache that was never filled from a loaded one that has version 0 or no families.
  bool loaded = false;
  uint64_t version = 0;
  std::string serialized;              // The listing the families came from.
  std::vector<SchemaFamily> families;  // In the listing's order.
  // The families' names, in the same order, for the rows that name them to share.
  std::vector<std::shared_ptr<const std::string>> names;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> byName;
  std::unordered_map<int32_t, size_t> byId;
  // Null unless the table is a JSON table with at least one family.
  std::shared_ptr<const JsonFamilyMaps> json;
};

// Starts with an empty cache instead of none, so readers need no null check before the first load.
TableSchema::TableSchema(TableState& table, ClientCore& core)
    : table_(table), admin_(core), cache_(std::make_unique<const Cache>()), stamp_(NextStamp()) {}

TableSchema::~TableSchema() = default;

// Both server requests run without the mutex, so a slow server does not hold up other threads that
// need it. The price is that the cache has to be checked again after the second request.
int TableSchema::UpdateSchema() {
  const Fid fid = table_.fid();
  const std::string name(table_.TableName());
  VEKT_TRACE(Client, Debug, "--- Enter UpdateSchema -- table fid %llu.%llu.%llu", VEKT_FID(fid));
  ColumnFamilyScanResponse listing;
  int err = admin_.ListColumnFamily(fid, false, true, &listing);
  // The call can succeed while the reply itself carries an error, so both have to be 0.
  if (err == 0) err = listing.status();
  VEKT_TRACE(Client, Debug,
             "UpdateSchema: table %s, schema version from rpc = %llu, on inode = %llu", name,
             listing.version(), table_.schemaVersion());
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = "
               "%lld, error = %lld",
               name, VEKT_FID(fid), table_.schemaVersion(), err);
    return err;
  }
  // Passes the table's own schema version back unchanged and takes only `versionpri` from the
  // listing. The new schema version is noted once the cache is in place.
  table_.set_schemaVersions(table_.schemaVersion(), listing.versionpri());

  // A tablet map older than the server's is of no more use.
  const uint64_t mapVersion = table_.tabletMapVersion();
  // A map of version 5 is dropped when the server says 7 and kept when it says 5. A reply without
  // a version drops it too, since nothing then shows that it is current.
  if (!listing.has_tabletmapversion() || mapVersion < listing.tabletmapversion()) {
    if (mapVersion != 0) {
      VEKT_TRACE(
          Client, Debug,
          "Discarding cached tablet map of version %u as server returned version %u for "
          "table fid = %llu.%llu.%llu",
          static_cast<uint32_t>(mapVersion),
          listing.has_tabletmapversion() ? static_cast<uint32_t>(listing.tabletmapversion()) : ~0u,
          VEKT_FID(fid));
    }
    table_.ClearTabletMap();
  }

  // Only the holder of mutex_ replaces the cache, so under it the current one stays put.
  const auto installed = [&] { return cache_.Read()->version; };
  // A newer cache counts as current too: with version 9 installed, a listing of version 7 that
  // arrives late cannot take the schema back.
  const auto current = [&] {
    const auto cache = cache_.Read();
    return cache->loaded && cache->version >= listing.version();
  };
  {
    // This early check saves the attribute request when the schema has not changed. The lock ends
    // with the block, before that request is sent.
    const std::lock_guard lock(mutex_);
    if (current()) {
      if (listing.has_tablebasicstats()) table_.UpdateTableStats(listing.tablebasicstats());
      table_.NoteSchemaLoaded(installed(), listing.versionpri());
      return 0;
    }
  }

  GetTableSchemaResponse attrs;
  err = admin_.GetTableAttr(fid, false, false, &attrs);
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "Failed to fetch table attributes for table %llu.%llu.%llu, error = %lld",
               VEKT_FID(fid), err);
    return err;
  }
  table_.setTableAttr(attrs.attr());

  const std::lock_guard lock(mutex_);
  if (listing.has_tablebasicstats()) table_.UpdateTableStats(listing.tablebasicstats());
  // Another thread may have installed this version or a newer one meanwhile.
  if (!current()) {
    // Filled while readers go on using the old cache, so none of them sees a half-built one.
    auto cache = std::make_unique<Cache>();
    VEKT_TRACE(Client, Debug, "UpdateSchema: table %s, numCfs = %lld", name,
               listing.cfattrlist_size());
    cache->serialized = listing.SerializeAsString();
    cache->families.reserve(listing.cfattrlist_size());
    for (const ColumnFamilyAttr& attr : listing.cfattrlist()) {
      const SchemaFamily& family = attr.schfamily();
      VEKT_TRACE(Client, Debug, "UpdateSchema: Table %s, adding cf = %s and id = %lld", name,
                 family.name(), family.id());
      // The size before push_back is the position the family is about to get: 2 for the third.
      // emplace keeps an existing entry, so the first of two equal names or ids wins.
      cache->byName.emplace(family.name(), cache->families.size());
      cache->byId.emplace(family.id(), cache->families.size());
      cache->families.push_back(family);
      // Shared so that a name given out by SharedFamilyName stays alive after this cache has been
      // replaced.
      cache->names.push_back(std::make_shared<const std::string>(family.name()));
    }
    if (table_.isJson() && !cache->families.empty()) {
      auto json = std::make_shared<JsonFamilyMaps>();
      for (const ColumnFamilyAttr& attr : listing.cfattrlist()) {
        const int32_t id = attr.schfamily().id();
        json->idToPath.emplace(id, attr.jsonfamilypath());
        json->pathToId.emplace(attr.jsonfamilypath(), id);
      }
      for (const auto& [id, path] : json->idToPath)
        json->sortedIds.push_back(static_cast<uint32_t>(id));
      // Sorted before the compression types are collected, because those are matched to the ids by
      // position: for ids 2 and 5, the second type belongs to family 5.
      std::ranges::sort(json->sortedIds);
      if (table_.clientCompression()) {
        json->compressionTypes.emplace();
        for (const uint32_t id : json->sortedIds) {
          const auto found = cache->byId.find(static_cast<int32_t>(id));
          json->compressionTypes->push_back(
              found == cache->byId.end() ? FCT_OFF : cache->families[found->second].compression());
        }
      }
      cache->json = std::move(json);
    }
    table_.ClearCachedIndexInfo();
    // Version and flag are set before the swap, since the cache is read-only for everyone once it
    // is installed.
    cache->version = listing.version();
    cache->loaded = true;
    cache_.Replace(std::move(cache));
    // Stored after the swap, so a reader who sees the new stamp finds this cache or a later one.
    stamp_.store(NextStamp(), std::memory_order_seq_cst);
  }
  // Uses the installed version, not the listing's, as another thread may have put a newer schema
  // in place.
  table_.NoteSchemaLoaded(installed(), listing.versionpri());
  VEKT_TRACE(Client, Debug, "UpdateSchema: Table %s, cached latest schema at time %llu ms", name,
             CurrentTimeMillis());
  return 0;
}

int TableSchema::GetFamilyId(std::string_view name, int32_t* id) {
  *id = 0;
  // No name at all names nothing; an empty one is looked for as any other name is.
  if (name.data() == nullptr || name.find('\0') != std::string_view::npos) return ENOENT;
  // The first pass uses what is cached; a miss refreshes the schema and looks once more. A failed
  // refresh is ignored, and the second look then ends in ENOENT.
  for (int pass = 0; pass < 2; ++pass) {
    {
      // The inner block lets go of the cache before UpdateSchema runs, so the old one is not kept
      // in use while it is being replaced.
      const auto cache = cache_.Read();
      if (const std::optional<int32_t> found = cache->IdOf(name)) {
        *id = *found;
        return 0;
      }
    }
    if (pass == 0) (void)UpdateSchema();
  }
  return ENOENT;
}

std::optional<std::string> TableSchema::GetFamilyName(int32_t id) {
  const std::shared_ptr<const std::string> name = SharedFamilyName(id);
  if (name == nullptr) return std::nullopt;
  return *name;
}

// Returns the cache's own name object without copying the characters. Null means that the id is
// unknown even after one refresh.
std::shared_ptr<const std::string> TableSchema::SharedFamilyName(int32_t id) {
  for (int pass = 0; pass < 2; ++pass) {
    {
      const auto cache = cache_.Read();
      const auto found = cache->byId.find(id);
      if (found != cache->byId.end()) return cache->names[found->second];
    }
    if (pass == 0) (void)UpdateSchema();
  }
  return nullptr;
}

// The characters are copied into `room`, so the view is good for as long as that memory is,
// whatever happens to the cache.
std::optional<std::string_view> TableSchema::CopyFamilyName(int32_t id, Arena& room) {
  for (int pass = 0; pass < 2; ++pass) {
    {
      const auto cache = cache_.Read();
      const auto found = cache->byId.find(id);
      if (found != cache->byId.end()) {
        // This reference points into the cache, so the copy has to be finished while `cache` is
        // still held.
        const std::string& name = *cache->names[found->second];
        // An empty name still has bytes to point at, as a shared one does.
        if (name.empty()) return std::string_view("");
        char* const copy = room.Allocate(name.size());
        memcpy(copy, name.data(), name.size());
        return std::string_view(copy, name.size());
      }
    }
    if (pass == 0) (void)UpdateSchema();
  }
  return std::nullopt;
}

// Refresh errors are dropped: the result is then the last listing that was cached, or an empty
// string if none was ever loaded.
std::string TableSchema::GetSerializedSchemaBytes(bool useCached) {
  if (useCached) {
    (void)table_.UseCachedOrGetSchema(false, [this] { return UpdateSchema(); });
  } else {
    (void)UpdateSchema();
  }
  return cache_.Read()->serialized;
}

// Makes no request. With version 7 cached, a caller that has 6 gets the listing, and one that has
// 7 or more gets an empty string.
std::string TableSchema::GetSerializedSchemaNewerThan(uint64_t version) const {
  const auto cache = cache_.Read();
  if (!cache->loaded || version >= cache->version) return {};
  return cache->serialized;
}

uint32_t TableSchema::getNumCF() const {
  return static_cast<uint32_t>(cache_.Read()->families.size());
}

// Answers from the cache alone, without the refresh that GetFamilyId makes on a miss. `*out` is
// left as it was on ENOENT.
int TableSchema::GetSchemaFamily(uint32_t id, SchemaFamily* out) const {
  const auto cache = cache_.Read();
  const auto found = cache->byId.find(static_cast<int32_t>(id));
  if (found == cache->byId.end()) return ENOENT;
  out->CopyFrom(cache->families[found->second]);
  return 0;
}

// The ids come in the listing's order, not sorted. Earlier contents of `ids` are discarded, even
// if no schema is loaded.
void TableSchema::GetSchemaFamilyIds(std::vector<uint32_t>* ids) const {
  ids->clear();
  const auto cache = cache_.Read();
  for (const SchemaFamily& family : cache->families)
    ids->push_back(static_cast<uint32_t>(family.id()));
}

std::shared_ptr<const JsonFamilyMaps> TableSchema::GetJsonMaps() const {
  return cache_.Read()->json;
}

// The empty cache is not marked loaded, so the next UpdateSchema installs whatever version the
// server lists, even a lower one. The new stamp shows that the old schema is gone.
void TableSchema::Reset() {
  const std::lock_guard lock(mutex_);
  cache_.Replace(std::make_unique<const Cache>());
  stamp_.store(NextStamp(), std::memory_order_seq_cst);
}

size_t TableSchema::CachesAlive() const { return cache_.Alive(); }

}  // namespace vekt::fs
