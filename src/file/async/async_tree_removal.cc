/*
 * Empties directory trees depth first. EmptyAsync lists a directory and unlinks its files, and
 * hands each subdirectory to RemoveListedAsync, which calls EmptyAsync again and then removes the
 * emptied directory's name. The RemovalLevel of each directory lives in the frame of a waiting
 * coroutine and points to the one above, so the chain is valid only while the callers stay
 * suspended on their callees.
 */
#include "file/async/async_tree_removal.h"

#include <cerrno>

#include "file/async/async_links.h"
#include "file/async/async_listing.h"
#include "file/async/async_paths.h"
#include "file/inode/file_attr.h"
#include "file/namespace/listing_options.h"
#include "file/namespace/tree_removal.h"
#include "file/path/file_caches.h"
#include "file/path/lookup_options.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Every step of a removal runs on one queue.
uint32_t HomeQueue(const Fid& fid) {
  // A current queue of 0 means that the thread has none. Started on queue 3, a removal stays on 3
  // whatever queue the fid belongs to.
  const uint32_t current = CurrentWorkQueue();
  return current != 0 ? current : QueueOf(fid);
}

void TraceStart(const Fid& parent, std::string_view name) {
  VEKT_TRACE(Client, Debug, "rmdirs : Dir %s, ParentFid %llu.%llu.%llu", name, VEKT_FID(parent));
}

}  // namespace

Async AsyncTreeRemoval::RmdirsAsync(Fid parentFid, std::string name, const CredentialsMsg* creds) {
  TraceStart(parentFid, name);
  if (!IsRemovableName(name)) co_return EINVAL;
  co_await OnQueue(HomeQueue(parentFid));
  int err = 0;
  // Makes two passes at most. If the directory vanishes between lookup and listing, EmptyAsync
  // gives ESTALE with `listed` false, and the second pass either finds a new directory of that
  // name or returns the lookup's error. Once a listing has succeeded, an ESTALE from an entry is
  // final.
  for (bool retried = false;; retried = true) {
    Fid fid;
    // A cached fid could be that of a directory which has since been moved elsewhere.
    const LookupOptions lookup{.startFid = parentFid, .userCreds = creds, .skipCache = true};
    err = co_await paths_.LookupFidAsync(name, &fid, lookup);
    if (err != 0) {
      VEKT_TRACE_AT(Module::Client, IsQuietLookupError(err) ? TraceLevel::Debug : TraceLevel::Err,
                    "Rmdirs failed for dir %s, Lookup rpc err %s(%lld) fid %llu.%llu.%llu", name,
                    STRERROR(err), err, VEKT_FID(parentFid));
      co_return err;
    }
    const RemovalLevel top{parentFid, name, fid};
    bool listed = false;
    err = co_await EmptyAsync(&top, &listed, creds);
    // Only a directory that was gone before it could be listed is worth a second look.
    if (listed || retried || (err != ESTALE && err != ENOENT)) break;
    caches_.direntCache().Remove(parentFid, name);
  }
  if (err != 0) co_return err;
  // Removes the name in the parent, not the fid that was emptied, and only after the emptying
  // succeeded.
  co_return co_await links_.RmdirAsync(parentFid, name, creds);
}

Async AsyncTreeRemoval::RmdirsAsync(Fid dirFid, const CredentialsMsg* creds) {
  TraceStart(dirFid, {});
  co_await OnQueue(HomeQueue(dirFid));
  // With no name given, the directory stands in as its own parent, so that traces still have a fid
  // to show.
  const RemovalLevel top{dirFid, {}, dirFid};
  bool listed = false;
  co_return co_await EmptyAsync(&top, &listed, creds);
}

// Entries removed before a failure stay removed, and those after it are not tried. The caller's
// `*listed` is left as it was unless the listing succeeds.
Async AsyncTreeRemoval::EmptyAsync(const RemovalLevel* directory, bool* listed,
                                   const CredentialsMsg* creds) {
  DirRecords records;
  const std::string dirname(directory->name);
  int err = co_await listing_.ReaddirAsync(directory->fid, dirname, &records,
                                           {.dontCacheFids = true}, nullptr, creds);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Rmdirs failed for dir %s, Readdir err %s(%lld) fid %llu.%llu.%llu",
               directory->name, STRERROR(err), err, VEKT_FID(directory->parent));
    co_return err;
  }
  *listed = true;
  for (auto& record : records) {
    // The entry is built from the record and points to this directory's level, so both must stay
    // in place until its removal has been awaited.
    const RemovalLevel entry{directory->fid, record->name, record->fid, directory};
    if (record->isDirectory()) {
      err = co_await RemoveListedAsync(&entry, creds);
    } else {
      VEKT_TRACE(Client, Debug, "Unlink: File %s in fid %llu.%llu.%llu", entry.name,
                 VEKT_FID(entry.parent));
      const std::string name(entry.name);
      err = co_await links_.UnlinkAsync(entry.parent, name, creds);
    }
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Rmdirs failed for dir/file %s, rpc err %lld fid %llu.%llu.%llu",
                 entry.name, err, VEKT_FID(directory->parent));
      co_return err;
    }
    // Frees each record after its last use, so that a long listing shrinks while the levels below
    // are still being worked on.
    record.reset();
  }
  co_return 0;
}

Async AsyncTreeRemoval::RemoveListedAsync(const RemovalLevel* directory,
                                          const CredentialsMsg* creds) {
  TraceStart(directory->parent, directory->name);
  // Checked before anything is listed, because descending into a directory that is already being
  // emptied further up would never end.
  int err = directory->RefuseLoop("rmdirs");
  if (err != 0) co_return err;
  bool listed = false;
  err = co_await EmptyAsync(directory, &listed, creds);
  // A failed emptying need not be the end: depending on the error and on whether the listing
  // succeeded, the name may still be removed, and then the result is that of RmdirAsync.
  if (!RemovesNameAfter(err, listed)) co_return err;
  const std::string name(directory->name);
  co_return co_await links_.RmdirAsync(directory->parent, name, creds);
}

}  // namespace vekt::fs
