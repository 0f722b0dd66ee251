/*
 * Ties one client's caches together, so that storing or forgetting a path reaches each cache
 * concerned. Whole paths go to the fid cache under a uid, which is looked up from the caller when
 * none is given; single names go to the dirent cache under their parent's fid. An answer from a
 * server is stored with the forget counts read before asking, and is dropped if they have moved,
 * while facts known at first hand are stored without that check. The dirent cache's off switch
 * also stops the storing and removing of parent paths.
 */
#include "file/path/file_caches.h"

#include <string>

#include "base/coarse_clock.h"
#include "cluster/client_core.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// What precedes the last run of slashes, if that is at least two characters.
std::optional<std::string_view> ParentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Steps back over a whole run of slashes: "/ab//c" gives "/ab". "/c" has nothing before its
  // slash and "a/b" only one character, so neither has a parent here. A trailing slash counts as
  // the last one, so "/ab/c/" gives "/ab/c".
  const size_t last = path.find_last_not_of('/', slash);
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  return path.substr(0, last + 1);
}

}  // namespace

// The fid cache keeps a reference to `itab_`, which must therefore stay declared before it, to be
// built first and destroyed last.
FileCaches::FileCaches(ClientCore& core)
    : core_(core), direntCache_(!core.disableDirentCache()), fidCache_(itab_, core.dontCache()) {}

// The core's flag goes first, so that StoreDirent already turns new names away when the cache
// itself is disabled.
void FileCaches::StopCachingNames() {
  core_.DisableDirentCache();
  direntCache_.Disable();
}

// A null `username` stands for the calling thread's user. `path` and `fid` serve only the trace of
// a failure, after which callers treat the cache as a miss or store nothing.
std::optional<uint32_t> FileCaches::UidOf(const char* username, std::string_view path,
                                          const Fid& fid) {
  uint32_t uid = 0;
  const int err = core_.GetCallerUid(username, &uid);
  if (err == 0) return uid;
  VEKT_TRACE(Client, Err, "GetFidFromCache failed for path %s startfid %llu.%llu.%llu error %lld",
             path, VEKT_FID(fid), err);
  return std::nullopt;
}

// `*fid` is read before it is written, for UidOf's trace, so the caller must pass an initialized
// Fid even though it is an output.
bool FileCaches::GetFidFromCache(std::string_view path, Fid* fid, std::optional<uint32_t> uid) {
  if (!uid) uid = UidOf(nullptr, path, *fid);
  return uid && fidCache_.GetFidFromCache(path, fid, *uid);
}

bool FileCaches::GetFidFromCache(std::string_view path, Fid* fid, const char* username) {
  const std::optional<uint32_t> uid = UidOf(username, path, *fid);
  return uid && fidCache_.GetFidFromCache(path, fid, *uid);
}

void FileCaches::CreateFidCacheEntry(std::string_view path, const Fid& fid,
                                     std::optional<uint32_t> uid) {
  if (!uid) uid = UidOf(nullptr, path, fid);
  if (uid) fidCache_.CreateFidCacheEntry(path, fid, *uid);
}

void FileCaches::CreateFidCacheEntry(std::string_view path, const Fid& fid,
                                     std::optional<uint32_t> uid, Forgets asked) {
  // A name forgotten between this check and the store is as one forgotten just after the store:
  // forgetting a name leaves the whole paths already stored to whoever knows them.
  if (direntCache_.forgets() != asked.names) {
    VEKT_TRACE(Client, Debug, "not storing %s in the fid cache, a name was forgotten since", path);
    return;
  }
  if (!uid) uid = UidOf(nullptr, path, fid);
  if (uid) fidCache_.CreateFidCacheEntry(path, fid, *uid, asked.paths);
}

// Stores without a forget count, so `pfid` must be known to be the parent now, not taken from an
// older answer.
void FileCaches::InsertParentFidCache(std::string_view path, const Fid& pfid,
                                      std::optional<uint32_t> uid) {
  const auto parent = ParentPath(path);
  if (!parent || core_.disableDirentCache()) return;
  VEKT_TRACE(Client, Debug, "InsertParentFidCache: path %s pfid %llu.%llu.%llu", *parent,
             VEKT_FID(pfid));
  CreateFidCacheEntry(*parent, pfid, uid);
}

void FileCaches::RemoveParentFidCache(std::string_view path) {
  const auto parent = ParentPath(path);
  if (!parent || core_.disableDirentCache()) return;
  VEKT_TRACE(Client, Debug, "DeleteParentFidCache: path %s", *parent);
  // Goes beyond undoing InsertParentFidCache: the dirent cache forgets the names along the
  // parent's path as well.
  DeletePathFromCache(*parent);
}

void FileCaches::UpdateDirentCache(const Fid& pfid, std::string_view cname, const Fid& tfid,
                                   LinkType link, uint32_t uid) {
  StoreDirent(pfid, cname, tfid, link, uid, std::nullopt);
}

void FileCaches::UpdateDirentCache(const Fid& pfid, std::string_view cname, const Fid& tfid,
                                   LinkType link, uint32_t uid, LookupCache::Forgets asked) {
  StoreDirent(pfid, cname, tfid, link, uid, asked);
}

void FileCaches::StoreDirent(const Fid& pfid, std::string_view cname, const Fid& tfid,
                             LinkType link, uint32_t uid,
                             std::optional<LookupCache::Forgets> asked) {
  // "." names the directory itself, so an entry for it would only map `pfid` to itself.
  if (cname == "." || core_.disableDirentCache()) return;
  // A volume link counts as resolved at once, because its `tfid` is already the volume's root;
  // other links are stored unresolved.
  const LookupCache::DirEnt entry{
      .cfid = tfid, .link = link, .linkResolved = link == VOL_LNK, .uid = uid};
  if (asked) {
    direntCache_.Insert(pfid, cname, entry, *asked);
  } else {
    direntCache_.Insert(pfid, cname, entry);
  }
  VEKT_TRACE(Client, Debug, "UpdateDirentCache: pfid %llu.%llu.%llu tfid %llu.%llu.%llu cname %s",
             VEKT_FID(pfid), VEKT_FID(tfid), cname);
}

void FileCaches::RemovePathFromDirentCache(const std::optional<Fid>& startFid,
                                           std::string_view path) {
  direntCache_.RemovePath(startFid.value_or(VolumeRootFid(core_.rootCid())), path);
}

void FileCaches::DeletePathFromCache(std::string_view path) {
  fidCache_.DeleteFidCacheEntry(path);
  // A lookup files the path without its trailing slash.
  if (path.size() > 1 && path.ends_with('/')) {
    fidCache_.DeleteFidCacheEntry(path.substr(0, path.size() - 1));
  }
  RemovePathFromDirentCache(std::nullopt, path);
}

void FileCaches::NewFidPath(const Fid& fid, std::string_view path, bool forceUpdate) {
  VEKT_TRACE(Client, Debug, "NewFidPath: Fid: %llu.%llu.%llu, forceUpdate: %d, input path: %s",
             VEKT_FID(fid), forceUpdate, path);
  if (forceUpdate) {
    VEKT_TRACE(Client, Debug, "NewFidPath: Fid: %llu.%llu.%llu, adding-to/updating cache",
               VEKT_FID(fid));
  } else if (std::string cached; pathCache_.GetPathFromCache(fid, &cached)) {
    VEKT_TRACE(Client, Debug,
               "NewFidPath: Fid: %llu.%llu.%llu, fid present in path cache, not updating cache. "
               "cache path: %s",
               VEKT_FID(fid), cached);
    return;
  } else {
    VEKT_TRACE(Client, Debug,
               "NewFidPath: Fid: %llu.%llu.%llu, fid not present in path cache, adding to cache",
               VEKT_FID(fid));
  }
  pathCache_.CreatePathCacheEntry(fid, path);
  VEKT_TRACE(Client, Debug, "NewFidPath: Fid: %llu.%llu.%llu, cache updated", VEKT_FID(fid));
}

// An empty result tells the caller to look the root up again. A lifetime of 0 means that the known
// root never expires. With a refresh at second 100 and a lifetime of 60, the root is still good at
// 160 and expired from 161.
std::optional<Fid> FileCaches::KnownRootFid() const {
  const uint64_t lifetime = g_settings.expireCidCacheInSecs;
  const bool expired =
      lifetime != 0 && core_.rootCidLastRefreshed() + lifetime < CoarseMonotonicSeconds();
  // A client that was started from a root container has no volume name to look up.
  if ((core_.dontCache() || expired) && !core_.rootVolumeName().empty()) return std::nullopt;
  return VolumeRootFid(core_.rootCid());
}

void FileCaches::SetKvStoreRoot(const std::optional<Fid>& root) {
  const std::lock_guard lock(kvRootMtx_);
  kvStoreRoot_ = root;
}

// Returns a copy, so the caller holds no reference into the guarded field once the lock is gone.
std::optional<Fid> FileCaches::kvStoreRoot() const {
  const std::lock_guard lock(kvRootMtx_);
  return kvStoreRoot_;
}

}  // namespace vekt::fs
