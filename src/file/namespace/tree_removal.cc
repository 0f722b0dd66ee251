/*
 * Removes directory trees by two strategies that share their drivers. RemoveNamed looks a name up,
 * empties what it found and removes the entry; EmptyOnly stops after the emptying. Both call the
 * emptying method that a Policy selects, which passes each entry to RemoveEntry, and that returns
 * to the same method through RemoveListed for a subdirectory. An Emptied tells the caller what
 * ended the work, whether it had begun, and what was passed over. Directories are emptied before
 * their own rmdir.
 */
#include "file/namespace/tree_removal.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "file/namespace/entries.h"
#include "file/namespace/listing.h"
#include "file/namespace/listing_ops.h"
#include "file/namespace/stale_retry.h"
#include "file/path/path_resolver.h"

namespace vekt::fs {
namespace {

struct ListForRemovalOp : ReaddirPager {
  void Fill(Request& request) const {
    ReaddirPager::Fill(request);
    request.set_needrespattrschild(true);  // Nothing else tells a directory from a file.
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "RmdirProc pfid %llu.%llu.%llu name %s", VEKT_FID(dir), dirname);
  }
};

TraceLevel::Value LevelOf(int err) {
  return IsQuietLookupError(err) ? TraceLevel::Debug : TraceLevel::Err;
}

bool IsGone(int err) { return err == ESTALE || err == ENOENT; }

}  // namespace

// Binds trace names to an emptying method, so that the drivers serve both strategies. The same
// policy must go down the whole recursion.
struct TreeRemoval::Policy {
  const char* name;
  const char* failureName;
  Emptied (TreeRemoval::*empty)(const Directory&);

  void TraceStart(Fid parent, std::string_view entry) const {
    VEKT_TRACE(Client, Debug, "%s : Dir %s, ParentFid %llu.%llu.%llu", name, entry,
               VEKT_FID(parent));
  }
};

const TreeRemoval::Policy TreeRemoval::kWhole = {"rmdirs", "Rmdirs", &TreeRemoval::EmptyWhole};
const TreeRemoval::Policy TreeRemoval::kBatched = {"Rmdirsbatched", "Rmdirsbatched",
                                                   &TreeRemoval::EmptyByPages};

int TreeRemoval::Rmdirs(Fid parentFid, std::string_view name) {
  return RemoveNamed(kWhole, parentFid, name);
}

int TreeRemoval::Rmdirs(Fid dirFid) { return EmptyOnly(kWhole, dirFid); }

int TreeRemoval::RmdirsBatched(Fid parentFid, std::string_view name) {
  return RemoveNamed(kBatched, parentFid, name);
}

int TreeRemoval::RmdirsBatched(Fid dirFid) { return EmptyOnly(kBatched, dirFid); }

int TreeRemoval::EmptyOnly(const Policy& policy, Fid dirFid) {
  policy.TraceStart(dirFid, {});
  // With no entry to name, the directory stands as its own parent, for the traces. An error that
  // ended the work outranks one that was passed over.
  const Emptied emptied = (this->*policy.empty)({dirFid, {}, dirFid});
  return emptied.err != 0 ? emptied.err : emptied.passedOver;
}

int TreeRemoval::RemoveNamed(const Policy& policy, Fid parentFid, std::string_view name) {
  policy.TraceStart(parentFid, name);
  if (!IsRemovableName(name)) return EINVAL;

  int err = 0;
  // Returns only the failure of a first listing, the one that is worth a second attempt.
  const auto lookUpAndEmpty = [&] {
    // `err` lies outside the lambda because the lambda's own result only decides on a retry. A
    // failed lookup returns 0 there, yet its error still reaches the caller.
    Fid fid;
    // A cached fid could be that of a directory which has since been moved elsewhere.
    err = paths_.LookupFid(name, &fid, {.startFid = parentFid, .skipCache = true});
    if (err != 0) {
      VEKT_TRACE_AT(Module::Client, LevelOf(err),
                    "%s failed for dir %s, Lookup rpc error %s(%lld) fid %llu.%llu.%llu",
                    policy.failureName, name, STRERROR(err), err, VEKT_FID(parentFid));
      return 0;
    }
    const Emptied emptied = (this->*policy.empty)({parentFid, name, fid});
    err = emptied.err;
    // Once a listing has succeeded, entries may be gone, so the work is not started over. An
    // ESTALE from the first listing is returned instead: the cached name is dropped, and the
    // lookup and the emptying run again.
    return emptied.listed ? 0 : err;
  };
  (void)RetryOnceIfStale({ESTALE, ENOENT}, lookUpAndEmpty,
                         [&] { caches_.direntCache().Remove(parentFid, name); });
  // `passedOver` is not consulted here; if entries were left behind, the rmdir gives the result.
  return err != 0 ? err : entries_.Rmdir(parentFid, name);
}

bool IsRemovableName(std::string_view name) {
  return !name.empty() && !ReaddirPager::IsDotName(name) && name.find('/') == name.npos;
}

// For example, ENOENT before any listing gives true, ENOENT after one gives false, and EACCES
// gives false either way.
bool RemovesNameAfter(int err, bool listed) { return err == 0 || (!listed && IsGone(err)); }

int RemovalLevel::RefuseLoop(const char* who) const {
  // A volume's directories live in its root container, so a root whose container is that of a
  // directory being emptied holds that directory, and more than the tree.
  const bool isVolumeRoot = fid == VolumeRootFid(fid.cid);
  for (const RemovalLevel* outer = above; outer != nullptr; outer = outer->above) {
    // Sharing a container is not enough for an ordinary directory, since a child may live in its
    // parent's. With a directory of container 7 being emptied, another directory of 7 may be
    // entered, but the volume root of 7 may not.
    if (outer->fid == fid || (isVolumeRoot && outer->fid.cid == fid.cid)) {
      VEKT_TRACE(Client, Err, "%s: %s leads back to fid %llu.%llu.%llu, which is being emptied",
                 who, name, VEKT_FID(fid));
      return ELOOP;
    }
  }
  return 0;
}

int TreeRemoval::RemoveListed(const Policy& policy, const Directory& directory) {
  policy.TraceStart(directory.parent, directory.name);
  // Must precede the emptying, which would otherwise recurse into a directory already in progress.
  if (const int err = directory.RefuseLoop(policy.name)) return err;
  const Emptied emptied = (this->*policy.empty)(directory);
  if (!RemovesNameAfter(emptied.err, emptied.listed)) return emptied.err;
  const int err = entries_.Rmdir(directory.parent, directory.name);
  // The earlier failure explains more: if an unlink gave EACCES and the rmdir then finds the
  // directory not empty, EACCES is returned. If the rmdir succeeds, the result is 0 all the same.
  return err != 0 && emptied.passedOver != 0 ? emptied.passedOver : err;
}

int TreeRemoval::RemoveEntry(const Policy& policy, const Directory& entry, bool isDirectory) {
  if (isDirectory) return RemoveListed(policy, entry);
  VEKT_TRACE(Client, Debug, "Unlink: File %s in fid %llu.%llu.%llu", entry.name,
             VEKT_FID(entry.parent));
  return entries_.Unlink(entry.parent, entry.name);
}

TreeRemoval::Emptied TreeRemoval::EmptyWhole(const Directory& directory) {
  DirRecords records;
  if (const int err =
          listing_.Readdir(directory.fid, directory.name, &records, {.dontCacheFids = true})) {
    VEKT_TRACE(Client, Err,
               "Rmdirs failed for dir %s,Readdirplus rpc error %s(%lld) fid %llu.%llu.%llu",
               directory.name, STRERROR(err), err, VEKT_FID(directory.parent));
    return {.err = err};
  }
  for (auto& record : records) {
    // `&directory` links the new level to this one for RefuseLoop; it stays valid because the
    // recursion ends before this frame does.
    if (const int err = RemoveEntry(kWhole, {directory.fid, record->name, record->fid, &directory},
                                    record->isDirectory())) {
      VEKT_TRACE(Client, Err, "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu",
                 record->name, err, VEKT_FID(directory.parent));
      // `listed` tells the callers that removal had begun, so they neither retry nor remove the
      // name.
      return {.err = err, .listed = true};
    }
    record.reset();
  }
  return {.listed = true};
}

TreeRemoval::Emptied TreeRemoval::EmptyByPages(const Directory& directory) {
  TypedCall call(ListForRemovalOp{{directory.fid, directory.name}});
  // Prepared once; each Send then fetches a page, and TurnPage sets up the request for the next.
  Emptied result = {.err = core_.calls().Prepare(call)};
  if (result.err != 0) return result;
  while ((result.err = core_.calls().Send(call)) == 0) {
    result.listed = true;
    for (const ReaddirEnt& entry : call.reply.ent()) {
      // RefuseLoop would not catch ".." at the top, where the parent is not among the levels being
      // emptied, and the parent would be emptied as well.
      if (ReaddirPager::IsDotName(entry.name())) continue;
      VEKT_TRACE(Client, Debug, "Readdirplus: Entry name \"%s\" fid %llu.%llu.%llu cookie 0x%llx",
                 entry.name(), VEKT_FID(entry.node()), entry.cookie());
      // The name is a view into the reply, which must stay unchanged until this entry is done.
      // Anything but FTDirectory is unlinked, not entered.
      const int err = RemoveEntry(kBatched, {directory.fid, entry.name(), entry.node(), &directory},
                                  entry.attr().type() == FTDirectory);
      if (err == 0) continue;
      VEKT_TRACE(Client, Debug,
                 "Rmdirs unlink failed for entry %s, rpc error %s(%lld) fid %llu.%llu.%llu",
                 entry.name(), STRERROR(err), err, VEKT_FID(directory.fid));
      // An entry that has already gone is what the removal wanted, so ENOENT is not counted.
      if (result.passedOver == 0 && err != ENOENT) result.passedOver = err;
    }
    if (call.reply.eod()) return result;
    if ((result.err = call.op.TurnPage(call.reply, call.request)) != 0) break;
  }
  VEKT_TRACE_AT(Module::Client, LevelOf(result.err),
                "Rmdirsbatched readdir failed for dir %s rpc error %s(%lld) fid %llu.%llu.%llu",
                directory.name, STRERROR(result.err), result.err, VEKT_FID(directory.fid));
  return result;
}

}  // namespace vekt::fs
