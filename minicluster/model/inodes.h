// Objects and who may do what to them.
#pragma once

#include <memory>

#include "minicluster/store/records.pb.h"
#include "minicluster/store/store.h"

namespace vekt::fs::minicluster {

inline constexpr uint32_t kRootInode = 16;
inline constexpr uint32_t kSnapshotDirInode = 17;
inline constexpr uint32_t kWellKnownUniquifier = 2;

FidMsg WellKnownFid(uint32_t cid, uint32_t inode = kRootInode);

inline bool SameObject(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum();
}

inline bool IsDirectory(const Inode& inode) { return inode.attr().type() == FTDirectory; }

// Refuses with ESTALE what is gone, has expired or has another uniquifier; 0 matches any.
Inode LoadInode(const Txn& txn, const FidMsg& fid);
// The same without a copy: the record that the store keeps decoded.
std::shared_ptr<const Inode> SharedInode(const Txn& txn, const FidMsg& fid);
void Save(Txn& txn, const Inode& inode);

// An unsaved object with a fresh fid and the current time. Inode numbers are not used twice.
Inode AllocateInode(Txn& txn, uint32_t cid, FileType type);
// Removes an object with all that it holds, its chunks included.
void DestroyInode(Txn& txn, const FidMsg& fid);

void MarkChanged(const Txn& txn, Inode& inode);   // ctime
void MarkModified(const Txn& txn, Inode& inode);  // mtime and ctime

// As in the mode bits of one class of users.
enum Permission : unsigned { kMayRead = 4, kMayWrite = 2, kMayExecute = 1 };

CredentialsMsg Superuser();
inline bool IsSuperuser(const CredentialsMsg& caller) { return caller.uid() == 0; }
bool ActsAsOwner(const CredentialsMsg& caller, const Inode& inode);
unsigned PermissionsOf(const CredentialsMsg& caller, const Inode& inode);

// Refuses with EACCES. A client that has checked at open time asks to leave the owner unchecked.
void RequirePermission(const CredentialsMsg& caller, const Inode& inode, unsigned wanted,
                       bool checkOwner = true);

// Gives a new object its owner, its mode and the settings that it inherits from `directory`.
void InitializeAttributes(Inode& inode, const CredentialsMsg& caller, const Inode& directory,
                          const SetattrMsg& wanted);

// Changes what `wanted` names but for the size, as far as the caller may.
void ChangeAttributes(const Txn& txn, Inode& inode, const CredentialsMsg& caller,
                      const SetattrMsg& wanted);

}  // namespace vekt::fs::minicluster
