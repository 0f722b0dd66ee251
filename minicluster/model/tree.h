// Directories, with the rules and errors of POSIX. What these functions change they also save.
#pragma once

#include <optional>
#include <string_view>

#include "minicluster/model/inodes.h"

namespace vekt::fs::minicluster {

// In a volume's root, which does not list it.
inline constexpr std::string_view kSnapshotDirName = ".snapshot";

// Needs the right to search `directory`. Knows "." and "..".
std::optional<Inode> Lookup(const Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                            std::string_view name);

// Enters `child` under a name that is free, and counts a subdirectory among the parent's links.
void Attach(Txn& txn, Inode& directory, std::string_view name, Inode& child);
// Undoes Attach, and leaves the child as it is.
void Detach(Txn& txn, Inode& directory, std::string_view name, const Inode& child);

// Makes a new entry; the caller may add to it and save it again.
Inode MakeEntry(Txn& txn, const CredentialsMsg& caller, Inode& directory, std::string_view name,
                FileType type, const SetattrMsg& attrs);
void AddLink(Txn& txn, const CredentialsMsg& caller, Inode& directory, std::string_view name,
             Inode& file);

// The entry that the caller is about to remove or rename, if it may.
Inode LookupForRemoval(const Txn& txn, const CredentialsMsg& caller, const Inode& directory,
                       std::string_view name);
// Removes a name, and the object with its last one. A directory must be empty.
void RemoveEntry(Txn& txn, Inode& directory, std::string_view name, Inode& child);

// `from` and `to` are one object if they are one directory.
void Rename(Txn& txn, const CredentialsMsg& caller, Inode& from, std::string_view oldName,
            Inode& to, std::string_view newName);

// Visits the entries after `cookie` in the order of their making, "." and ".." first, until `visit`
// returns false.
void ListDirectory(const Txn& txn, const Inode& directory, uint64_t cookie,
                   const std::function<bool(const DirEntry&)>& visit);

// Sorted, without "." and "..".
std::vector<std::string> NamesIn(const Txn& txn, const Inode& directory);

// From the root of its volume, whose own path is empty.
std::string PathInVolume(const Txn& txn, Inode inode);

// Follows a path as the superuser, through volume links but not symbolic ones.
Inode Resolve(const Txn& txn, Inode start, std::string_view path);

}  // namespace vekt::fs::minicluster
