/*
 * Turns the outcome of a lookup or getattr into an open inode, or into the error that the open
 * returns. Both entry points trace their own failures and share Take, which checks the file's
 * kind, enters the attributes in the inode table, and sets the caller's inode as its last act.
 */
#include "file/path/open_rules.h"

#include <cerrno>
#include <string>
#include <utility>

#include "file/inode/inode_tab.h"
#include "file/path/lookup_options.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

int Take(InodeTab& inodes, std::string_view name, const VekClntFileAttr& fattr, QueryTime asked,
         bool failIfNotRegular, InodeRef* inode) {
  // Symbolic links pass even when a regular file is asked for; other kinds are refused before the
  // inode table is touched.
  if (failIfNotRegular && !fattr.isRegular() && !fattr.isSymboliclink()) {
    VEKT_TRACE(Client, Err, "Open failed for file %s, attempt to open a %s", name,
               FileKindName(fattr));
    return EINVAL;
  }
  InodeRef opened = inodes.CreateOrUpdate(fattr.fid, fattr, {.asked = asked});
  // The caller's `*inode` is left as it was.
  if (!opened) return ENFILE;
  opened->set_name(name);
  VEKT_TRACE(Client, Debug, "<Open: File %s, chunksize %llu, allocated inode %p", name,
             fattr.chunkSize, opened.get());
  *inode = std::move(opened);
  return 0;
}

}  // namespace

int FinishOpenByPath(InodeTab& inodes, std::string_view file, int err, const VekClntFileAttr& fattr,
                     QueryTime asked, bool failIfNotRegular, InodeRef* inode) {
  if (err == 0) return Take(inodes, file, fattr, asked, failIfNotRegular, inode);
  VEKT_TRACE_AT(Module::Client, IsRedirection(err) ? TraceLevel::Debug : TraceLevel::Err,
                "Open failed for file %s, LookupFid error %s(%lld)", file, STRERROR(err), err);
  return err;
}

int FinishOpenByFid(InodeTab& inodes, const Fid& fid, int err, const VekClntFileAttr& fattr,
                    QueryTime asked, bool failIfNotRegular, InodeRef* inode) {
  // The same test as in Take, made first so that the trace shows the fid that the caller gave.
  // Take's own test then cannot fail.
  if (err == 0 && failIfNotRegular && !fattr.isRegular() && !fattr.isSymboliclink()) {
    VEKT_TRACE(Client, Err, "Open failed for file %llu.%llu.%llu, attempt to open a %s",
               VEKT_FID(fid), FileKindName(fattr));
    return EINVAL;
  }
  // No path is known, so the text of the fid in the attributes serves as the inode's name.
  if (err == 0) return Take(inodes, FidToString(fattr.fid), fattr, asked, failIfNotRegular, inode);
  VEKT_TRACE(Client, Debug, "GetAttr failed error %s(%lld) when trying to open file %llu.%llu.%llu",
             STRERROR(err), err, VEKT_FID(fid));
  return err;
}

const char* FileKindName(const VekClntFileAttr& fattr) {
  if (fattr.isDirectory()) return "directory";
  if (fattr.isSymboliclink()) return "symbolic link";
  if (fattr.isVolLink()) return "volume link";
  return fattr.isKvstore() ? "kvstore file" : "unknown";
}

// Tests the same three codes as IsQuietLookupError, so a change to one list concerns the other.
bool IsRedirection(int err) { return err == kErrOtherCluster || err == 20024 || err == 10019; }

}  // namespace vekt::fs
