/*
 * Walks a directory tree and calls a function for each object reached. List reads a directory page
 * by page and hands each record to VisitEntry, which resolves links, calls Visit and goes back
 * into List for a directory. Each Place points to the one above it on the stack, which is how
 * loops are noticed. Failures gather in `result_` through Note, and `shouldAbort_` stops the loops
 * at every level.
 */
#include "file/namespace/readdir_iter.h"

#include <atomic>
#include <cerrno>

#include "file/namespace/listing.h"
#include "file/namespace/stale_retry.h"
#include "file/path/file_caches.h"
#include "file/path/path_resolver.h"
#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint32_t BATCHED_READ_COUNT = 5000;
// The loop in LookupFid makes at most 32 lookups, for hops 0 to 31; if the last one still leads to
// another cluster, the result is ELOOP.
constexpr int kMaxClusterHops = 31;

constinit std::atomic<ReaddirIter::Connector> g_connector = nullptr;

}  // namespace

void ReaddirIter::SetConnector(Connector connector) { g_connector = connector; }

int ReaddirIter::ForEachDirEntry(Listing* vekClnt, std::string_view path) {
  if (path.size() >= kPathBufferSize) return EINVAL;
  Place start = {vekClnt, {}, std::string(path), std::string(path), nullptr};
  VekClntFileAttr fattr;
  if (const int err = LookupFid(&start, &fattr)) return err;
  result_ = 0;
  Visit(start, &fattr);
  // If the function asked to abort in Visit, List sends no request, as its loop tests the flag
  // first.
  if (recursive_) List(start);
  return result_;
}

int ReaddirIter::ForEachDirEntry(Listing* vekClnt, Fid dirFid, std::string_view path) {
  if (path.size() >= kPathBufferSize) return EINVAL;
  result_ = 0;
  // Without recursion there is nothing to do: the function is not called and the result is 0.
  if (recursive_) List({vekClnt, dirFid, std::string(path), std::string(path), nullptr});
  return result_;
}

// Finds the place by its local path, and moves it to the cluster that the path leads to.
int ReaddirIter::LookupFid(Place* place, VekClntFileAttr* fattr) {
  for (int hops = 0; hops <= kMaxClusterHops; ++hops) {
    Listing& client = *place->vekClnt;
    std::string trailpath;
    const int err = RetryOnceIfStale(
        {ESTALE, ENOENT},
        [&] {
          return client.paths_.LookupFid(place->localPath, &place->fid,
                                         {.fattr = fattr, .trailpath = &trailpath});
        },
        [&] { client.caches_.DeletePathFromCache(place->localPath); });
    if (err != kErrOtherCluster || trailpath.empty()) return err;

    VEKT_TRACE(Client, Debug, "ForEachDirEntry: File %s, LookupFid rpc error = EDIFFCLUSTER %lld",
               place->path, err);
    const Connector connectPath = g_connector;
    place->vekClnt = connectPath != nullptr ? connectPath(trailpath.c_str()) : nullptr;
    if (place->vekClnt == nullptr) return EHOSTUNREACH;
    // `path` keeps the caller's view while client and local path change, so everything below this
    // place is looked up on the new cluster.
    place->localPath = PathWithinCluster(trailpath);
  }
  return ELOOP;
}

void ReaddirIter::Visit(const Place& place, VekClntFileAttr* fattr) {
  const Fid* parentFid = place.parent != nullptr ? &place.parent->fid : nullptr;
  DirEntryCtx ctx = {place.vekClnt, parentFid, place.fid, place.path.c_str(), fattr, this};
  const int err = cb_(&ctx, cbarg_);
  // An abort replaces even an earlier failure: after a noted EACCES, a function that aborts and
  // returns 0 makes the walk return 0.
  if (shouldAbort_) result_ = err;
  Note(err);
}

void ReaddirIter::List(const Place& directory) {
  // The client is compared too, because equal fids on two clusters are different objects. With a
  // link /a/b/up to /a, `up` is visited but not listed.
  for (const Place* above = directory.parent; above != nullptr; above = above->parent) {
    if (above->vekClnt == directory.vekClnt && above->fid == directory.fid) return;
  }
  ReaddirLiteOptions options = {
      .showHidden = true, .count = BATCHED_READ_COUNT, .needChildAttrs = true, .lite = true};
  for (bool eod = false; !eod && !shouldAbort_;) {
    DirRecords records;
    if (const int err = directory.vekClnt->ReaddirLite(directory.fid, directory.path, &records,
                                                       options, &eod)) {
      VEKT_TRACE(Client, Err, "readdirlite failed for dir %s, error = %s(%lld)", directory.path,
                 STRERROR(err), err);
      return Note(err);
    }
    for (auto& record : records) {
      // After the last record this is where the next page resumes.
      options.cookie = record->offset;
      if (!VisitEntry(directory, record.get()) || shouldAbort_) return;
      record.reset();
    }
  }
}

// Returns whether the rest of the directory is still to be visited.
bool ReaddirIter::VisitEntry(const Place& directory, VekClntFileAttr* record) {
  Place entry = {directory.vekClnt, record->fid, JoinPath(directory.path, record->name),
                 JoinPath(directory.localPath, record->name), &directory};
  if (entry.path.size() >= kPathBufferSize) {
    VEKT_TRACE(Client, Err,
               "readdirlite failed, File Path too long,Parent Fid %llu.%llu.%llu, Parent Path: %s "
               "FileName: %s",
               VEKT_FID(directory.fid), directory.path, record->name);
    Note(ENAMETOOLONG);
    // Only this entry is skipped; its siblings still get their turn.
    return true;
  }
  if (record->isSymboliclink()) {
    VekClntFileAttr target;
    if (const int err = LookupFid(&entry, &target)) {
      VEKT_TRACE(Client, Err, "ForEachDirEntry: File %s, LookupFid rpc error = %lld", entry.path,
                 err);
      Note(err);
      return false;
    }
    // The record is about to be overwritten, so the link's own name is saved first. Afterwards
    // isDirectory speaks of the target, and a link to a directory is entered.
    target.set_name(record->name);
    *record = target;
  }
  Visit(entry, record);
  if (record->isDirectory()) List(entry);
  return true;
}

void ReaddirIter::Note(int err) {
  if (result_ == 0) result_ = err;
}

}  // namespace vekt::fs
