/*
 * Loads, makes, changes and destroys the inode records of the store, and decides what a caller may
 * do to them. Functions that take an `Inode&` edit only the copy in memory, so a change lasts once
 * the caller hands it to Save. Creation runs from AllocateInode, which uses up a number of the
 * container, through InitializeAttributes to Save. ChangeAttributes checks the caller's rights
 * before it edits anything. Refusals go through Require with an errno value.
 */
#include "minicluster/model/inodes.h"

#include <sys/stat.h>

#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/model/file_data.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

bool InGroup(const CredentialsMsg& caller, uint32_t gid) {
  return std::ranges::count(caller.gids(), gid) > 0;
}

// Copies the settings that directories hand down. AttrMsg and SetattrMsg name them alike.
template <typename Source>
void CopySettings(const Source& from, AttrMsg& to) {
  // Absent fields leave `to` alone, so a second call with another source overrides only what that
  // source names.
  if (from.has_chunksize()) to.set_chunksize(from.chunksize());
  if (from.has_datainprimaryfid()) to.set_datainprimaryfid(from.datainprimaryfid());
  if (from.has_cancompress()) to.set_cancompress(from.cancompress());
  if (from.has_compressortype()) to.set_compressortype(from.compressortype());
  if (from.has_wiresecurityenabled()) to.set_wiresecurityenabled(from.wiresecurityenabled());
  if (from.has_diskflushenabled()) to.set_diskflushenabled(from.diskflushenabled());
  if (from.has_audit()) to.set_audit(from.audit());
  if (from.has_compositepolicyid()) to.set_compositepolicyid(from.compositepolicyid());
  // Tests the merged value, whichever source it came from: 262144 passes as four times 65536,
  // 100000 is refused, and 0 passes.
  Require(to.chunksize() % kPrimaryBytes == 0, EINVAL);
  Require(FileCompressionType_IsValid(static_cast<int>(to.compressortype())), EINVAL);
}

void CopyModeAndTimes(const SetattrMsg& from, AttrMsg& to) {
  // Drops the file type bits that a mode may carry: 0100644 is kept as 0644.
  if (from.has_mode()) to.set_mode(from.mode() & ALLPERMS);
  if (from.has_atime()) *to.mutable_atime() = from.atime();
  if (from.has_mtime()) *to.mutable_mtime() = from.mtime();
  if (from.has_ctime()) *to.mutable_ctime() = from.ctime();
}

// Whether there is more to it than what any writer of a file may ask for.
bool NeedsOwnership(SetattrMsg wanted) {
  // Works on its own copy. A field that is set counts even if its value is zero, so whatever is
  // still set after these are cleared makes the size positive. Explicit times count too, unlike
  // the server's.
  wanted.clear_size();
  wanted.clear_size64();
  wanted.clear_setserveratime();
  wanted.clear_setservermtime();
  wanted.clear_setserverctime();
  return wanted.ByteSizeLong() > 0;
}

// Whether the mode differs from the file's only by set-id bits cleared, with the server's times:
// what a write or a truncation asks of a file that has them, which any writer may.
bool OnlyClearsSetIdBits(const AttrMsg& attr, const SetattrMsg& wanted) {
  // From 04755, a request for 0755 passes; 0700 fails because the permission bits differ, and
  // 06755 because it adds a set-id bit.
  constexpr uint32_t kSetId = S_ISUID | S_ISGID;
  const uint32_t had = attr.mode() & ALLPERMS, asked = wanted.mode() & ALLPERMS;
  return wanted.has_mode() && (wanted.setservermtime() || wanted.setserverctime()) &&
         (asked & ~kSetId) == (had & ~kSetId) && (asked & kSetId & ~had) == 0;
}

void RequireRightToChange(const Inode& inode, const CredentialsMsg& caller,
                          const SetattrMsg& wanted) {
  if (IsSuperuser(caller)) return;
  const AttrMsg& attr = inode.attr();
  if (!ActsAsOwner(caller, inode)) {
    SetattrMsg rest = wanted;
    // Takes the permitted mode change out of the copy, or NeedsOwnership would refuse it.
    if (OnlyClearsSetIdBits(attr, wanted)) rest.clear_mode();
    Require(!NeedsOwnership(rest), EPERM);
    // Setting the server's mtime or ctime takes write permission; a request for the server's atime
    // alone needs only read.
    const bool marksWrite = wanted.setservermtime() || wanted.setserverctime();
    RequirePermission(caller, inode, marksWrite ? kMayWrite : kMayRead);
  }
  // Binds the owner as well: only the superuser gives a file away, though naming the present uid
  // is no change and passes.
  Require(!wanted.has_uid() || wanted.uid() == attr.uid(), EPERM);
  Require(!wanted.has_gid() || wanted.gid() == attr.gid() || InGroup(caller, wanted.gid()), EPERM);
}

}  // namespace

FidMsg WellKnownFid(uint32_t cid, uint32_t inode) {
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(inode);
  fid.set_uniq(kWellKnownUniquifier);
  return fid;
}

Inode LoadInode(const Txn& txn, const FidMsg& fid) { return *SharedInode(txn, fid); }

// The record is shared with the store, hence const; whoever wants to change it takes the copy from
// LoadInode.
std::shared_ptr<const Inode> SharedInode(const Txn& txn, const FidMsg& fid) {
  Require(fid.cid() != 0, ESTALE);
  auto inode = txn.Shared<Inode>(KeyOf(fid, Facet::kInode));
  Require(inode != nullptr, ESTALE);
  Require(fid.uniq() == 0 || fid.uniq() == inode->fid().uniq(), ESTALE);
  // `expires` is in seconds, and the object is already gone in that very second.
  Require(!inode->has_expires() || Now(txn).sec() < inode->expires(), ESTALE);
  return inode;
}

void Save(Txn& txn, const Inode& inode) { txn.Save(KeyOf(inode.fid(), Facet::kInode), inode); }

Inode AllocateInode(Txn& txn, uint32_t cid, FileType type) {
  ContainerRecord container = LoadContainer(txn, cid);
  const uint32_t number = container.nextinode();
  container.set_nextinode(number + 1);
  // The raised counter is saved here although the inode is not, so the next allocation in this
  // transaction gets another number.
  Save(txn, container);

  Inode inode;
  *inode.mutable_fid() = WellKnownFid(cid, number);
  inode.mutable_fid()->set_uniq(number + 1000);  // Unlike the number, so that a mix-up shows.
  AttrMsg& attr = *inode.mutable_attr();
  attr.set_type(type);
  attr.set_size(0);
  attr.set_nblocks(0);
  attr.set_nlink(type == FTDirectory ? 2 : 1);
  attr.set_numreplicas(container.servers_size());
  attr.set_hasace(false);
  attr.set_compositepolicyid(0);
  // Sets ctime and mtime from one reading of the clock; atime is then copied, so a new object has
  // three equal times.
  MarkModified(txn, inode);
  *attr.mutable_atime() = attr.mtime();
  return inode;
}

void DestroyInode(Txn& txn, const FidMsg& fid) {
  // Chunks have inodes of their own in other containers, out of reach of the erase below, so each
  // is destroyed by recursion while the list of them can still be read.
  for (const FidMsg& chunk : txn.LoadAll<FidMsg>(KeyOf(fid, Facet::kChunk))) {
    DestroyInode(txn, chunk);
  }
  txn.EraseAll(MakeKey(fid.cid(), fid.cinum()));
  // Block files are removed only once the commit has succeeded, as an abandoned transaction could
  // not bring them back. The ids are captured by value because `fid` may be gone by then.
  txn.AfterCommit([&blocks = txn.blocks(), cid = fid.cid(), cinum = fid.cinum()] {
    blocks.RemoveObject(cid, cinum);
  });
}

void MarkChanged(const Txn& txn, Inode& inode) {
  *inode.mutable_attr()->mutable_ctime() = Now(txn);
}

void MarkModified(const Txn& txn, Inode& inode) {
  MarkChanged(txn, inode);
  *inode.mutable_attr()->mutable_mtime() = inode.attr().ctime();
}

CredentialsMsg Superuser() {
  CredentialsMsg root;
  root.set_uid(0);
  root.add_gids(0);
  return root;
}

bool ActsAsOwner(const CredentialsMsg& caller, const Inode& inode) {
  return IsSuperuser(caller) || caller.uid() == inode.attr().uid();
}

unsigned PermissionsOf(const CredentialsMsg& caller, const Inode& inode) {
  const AttrMsg& attr = inode.attr();
  if (IsSuperuser(caller)) {
    // The superuser may execute a plain file only if some class of users may.
    const bool executable = IsDirectory(inode) || (attr.mode() & (S_IXUSR | S_IXGRP | S_IXOTH));
    return kMayRead | kMayWrite | (executable ? kMayExecute : Permission{});
  }
  // Exactly one class applies, the first that fits, even if a later one grants more. With mode
  // 0640 a group member gets 0640 >> 3 & 7 = 4, read only.
  const int shift = caller.uid() == attr.uid() ? 6 : InGroup(caller, attr.gid()) ? 3 : 0;
  return attr.mode() >> shift & 7;
}

void RequirePermission(const CredentialsMsg& caller, const Inode& inode, unsigned wanted,
                       bool checkOwner) {
  if (!checkOwner && ActsAsOwner(caller, inode)) return;
  // Every wanted bit must be granted: asking for read and write (6) with only read (4) is refused.
  Require((PermissionsOf(caller, inode) & wanted) == wanted, EACCES);
}

void InitializeAttributes(Inode& inode, const CredentialsMsg& caller, const Inode& directory,
                          const SetattrMsg& wanted) {
  AttrMsg& attr = *inode.mutable_attr();
  CopySettings(directory.attr(), attr);
  // Comes after the directory's settings, so that the request wins over what is inherited.
  CopySettings(wanted, attr);
  // The default for a request without a mode; CopyModeAndTimes replaces it otherwise.
  attr.set_mode(IsDirectory(inode) ? ACCESSPERMS : DEFFILEMODE);
  CopyModeAndTimes(wanted, attr);
  if (wanted.has_keytype()) attr.set_keytype(wanted.keytype());

  const bool privileged = IsSuperuser(caller);
  // A uid asked for by anyone but the superuser is ignored here, not refused.
  attr.set_uid(privileged && wanted.has_uid() ? wanted.uid() : caller.uid());
  // A set-gid directory overrides even a requested group, and its subdirectories get the bit too,
  // so the rule carries on down the tree.
  if (directory.attr().mode() & S_ISGID) {
    attr.set_gid(directory.attr().gid());
    if (IsDirectory(inode)) attr.set_mode(attr.mode() | S_ISGID);
  } else if (wanted.has_gid() && (privileged || InGroup(caller, wanted.gid()))) {
    attr.set_gid(wanted.gid());
  } else {
    attr.set_gid(caller.gids().empty() ? directory.attr().gid() : caller.gids(0));
  }
}

void ChangeAttributes(const Txn& txn, Inode& inode, const CredentialsMsg& caller,
                      const SetattrMsg& wanted) {
  RequireRightToChange(inode, caller, wanted);
  AttrMsg& attr = *inode.mutable_attr();
  // Reads `attr` afresh at each call, so the two calls compare the layout before and after
  // CopySettings.
  const auto layout = [&] { return std::pair(attr.chunksize(), attr.datainprimaryfid()); };
  const auto oldLayout = layout();
  CopySettings(wanted, attr);
  // Where a file's bytes lie follows from its layout, so a regular file that has any keeps it;
  // naming the same values again passes.
  Require(attr.type() != FTRegular || attr.size() == 0 || layout() == oldLayout, EINVAL);

  if (wanted.has_uid()) attr.set_uid(wanted.uid());
  if (wanted.has_gid()) attr.set_gid(wanted.gid());
  const FileTimeMsg now = Now(txn);
  if (wanted.setserveratime()) *attr.mutable_atime() = now;
  if (wanted.setservermtime()) *attr.mutable_mtime() = now;
  // Any change beyond the size and the server's times moves ctime, even if not asked for.
  if (wanted.setserverctime() || NeedsOwnership(wanted)) *attr.mutable_ctime() = now;
  // Last, so that times given explicitly replace the server's set above.
  CopyModeAndTimes(wanted, attr);
}

}  // namespace vekt::fs::minicluster
