// What the client keeps of one open table, hung on the table's inode: the tablets it has looked up,
// the attributes and statistics the table service reported, whether the cached schema is still
// good, the full tablet map and the secondary-index descriptions.
//
//   TableState& table = TableState::Of(inode, core, attrs);
//   TabletEntry tablet;
//   int err = table.GetTabletEntry(rowKey, &tablet);
//   ... send to tablet.fid(); on NeedsTabletMapRefresh(err):
//   table.InvalidateTabletEntry(tablet);  // and look it up again
//
// Thread-safe. Locks, in this order, and never the other way: the inode table's mutex, the table
// lock (one per table, inside this object), the tablet cache's. The table lock guards the
// attributes, the statistics, the schema bookkeeping, the full tablet map and the index
// descriptions; the tablet cache guards the tablets. Nothing is sent while either is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster/call/call.h"
#include "cluster/fid.h"
#include "file/inode/inode_state.h"
#include "table/tablet/tablet_entry.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class ClientCore;
class Inode;
class ObjectStoreTableAttrs;
class OpenBasicAttrs;
class SpaceUsage;
class TableAttr;
class TableBasicStats;
class TableReplicaListResponse;
class TableSchema;
class TabletLookupResponse;
class TabletSet;
struct FullTabletMap;
struct IndexInfoCache;

// The table's buffered puts, which table/putbuf hangs on the state on first use.
class TablePutState {
 public:
  virtual ~TablePutState() = default;
  // Sends what is buffered, waits for it, and reports an earlier failure once.
  [[nodiscard]] virtual int FlushPutBuffers() = 0;
};

class VEKT_EXPORT TableState final : public InodeTableState, public RefreshableTable {
 public:
  // The state of a table's inode, made on its first use. The inode must be held.
  static TableState& Of(Inode& table, ClientCore& core, AttrReader& attrs);

  // `core` and `attrs` may be null where nothing is sent, as in tests of the caches.
  TableState(Inode& table, ClientCore* core, AttrReader* attrs);
  TableState(const TableState&) = delete;
  TableState& operator=(const TableState&) = delete;
  // Empties the table's part of the tablet cache.
  ~TableState() override;

  Inode& inode() const { return inode_; }
  const Fid& fid() const;

  // Tablets. Each caller gets a copy of its own.

  // Fills `output` with the tablet that holds `key`, from the cache or from the table service.
  // With `isIncrBL` the copy also has its partition split keys. On error `output` is untouched.
  [[nodiscard]] int GetTabletEntry(std::string_view key, TabletEntry* output,
                                   bool isIncrBL = false);
  // The same from the cache alone, which never waits: false when no cached tablet holds `key`.
  bool FindCachedTabletEntry(std::string_view key, TabletEntry* output);
  // Drops the cached tablet that equals `tablet` (range and fid), if there is one.
  void InvalidateTabletEntry(const TabletEntry& tablet);
  // After `tablet` answered that it is gone: drops it and looks `key` up again into `tablet`. The
  // cache may meanwhile hold another copy of the same tablet with another range (a merge widened
  // it, and another lookup cached that): it is as gone, and only a fresh lookup can tell where the
  // key went. On error `tablet` is untouched.
  [[nodiscard]] int LookUpPastGoneTablet(std::string_view key, TabletEntry* tablet);
  void ClearTabletCache();
  // Asks the tablet's server for its space usage.
  [[nodiscard]] int GetTabletEntrySpaceUsage(const Fid& tablet, SpaceUsage* usage);

  // The table service's lookups, without the cache. `numFids` above 0 pages: up to that many
  // tablets from the one that holds `key`.
  [[nodiscard]] int LookupTabletRPC(std::string_view key, TabletEntry* output, bool isIncrBL);
  [[nodiscard]] int LookupPartitionRPC(TabletEntry* tablet);
  [[nodiscard]] int GetTabletsRPC(std::string_view key, uint32_t numFids,
                                  TabletLookupResponse* reply);

  // The latest put time, in the servers' milliseconds, that a reply to this client's puts gave;
  // 0 before any. A reply with an older time leaves it.
  uint64_t lastUpdateTime() const { return lastUpdateTime_.load(std::memory_order_relaxed); }
  void setLastUpdateTime(uint64_t putTime);

  // Schema.

  uint64_t schemaVersion() const { return schemaVersion_; }
  uint64_t schemaVersionPri() const { return schemaVersionPri_; }
  void set_schemaVersions(uint64_t version, uint64_t versionPri);
  // Whether the cached schema is stale: never fetched, a stream's table, or older than its
  // lifetime.
  bool needsSchemaRefresh() const;
  // Runs `updateSchema`, which fetches and stores the schema and takes the table lock itself, when
  // forced or needed; returns its error.
  [[nodiscard]] int UseCachedOrGetSchema(bool forceRefresh,
                                         const std::function<int()>& updateSchema);
  // For the schema fetch: marks the schema loaded now.
  void NoteSchemaLoaded(uint64_t version, uint64_t versionPri);
  // The cache of the table's column families; null where nothing is sent.
  TableSchema* schema() const { return schema_.get(); }

  // Attributes and statistics. The getters copy under the table lock.

  void setTableAttr(const TableAttr& attrs);
  // False if no attributes were ever stored.
  bool getTableBasicAttrs(OpenBasicAttrs* attrs) const;
  void FillObjectStoreTableAttrs(ObjectStoreTableAttrs* attrs) const;
  void UpdateTableStats(const TableBasicStats& stats);
  void getStats(TableBasicStats* stats) const;
  bool isJson() const { return json_; }
  bool isRunnel() const { return runnel_; }
  bool clientCompression() const { return clientCompression_; }
  bool hasSecondaryIndex() const { return hasSecondaryIndex_; }
  bool isOLT() const;
  bool schemaLoaded() const;

  // Whether the C table API's callers treat the table as enabled: the client's own flag, never
  // sent. True for a new inode.
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  bool IsWireSecurityEnabled() const;

  // The full tablet map: the tablets of the range [startKey, endKey] into `resp`, an empty end
  // key meaning the table's end. One fetch per table at a time; others wait for it.
  [[nodiscard]] int GetFullTabletMap(std::string_view startKey, std::string_view endKey,
                                     TabletLookupResponse* resp);
  // Empties the map, keeping the object; for a newer tablet-map version. Takes the table lock.
  void ClearTabletMap();
  uint32_t tabletMapVersion() const;

  // Tablet counts and estimates from lookups.

  // Spreads the table's statistics evenly over the tablets of `resp`.
  void PopulateTabletStats(TabletLookupResponse* resp) const;
  // The tablets from the one that holds `startKey` to the last that starts at or before `endKey`,
  // an empty end key meaning the table's end. `*count` holds those counted also on error.
  [[nodiscard]] int GetNumTabletsInRange(std::string_view startKey, std::string_view endKey,
                                         int* count);

  // Secondary-index descriptions, per user.

  void GetCachedIndexInfo(uint32_t uid, TableReplicaListResponse* listResp, bool* found);
  void UpdateIndexInfoCache(uint32_t uid, const TableReplicaListResponse& listResp);
  void ClearCachedIndexInfo();

  // What the budget charges, in bytes.
  uint32_t indexInfoSize() const { return indexInfoSize_; }
  uint32_t prefetchTabletMapSize() const { return prefetchTabletMapSize_; }

  // Null until the table buffers a put.
  InodeSlot<TablePutState>& puts() { return puts_; }

  // InodeTableState.
  [[nodiscard]] int FlushPutBuffers() override;
  void ResetTable() override;
  bool hasTableInfoCached() const override;
  void ClearTableInfo() override;

  // RefreshableTable.
  std::string_view TableName() const override { return name_; }
  int RefreshAttributes(bool forceSoftMount) override;

 private:
  // All with tableMtx_ held.
  void FillFromMap(std::string_view startKey, std::string_view endKey,
                   TabletLookupResponse* resp) const;
  void ClearTabletMapLocked();
  void ClearIndexInfoLocked();

  Inode& inode_;
  ClientCore* const core_;
  AttrReader* const attrs_;
  const std::string name_;  // The path the table was first opened by, for traces.
  const std::unique_ptr<TabletSet> tablets_;

  mutable std::mutex tableMtx_;
  std::atomic<uint64_t> schemaVersion_ = 0;
  std::atomic<uint64_t> schemaVersionPri_ = 0;
  bool schemaLoaded_ = false;
  uint64_t lastSchemaUpdateTime_ = 0;  // CoarseMonotonicMillis.
  std::atomic<uint64_t> lastUpdateTime_ = 0;
  std::atomic<bool> json_ = false;
  std::atomic<bool> runnel_ = false;
  std::atomic<bool> clientCompression_ = false;
  std::atomic<bool> hasSecondaryIndex_ = false;
  std::atomic<bool> enabled_ = true;
  bool isOLT_ = false;
  bool hasBasicAttrs_ = false;
  int64_t prepareForDeleteTimestamp_ = 0;
  std::unique_ptr<std::string> s3BucketVnInfo_;  // Serialised, as it came.
  std::unique_ptr<TableBasicStats> stats_;
  std::unique_ptr<FullTabletMap> fullMap_;
  std::unique_ptr<IndexInfoCache> indexInfo_;
  // Changed under tableMtx_; read by the inode table without it.
  std::atomic<uint32_t> indexInfoSize_ = 0;
  std::atomic<uint32_t> prefetchTabletMapSize_ = 0;
  const std::unique_ptr<TableSchema> schema_;  // It refers to the table.
  InodeSlot<TablePutState> puts_;              // Last: it refers to the table and its schema.
};

}  // namespace vekt::fs
