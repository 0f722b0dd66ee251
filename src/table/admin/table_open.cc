/*
 * Turns a path or fid into a held inode whose schema is loaded. A path is resolved to a fid and
 * attributes, then both ways of opening meet in `Open`, which checks the type, takes the hold and
 * loads the schema. A failure after the hold is taken gives it back, so callers get either a
 * usable table or an empty reference with an error. The two refresh methods take a hold only for
 * the length of their work.
 */
#include "table/admin/table_open.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_tab.h"
#include "file/path/attr_reader.h"
#include "file/path/file_caches.h"
#include "file/path/path_resolver.h"
#include "file/writeback/file_sync.h"
#include "file/writeback/write_queue.h"
#include "table/admin/table_schema.h"
#include "table/admin/tablet_admin.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The subtype counts only together with the key-value file type. Primary and index tables both
// pass; other key-value subtypes do not.
bool IsTable(const VekClntFileAttr& attrs) {
  return attrs.fileType == FTKvstore &&
         (attrs.filesubType == FSTKvTable || attrs.filesubType == FSTKvIndexTable);
}

}  // namespace

InodeRef TableOpener::OpenTable(std::string_view path, std::string* trailpath, int* ret) {
  VEKT_TRACE(Client, Debug, "-- Enter OpenTable -- path %s, vekclient %p", path,
             static_cast<const void*>(&core_));
  // Empty until SetOnOpen is called, and calling an empty std::function would throw.
  if (onOpen_) onOpen_();
  // Two passes at most: the retry below needs `pass` to be 0, so a second failure of any kind is
  // returned.
  for (int pass = 0;; ++pass) {
    Fid fid;
    VekClntFileAttr fattr;
    int err = paths_.LookupFid(
        path, &fid,
        {.resolveLast = true, .fattr = &fattr, .trailpath = trailpath, .isTable = true});
    // A failed lookup ends the open at once. Only a fid that was found and then proved stale is
    // worth another pass.
    if (err != 0) {
      VEKT_TRACE(Client, Debug,
                 "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                 path, STRERROR(err), err, VEKT_FID(fid));
      *ret = err;
      return {};
    }
    InodeRef table = Open(fid, &fattr, false, path, &err);
    if (err == 0) {
      VEKT_TRACE(Client, Debug, "-- Exit OpenTable -- %s, allocated inode %p", path,
                 static_cast<const void*>(table.get()));
      *ret = 0;
      return table;
    }
    // The cached path led to a table that is gone or moved: once more, from the servers.
    if ((err == ESTALE || err == ENOENT) && pass == 0) {
      // Without this the next lookup could be answered from the cache with the same stale fid.
      caches_.DeletePathFromCache(path);
      continue;
    }
    VEKT_TRACE(Client, Err,
               "OpenTable failed for path %s, OpenTableWithFid error %s(%lld) for fid "
               "%llu.%llu.%llu",
               path, STRERROR(err), err, VEKT_FID(fid));
    *ret = err;
    return {};
  }
}

InodeRef TableOpener::OpenTableWithFid(const Fid& fid, const VekClntFileAttr* fidAttr, int* ret,
                                       bool forceRefresh) {
  return Open(fid, fidAttr, forceRefresh, {}, ret);
}

InodeRef TableOpener::Open(const Fid& fid, const VekClntFileAttr* fidAttr, bool forceRefresh,
                           std::string_view name, int* ret) {
  VEKT_TRACE(Client, Debug, "-- Enter OpenTableWithFid -- %llu.%llu.%llu", VEKT_FID(fid));
  VekClntFileAttr fattr;
  if (fidAttr != nullptr) fattr = *fidAttr;
  InodeRef table;
  int err = 0;
  // Attributes handed in are used only if they are marked valid. After a path lookup they usually
  // spare a second request.
  if (!fattr.valid) {
    // A table that could not be read is not reported as one that is no table.
    err = attrs_.GetAttr(fid, &fattr, {.isTable = true});
  }
  if (err == 0 && !IsTable(fattr)) err = EINVAL;
  if (err == 0) {
    table = caches_.GetInodeTable().CreateOrUpdate(fid, fattr,
                                                   {.updateIfCreated = true, .isTable = true});
    // The attributes were fine at this point, so an empty reference means that the inode could not
    // be held.
    if (!table) err = ENFILE;
  }
  if (err == 0) {
    const bool primary = table->attr(&VekClntFileAttr::filesubType) == FSTKvTable;
    VEKT_TRACE(Client, Debug, "OpenTableWithFid for %s table %llu.%llu.%llu",
               primary ? "primary" : "index", VEKT_FID(fid));
    // Named before its state is made, which keeps the name for its traces.
    if (!name.empty()) table->set_name(name);
    TableState& state = TableState::Of(*table, core_, attrs_);
    err = state.UseCachedOrGetSchema(forceRefresh,
                                     [&state] { return state.schema()->UpdateSchema(); });
    // The hold is given back here, since the caller receives an empty reference and could not
    // release it.
    if (err != 0) {
      VEKT_TRACE(Client, Err,
                 "Failed to update schema information for table fid = %llu.%llu.%llu, error = %lld",
                 VEKT_FID(table->primaryFid()), err);
      (void)sync_.Close(std::move(table), true);
    }
  }
  VEKT_TRACE(Client, Debug, "-- Exit OpenTableWithFid -- %llu.%llu.%llu err=%lld", VEKT_FID(fid),
             err);
  *ret = err;
  // A local is not moved implicitly out of a conditional expression, so the move is spelled out to
  // pass the hold on.
  return err == 0 ? std::move(table) : InodeRef();
}

// True says only that the table could be held; an error from the schema update is dropped. The
// inode is taken with empty attributes, so no attribute request is made here.
bool TableOpener::RefreshTableSchema(const Fid& fid) {
  InodeRef table = caches_.GetInodeTable().CreateOrUpdate(fid, {}, {.isTable = true});
  if (!table) return false;
  TableState& state = TableState::Of(*table, core_, attrs_);
  (void)state.schema()->UpdateSchema();
  (void)sync_.Close(std::move(table), true);
  return true;
}

// The hold lasts until the refresh call returns, because the table state passed to it is reached
// through the inode.
void TableOpener::RefreshTabletsSchema(const Fid& fid, uint64_t vn) {
  InodeRef table = caches_.GetInodeTable().CreateOrUpdate(fid, {}, {.isTable = true});
  if (!table) return;
  RefreshSchemaOnAllTablets(core_, TableState::Of(*table, core_, attrs_), vn, g_WriteQueue());
  (void)sync_.Close(std::move(table), true);
}

}  // namespace vekt::fs
