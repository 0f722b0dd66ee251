/*
 * Keeps directories as records in a transaction. A stored name has two of them, one keyed by name
 * for Lookup and one keyed by cookie for ListDirectory, and Attach and Detach keep both in step
 * with the directory's size and link count. The functions that make, link, remove and rename
 * entries are built on that pair. Inodes passed by reference are updated and saved here, so a
 * caller has to go on with the same object: saving an older copy would undo the counts and the
 * next cookie.
 */
#include "minicluster/model/tree.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "minicluster/model/catalog.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr size_t kMaxNameLength = 255;

bool IsDotName(std::string_view name) { return name == "." || name == ".."; }

// The root of a snapshot's copied container has the same inode number, so the number alone does
// not tell. PathInVolume climbs on from such a root and gives paths like /.snapshot/s1/x.
bool IsVolumeRoot(const Txn& txn, const FidMsg& fid) {
  return fid.cinum() == kRootInode && !LoadContainer(txn, fid.cid()).has_snapshot();
}

// The snapshot directory answers EROFS whatever the caller's rights. Snapshots are entered and
// removed there through Attach and Detach, which make no such check.
void RequireWritable(const CredentialsMsg& caller, const Inode& directory) {
  Require(directory.fid().cinum() != kSnapshotDirInode, EROFS);
  RequirePermission(caller, directory, kMayWrite | kMayExecute);
}

void RequireFreeName(const Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                     std::string_view name) {
  Require(!Lookup(txn, caller, directory, name), EEXIST);
  RequireWritable(caller, directory);
}

// A directory's size is the number of its entries.
void CountEntry(Txn& txn, Inode& directory, const Inode& child, int change) {
  AttrMsg& attr = *directory.mutable_attr();
  attr.set_size(attr.size() + change);
  if (IsDirectory(child)) attr.set_nlink(attr.nlink() + change);
  MarkModified(txn, directory);
  Save(txn, directory);
}

// Climbs by the parents; a directory counts as within itself. The ancestor is compared before the
// climb stops at a root, so a root is found too.
bool IsWithin(const Txn& txn, Inode directory, const FidMsg& ancestor) {
  while (!SameObject(directory.fid(), ancestor)) {
    if (directory.fid().cinum() == kRootInode) return false;
    directory = LoadInode(txn, directory.attr().parent());
  }
  return true;
}

DirEntry MakeDirEntry(std::string_view name, const FidMsg& fid, uint64_t cookie) {
  DirEntry entry;
  entry.set_name(std::string(name));
  *entry.mutable_fid() = fid;
  entry.set_cookie(cookie);
  return entry;
}

}  // namespace

std::optional<Inode> Lookup(const Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                            std::string_view name) {
  Require(IsDirectory(directory), ENOTDIR);
  RequirePermission(caller, directory, kMayExecute);
  Require(name.size() <= kMaxNameLength, ENAMETOOLONG);
  // The explicit length 2 keeps the NUL byte in the set, which would otherwise end at the slash.
  Require(!name.empty() && name.find_first_of({"/\0", 2}) == name.npos, EINVAL);
  if (name == ".") return directory;
  if (name == "..") return LoadInode(txn, directory.attr().parent());
  // No entry record exists for this directory, so Lookup has to know it by name; outside a live
  // volume's root the name is an ordinary one.
  if (name == kSnapshotDirName && IsVolumeRoot(txn, directory.fid())) {
    return LoadInode(txn, WellKnownFid(directory.fid().cid(), kSnapshotDirInode));
  }
  const auto entry = txn.Find<DirEntry>(KeyOf(directory.fid(), Facet::kName, name));
  if (!entry) return std::nullopt;
  return LoadInode(txn, entry->fid());
}

void Attach(Txn& txn, Inode& directory, std::string_view name, Inode& child) {
  // The counter moves on before CountEntry, whose save of the directory stores it. Detach does not
  // lower it, so the cookie of a removed entry is not given out again.
  const DirEntry entry = MakeDirEntry(name, child.fid(), directory.nextcookie());
  directory.set_nextcookie(entry.cookie() + 1);
  txn.Save(KeyOf(directory.fid(), Facet::kName, name), entry);
  txn.Save(KeyOf(directory.fid(), Facet::kListing, entry.cookie()), entry);
  CountEntry(txn, directory, child, 1);

  // An inode holds one name and one parent: a file with several links carries those of its latest
  // Attach, and PathInVolume follows them.
  child.set_name(entry.name());
  *child.mutable_attr()->mutable_parent() = directory.fid();
  Save(txn, child);
}

void Detach(Txn& txn, Inode& directory, std::string_view name, const Inode& child) {
  const std::string key = KeyOf(directory.fid(), Facet::kName, name);
  // The name record tells the cookie of the listing record, so it must be read before it is
  // erased.
  txn.Erase(KeyOf(directory.fid(), Facet::kListing, txn.Load<DirEntry>(key, ENOENT).cookie()));
  txn.Erase(key);
  CountEntry(txn, directory, child, -1);
}

Inode MakeEntry(Txn& txn, const CredentialsMsg& caller, Inode& directory, std::string_view name,
                FileType type, const SetattrMsg& attrs) {
  RequireFreeName(txn, caller, directory, name);
  Inode child = AllocateInode(txn, directory.fid().cid(), type);
  InitializeAttributes(child, caller, directory, attrs);
  Attach(txn, directory, name, child);
  return child;
}

void AddLink(Txn& txn, const CredentialsMsg& caller, Inode& directory, std::string_view name,
             Inode& file) {
  RequireFreeName(txn, caller, directory, name);
  Require(file.fid().cid() == directory.fid().cid(), EXDEV);
  Require(!IsDirectory(file) && file.attr().type() != FTVolLink && file.has_name(), EPERM);
  file.mutable_attr()->set_nlink(file.attr().nlink() + 1);
  MarkChanged(txn, file);
  Attach(txn, directory, name, file);
}

Inode LookupForRemoval(const Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                       std::string_view name) {
  const std::optional<Inode> child = Lookup(txn, caller, directory, name);
  Require(child.has_value(), ENOENT);
  Require(!IsDotName(name), EINVAL);
  RequireWritable(caller, directory);
  Require(child->fid().cinum() != kSnapshotDirInode, EBUSY);
  if (directory.attr().mode() & S_ISVTX) {
    Require(ActsAsOwner(caller, directory) || ActsAsOwner(caller, *child), EPERM);
  }
  return *child;
}

void RemoveEntry(Txn& txn, Inode& directory, std::string_view name, Inode& child) {
  Require(!IsDirectory(child) || child.attr().size() == 0, ENOTEMPTY);
  Detach(txn, directory, name, child);
  // A directory's nlink counts its subdirectories, not further names, so an empty directory goes
  // at once. A file goes with its last link; one with nlink 2 stays with 1.
  if (IsDirectory(child) || child.attr().nlink() == 1) return DestroyInode(txn, child.fid());
  child.mutable_attr()->set_nlink(child.attr().nlink() - 1);
  MarkChanged(txn, child);
  Save(txn, child);
}

void Rename(Txn& txn, const CredentialsMsg& caller, Inode& from, std::string_view oldName,
            Inode& to, std::string_view newName) {
  Require(from.fid().cid() == to.fid().cid(), EXDEV);
  Inode moved = LookupForRemoval(txn, caller, from, oldName);
  const bool replaces = Lookup(txn, caller, to, newName).has_value();
  RequireWritable(caller, to);
  Require(moved.attr().type() != FTVolLink, EBUSY);
  // Moving /a to /a/b/a would cut the subtree off from the root, and climbs by the parents would
  // go round in it.
  Require(!IsDirectory(moved) || !IsWithin(txn, to, moved.fid()), EINVAL);
  if (replaces) {
    Inode replaced = LookupForRemoval(txn, caller, to, newName);
    // Both names are links to one file: as in POSIX, the rename succeeds and leaves both.
    if (SameObject(replaced.fid(), moved.fid())) return;
    Require(replaced.attr().type() != FTVolLink, EBUSY);
    // A directory that holds `from` is not empty. Tested before the types are compared, so that
    // moving the file /a/b onto /a answers ENOTEMPTY rather than EISDIR.
    Require(!IsDirectory(replaced) || !IsWithin(txn, from, replaced.fid()), ENOTEMPTY);
    Require(IsDirectory(replaced) == IsDirectory(moved), IsDirectory(moved) ? ENOTDIR : EISDIR);
    RemoveEntry(txn, to, newName, replaced);
  }
  // Attach gives the entry a new cookie, so a renamed entry moves to the end of the listing, even
  // within one directory.
  Detach(txn, from, oldName, moved);
  MarkChanged(txn, moved);
  Attach(txn, to, newName, moved);
}

void ListDirectory(const Txn& txn, const Inode& directory, uint64_t cookie,
                   const std::function<bool(const DirEntry&)>& visit) {
  Require(IsDirectory(directory), ENOTDIR);
  if (cookie < 1 && !visit(MakeDirEntry(".", directory.fid(), 1))) return;
  if (cookie < 2 && !visit(MakeDirEntry("..", directory.attr().parent(), 2))) return;
  const auto visitStored = [&](std::string_view, std::string_view value) {
    // The scan starts at the key of the caller's own cookie, so the entry that the caller has
    // already seen is passed over. After cookie 5, entry 5 is skipped if it still exists, and the
    // next one is visited first.
    const auto entry = Txn::Parse<DirEntry>(value);
    return entry.cookie() == cookie || visit(entry);
  };
  txn.Scan(KeyOf(directory.fid(), Facet::kListing), visitStored,
           KeyOf(directory.fid(), Facet::kListing, cookie));
}

std::vector<std::string> NamesIn(const Txn& txn, const Inode& directory) {
  Require(IsDirectory(directory), ENOTDIR);
  std::vector<std::string> names;
  for (const DirEntry& entry : txn.LoadAll<DirEntry>(KeyOf(directory.fid(), Facet::kName))) {
    names.push_back(entry.name());
  }
  return names;
}

std::string PathInVolume(const Txn& txn, Inode inode) {
  if (inode.attr().type() == FTFilelet) inode = LoadInode(txn, inode.attr().parent());
  std::string path;
  while (!IsVolumeRoot(txn, inode.fid())) {
    Require(inode.has_name(), ENOENT);
    path.insert(0, "/" + inode.name());
    inode = LoadInode(txn, inode.attr().parent());
  }
  return path;
}

Inode Resolve(const Txn& txn, Inode start, std::string_view path) {
  Inode current = std::move(start);
  for (const std::string_view name : SplitTokens(path, "/")) {
    const std::optional<Inode> next = Lookup(txn, Superuser(), current, name);
    Require(next.has_value(), ENOENT);
    current = *next;
    // A link at the end of the path is followed as well: the result is then the root of the
    // volume, not the link.
    if (current.attr().type() == FTVolLink) {
      const VolumeRecord volume = LoadVolume(txn, current.attr().volname());
      current = LoadInode(txn, WellKnownFid(volume.containers(0)));
    }
  }
  return current;
}

}  // namespace vekt::fs::minicluster
