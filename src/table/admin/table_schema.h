// The client's copy of a table's column families: each family's schema by name and by id, the
// listing it came from, and for document tables the maps between families and field paths.
// Refreshed from the table service when a lookup misses, when the table's schema is older than
// its lifetime, and after a family changes.
//
// Thread-safe. Readers take no lock: each reads one published cache, the one before a refresh or
// the one after, never a mix, and takes away copies, or holds the document maps, which a refresh
// never changes but replaces. A refresh builds the next cache and publishes it whole; a family
// found by a refresh that has returned is found by every lookup that begins after it. Refreshes
// and resets serialise on the schema's lock, which is taken before the table's own (in
// TableState), never after; nothing is sent while it is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/published.h"
#include "table/admin/table_admin.h"
#include "vekt/export.h"

namespace vekt::fs {

class Arena;
class ClientCore;
class SchemaFamily;
class TableState;

// The family-to-path maps of a document table, as one schema version has them.
struct JsonFamilyMaps {
  std::unordered_map<int32_t, std::string> idToPath;
  std::unordered_map<std::string, int32_t> pathToId;
  std::vector<uint32_t> sortedIds;  // Ascending.
  // For a table whose clients compress: each sorted id's compression, FCT_OFF for none found.
  std::optional<std::vector<uint32_t>> compressionTypes;
};

class VEKT_EXPORT TableSchema {
 public:
  TableSchema(TableState& table, ClientCore& core);
  ~TableSchema();

  // Lists the families again and, when their version is newer than the cached one, fetches the
  // table's attributes and rebuilds the cache. 0, or the error of either request; on error the
  // cache is as it was.
  [[nodiscard]] int UpdateSchema();

  // ENOENT at once for no name (null bytes) or one that holds a zero byte (a terminated copy would
  // end there); else ENOENT for a family that one refresh does not find, an empty name's too.
  [[nodiscard]] int GetFamilyId(std::string_view name, int32_t* id);
  // Empty when one refresh does not find the family.
  std::optional<std::string> GetFamilyName(int32_t id);
  // The same as one string that the rows naming the family share, so that naming a row's family
  // copies nothing; null when one refresh does not find it.
  std::shared_ptr<const std::string> SharedFamilyName(int32_t id);
  // The same copied into `room`, for rows whose memory is `room`'s: naming them moves no count that
  // other threads move too. Empty when one refresh does not find the family.
  std::optional<std::string_view> CopyFamilyName(int32_t id, Arena& room);
  // The last listing as it came, after a refresh (only when the cached one is old, with
  // `useCached`).
  std::string GetSerializedSchemaBytes(bool useCached);
  // The cached listing if it is newer than `version`, else empty. Never sends.
  std::string GetSerializedSchemaNewerThan(uint64_t version) const;

  // Readers of the cache as it stands.
  uint32_t getNumCF() const;
  // ENOENT, `out` untouched, for a family that is not cached.
  [[nodiscard]] int GetSchemaFamily(uint32_t id, SchemaFamily* out) const;
  void GetSchemaFamilyIds(std::vector<uint32_t>* ids) const;
  // Null unless a document table with families is cached.
  std::shared_ptr<const JsonFamilyMaps> GetJsonMaps() const;

  // Back to empty and not loaded.
  void Reset();
  // A number that names the families as a lookup finds them now, unique in the process: it
  // changes with every refresh or reset that replaces them, and no other schema ever has it. An id
  // that a lookup found after the stamp was read stays the one for its name while the stamp is
  // the same. Takes no lock.
  uint64_t Stamp() const { return stamp_.load(std::memory_order_seq_cst); }

  // The caches in memory: the current one, and those replaced while a lookup was reading them,
  // until a later refresh frees them.
  size_t CachesAlive() const;

 private:
  struct Cache;

  TableState& table_;
  TableAdmin admin_;
  std::mutex mutex_;  // Held by the one refresh or reset that may replace cache_.
  Published<Cache> cache_;
  std::atomic<uint64_t> stamp_;  // Renewed after each replacement of cache_, under mutex_.
};

}  // namespace vekt::fs
