// Everything that one client remembers about files and names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "cluster/fid.h"
#include "file/data/fidmap.h"
#include "file/inode/inode_tab.h"
#include "file/path/cache_forgets.h"
#include "file/path/fid_cache.h"
#include "file/path/lookup_cache.h"
#include "file/path/path_cache.h"
#include "file/path/volume_cache.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;

// The root directory of the volume whose root container is `cid`.
constexpr Fid VolumeRootFid(uint32_t cid) { return {cid, 16, 2}; }

// The first facet of the file areas, and what their operations' Apply receives. Thread-safe. Sends
// nothing, so any thread may call it, provided it passes the uid where one is optional.
class VEKT_EXPORT FileCaches {
 public:
  explicit FileCaches(ClientCore& core);

  InodeTab& GetInodeTable() { return itab_; }
  LookupCache& direntCache() { return direntCache_; }
  // Empties the dirent cache and keeps it off for the client's life.
  void StopCachingNames();
  FidCache& fidCache() { return fidCache_; }
  VolumeCache& volumeCache() { return volumeCache_; }
  PathCache& pathCache() { return pathCache_; }
  Fidmap& fidmap() { return fidmap_; }

  void InvalidateInode(const Fid& fid) { itab_.Invalidate(fid); }
  bool IsMarkedForDelete(const Fid& fid) { return itab_.IsMarkedForDelete(fid); }

  // Whole paths from the root. Without a uid they are the calling thread's user's.

  bool GetFidFromCache(std::string_view path, Fid* fid, std::optional<uint32_t> uid = {});
  bool GetFidFromCache(std::string_view path, Fid* fid, const char* username);
  // Never for a path whose last component is a symbolic link.
  void CreateFidCacheEntry(std::string_view path, const Fid& fid, std::optional<uint32_t> uid = {});

  // How many names and paths the two caches had forgotten, read before a lookup asks the servers.
  using Forgets = CacheForgets;
  Forgets forgets() const { return {direntCache_.forgets(), fidCache_.forgets()}; }
  // For the whole path that a lookup begun at `asked` was told of: stored only if no name or path
  // was forgotten since. A name forgotten, as by an unlink or a rename, may be one that the path
  // runs through, and the path would bring back what it named.
  void CreateFidCacheEntry(std::string_view path, const Fid& fid, std::optional<uint32_t> uid,
                           Forgets asked);
  // Drops every path that begins with one of `paths`, and invalidates its inode.
  void PurgeFidCacheEntries(std::span<const std::string_view> paths) {
    fidCache_.PurgeFidCacheEntries(paths);
  }
  void PurgeFidCacheEntries(std::initializer_list<std::string_view> paths) {
    fidCache_.PurgeFidCacheEntries({paths.begin(), paths.size()});
  }
  // The same for the directory part of `path`.
  void InsertParentFidCache(std::string_view path, const Fid& pfid,
                            std::optional<uint32_t> uid = {});
  void RemoveParentFidCache(std::string_view path);

  // Single names. `tfid` of a volume link is the volume's root.

  void UpdateDirentCache(const Fid& pfid, std::string_view cname, const Fid& tfid, LinkType link,
                         uint32_t uid);
  // The same for the answer to a lookup that began when the cache had counted `asked`.
  void UpdateDirentCache(const Fid& pfid, std::string_view cname, const Fid& tfid, LinkType link,
                         uint32_t uid, LookupCache::Forgets asked);
  // Forgets each component of `path`, from the root unless there is a `startFid`.
  void RemovePathFromDirentCache(const std::optional<Fid>& startFid, std::string_view path);

  // Forgets a path from the root in both of those caches. Paths below it stay. A lookup already
  // under way does not store its answer again.
  void DeletePathFromCache(std::string_view path);

  // Records the path of `fid`; without `forceUpdate` only if none is known.
  void NewFidPath(const Fid& fid, std::string_view path, bool forceUpdate);

  // The cluster's root directory, unless it is due to be looked up again.
  std::optional<Fid> KnownRootFid() const;

  // The root directory of a key-value store, which a key-value store client sets as it opens the
  // store. A walk from a directory in that root's container takes absolute links from there.
  void SetKvStoreRoot(const std::optional<Fid>& root);
  std::optional<Fid> kvStoreRoot() const;

 private:
  void StoreDirent(const Fid& pfid, std::string_view cname, const Fid& tfid, LinkType link,
                   uint32_t uid, std::optional<LookupCache::Forgets> asked);
  std::optional<uint32_t> UidOf(const char* username, std::string_view path, const Fid& fid);

  ClientCore& core_;
  InodeTab itab_;
  LookupCache direntCache_;
  FidCache fidCache_;
  VolumeCache volumeCache_;
  PathCache pathCache_;
  Fidmap fidmap_;

  mutable std::mutex kvRootMtx_;
  std::optional<Fid> kvStoreRoot_;  // Guarded by kvRootMtx_.
};

}  // namespace vekt::fs
