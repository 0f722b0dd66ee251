#include "api/table/runtime/op_handle.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "api/table/runtime/acting_user.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "table/admin/table_schema.h"
#include "table/putbuf/table_puts.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put_row.h"
#include "table/request/row_constraint.h"
#include "table/tables.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

// A table name for a message: "(nil)" for one that was never set.
std::string_view Printed(std::string_view tableName) {
  return tableName.data() != nullptr ? tableName : "(nil)";
}

}  // namespace

using fs::STRERROR;

VektDBConnectionHandle& VektDBOpHandle::connection() const { return *vdbClient->vdbConn; }

fs::VekClient& VektDBOpHandle::fileClient() const { return *vdbInode->client(); }

fs::VekClient* VektDBOpHandle::TableClient() const {
  return vdbInode != nullptr ? vdbInode->client() : nullptr;
}

fs::Inode& VektDBOpHandle::inode() const { return *vdbInode->getInode(); }

void VektDBOpHandle::ReleaseTable() {
  connection().releaseVektTableInode(vdbInode);
  vdbInode = nullptr;
}

namespace {

// The families that this thread's last lookups found, each under the stamp of the schema they
// were found in: a row to the same family of a table whose schema has not changed since takes
// its id from here, without entering the schema's read section. A name is kept only up to
// kMemoName bytes; a longer one is always looked up.
struct FamilyMemo {
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMemoName = 32;
  struct Entry {
    uint64_t stamp = 0;  // 0: empty; a schema's stamps start at 1.
    int32_t id = 0;
    uint8_t len = 0;
    char name[kMemoName] = {};
  };

  const Entry* Find(uint64_t stamp, std::string_view name) const {
    for (const Entry& entry : entries) {
      if (entry.stamp == stamp && entry.len == name.size() &&
          std::memcmp(entry.name, name.data(), name.size()) == 0) {
        return &entry;
      }
    }
    return nullptr;
  }
  void Keep(uint64_t stamp, std::string_view name, int32_t id) {
    if (name.size() > kMemoName) return;
    Entry& entry = entries[next];
    next = (next + 1) % kEntries;
    entry.stamp = stamp;
    entry.id = id;
    entry.len = static_cast<uint8_t>(name.size());
    std::memcpy(entry.name, name.data(), name.size());
  }

  Entry entries[kEntries];
  size_t next = 0;
};

// Made before the thread's first use, so that a use needs no check of whether it is made yet.
constinit thread_local FamilyMemo t_families;

}  // namespace

int populate_family_ids(fs::VekClient& client, fs::Inode& inode, fs::VektCRowConstraint& rc) {
  const uint32_t count = rc.getNumColumnFamilies();
  if (count == 0) return 0;
  fs::TableSchema& schema = client.SchemaOf(inode);
  FamilyMemo& memo = t_families;
  // A row of more families than the memo keeps would only push its own out, each row again: it
  // looks them all up, as before the memo.
  const bool remembered = count <= FamilyMemo::kEntries;
  for (uint32_t f = 0; f < count; ++f) {
    fs::VektCColumnFamily* family = rc.getColumnFamily(f);
    const std::string_view name = family->familyName();
    // Read before the lookup, so that an id kept under it was found in that schema or a later one.
    const uint64_t stamp = remembered ? schema.Stamp() : 0;
    if (remembered && name.data() != nullptr) {
      if (const FamilyMemo::Entry* kept = memo.Find(stamp, name)) {
        family->setFamilyId(kept->id);
        continue;
      }
    }
    int32_t id = 0;
    int err = schema.GetFamilyId(name, &id);
    if (err == 0 && id == 0) err = ENOENT;  // 0 marks an unresolved family.
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not get column family id for %s, err = %s(%lld)", name,
                 STRERROR(err), err);
      return err;
    }
    if (remembered) memo.Keep(stamp, name, id);
    family->setFamilyId(id);
  }
  return 0;
}

int VektDBOpHandle::RefusedUser(int err) {
  VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
  return err;
}

int VektDBOpHandle::prepareForEnqueue(std::string_view tableName,
                                      std::span<fs::VektCRowConstraint* const> rcs,
                                      bool isMutation) {
  const ActingUser as(connection());
  if (as.err() != 0) return RefusedUser(as.err());
  return prepareAsUser(tableName, rcs, isMutation);
}

int VektDBOpHandle::prepareAsUser(std::string_view tableName,
                                  std::span<fs::VektCRowConstraint* const> rcs, bool isMutation,
                                  bool fromStock) {
  VektDBConnectionHandle& conn = connection();
  // A name that begins with a slash is its own path; only others are mapped.
  std::optional<std::string> mapped;
  std::string_view path = tableName;
  if (!tableName.starts_with('/')) {
    mapped = fs::getTablePath(tableName);
    if (!mapped) {
      VEKT_TRACE(LibHdfsApi, Err, "Table %s could not be interpretted as Vekt Table",
                 Printed(tableName));
      return EINVAL;
    }
    path = *mapped;
  }
  VektDBTableInode* entry = nullptr;
  if (const int err =
          fromStock ? conn.HoldForSend(path, &entry) : conn.getVektTableInode(path, &entry);
      err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not open table %s", path);
    return err;
  }
  fs::VekClient& client = *entry->client();
  // Another cluster's table is worked on as the user that its client acts as; the caller's scope
  // as the connection's user ends it.
  if (&client != conn.vekClient()) {
    if (const int err = conn.SetThreadUser(&client); err != 0) {
      conn.releaseVektTableInode(entry);
      return RefusedUser(err);
    }
  }
  // The entry is the one the cache keeps under the path.
  if (isMutation) queuedPath = entry->pathHash();
  for (fs::VektCRowConstraint* rc : rcs) {
    if (rc == nullptr) continue;
    if (const int err = populate_family_ids(client, *entry->getInode(), *rc); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not retrieve column family ids. err=%s(%lld)",
                 STRERROR(err), err);
      conn.releaseVektTableInode(entry);
      return err;
    }
    if (isMutation) {
      fs::arrangeForEncoding(*rc);
    } else {
      auto& families = rc->mutableFamilies();
      std::sort(families.begin(), families.end(), fs::sortColumnFamilyFunc);
      for (fs::VektCColumnFamily* family : families) {
        auto& cells = family->mutableCells();
        std::sort(cells.begin(), cells.end(), fs::sortKeyValueFunc);
      }
    }
    rc->debugPrint();
  }
  vdbInode = entry;
  return 0;
}

std::string VektDBOpHandle::ForgetStaleTable() {
  VektDBConnectionHandle& conn = connection();
  // Puts still buffered for the old table go before any put to the new one: theirs, sent earlier,
  // are answered stale and go again, and no later put of their rows may be stored first. A
  // mutation prepared on the old table that has yet to place its row places it in the new one: the
  // puts are made for that when the table has none yet.
  fs::VekClient& client = fileClient();
  fs::TablePuts& puts = fs::TablePuts::Of(client.TableStateOf(inode()), client.putBuffers());
  puts.TableReplaced();
  conn.expireInode(vdbInode);
  // The entry's own path: an inode keeps only a bounded, last component of a renamed table.
  std::string path = vdbInode->getName();
  // The open would otherwise find the path's cached lookup again: a table removed and made again
  // at its path keeps answering stale through the old fid, whose cached attributes and schema
  // still let it open. An open of the path already under way may have found it so, and ends
  // naming the old table: only one begun from here makes it take rows again.
  client.DeletePathFromCache(vdbInode->pathInCluster());
  puts.PathForgotten();
  return path;
}

int VektDBOpHandle::prepareAgain(std::span<fs::VektCRowConstraint* const> rcs, bool isMutation) {
  VektDBTableInode* const old = vdbInode;
  VektDBConnectionHandle& conn = connection();
  const std::string path = ForgetStaleTable();
  if (const int err = prepareForEnqueue(path, rcs, isMutation); err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not prepare mutation request for enqueue. err = %s(%lld)",
               STRERROR(err), err);
    return err;
  }
  // The old table still gone: the open that served this one began before the path was forgotten
  // and found it through the old lookup. The path is opened once more, from here.
  fs::VekClient& client = fileClient();
  if (VektDBTableInode* const early = vdbInode;
      early->getInode() == old->getInode() &&
      fs::TablePuts::Of(client.TableStateOf(inode()), client.putBuffers()).gone()) {
    (void)ForgetStaleTable();
    if (const int err = prepareForEnqueue(path, rcs, isMutation); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not prepare mutation request for enqueue. err = %s(%lld)",
                 STRERROR(err), err);
      conn.releaseVektTableInode(early);
      vdbInode = old;
      return err;
    }
    conn.releaseVektTableInode(early);
  }
  conn.releaseVektTableInode(old);
  return 0;
}

int VektDBOpHandle::reenqueueHandle(std::span<fs::VektCRowConstraint* const> rcs, bool isMutation) {
  if (const int err = prepareAgain(rcs, isMutation); err != 0) return err;
  (void)fs::VektThreadPool::EnqueueHandle(this, /*failIfQueueFull=*/false);
  return 0;
}

bool VektDBOpHandle::UseStaleRetry(int err, bool isMutation) {
  if (err != ESTALE || retryCount != 0) return false;
  retryCount = 1;
  if (isMutation) {
    VEKT_TRACE(LibHdfsApi, Debug, "First try for flush failed with error: %s(%lld)",
               STRERROR(ESTALE), ESTALE);
  } else {
    VEKT_TRACE(LibHdfsApi, Debug, "First try for get failed with error: %s(%lld)", STRERROR(ESTALE),
               ESTALE);
  }
  return true;
}

bool VektDBOpHandle::retryIfStale(int* err, std::span<fs::VektCRowConstraint* const> rcs,
                                  bool isMutation) {
  if (!UseStaleRetry(*err, isMutation)) return false;
  const int requeued = reenqueueHandle(rcs, isMutation);
  if (requeued == 0) return true;
  if (isMutation) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not re-enqueue mutation request. err = %s(%lld)",
               STRERROR(requeued), requeued);
  } else {
    VEKT_TRACE(LibHdfsApi, Err, "Could not re-enqueue get request. err = %s(%lld)",
               STRERROR(requeued), requeued);
  }
  *err = requeued;
  return false;
}

void VektDBOpHandle::countLaunched() { vdbClient->countOperation(); }

bool VektDBOpHandle::Enqueue(bool isMutation) {
  if (isMutation) queuedTable = inode().primaryFid();
  return vdbClient->enqueueOperation(this, isMutation);
}

void VektDBOpHandle::NoteCompleted(VektDBClientHandle* client, bool isMutation, uint64_t seq) {
  client->operationFlushed(isMutation, seq);
}

void VektDBOpHandle::LogPrepareFailure(std::string_view tableName, int err, bool isMutation) {
  if (isMutation) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not open table %s. err = %s(%lld)", Printed(tableName),
               STRERROR(err), err);
  } else {
    VEKT_TRACE(LibHdfsApi, Err, "Could not prepare get request for table %s. err = %s(%lld)",
               Printed(tableName), STRERROR(err), err);
  }
}

}  // namespace vekt::db
