#include "api/jni/fs/file_handles.h"

#include <mutex>
#include <unordered_map>

namespace vekt::fs {
namespace {

// The inodes that Java holds: each one's handle and how many opens it has not yet closed.
struct HeldFile {
  jlong handle;
  uint64_t opens;
};

struct HeldFiles {
  std::mutex mutex;
  std::unordered_map<Inode*, HeldFile> byInode;
};

HeldFiles& Held() {
  static HeldFiles* const held = new HeldFiles();  // Java may hold files until exit.
  return *held;
}

}  // namespace

jlong HandOut(InodeRef inode) {
  if (!inode) return 0;
  HeldFiles& held = Held();
  const std::lock_guard lock(held.mutex);
  // Java's references keep the inode, so an inode listed here is never another at its address.
  if (const auto found = held.byInode.find(inode.get()); found != held.byInode.end()) {
    ++found->second.opens;
    (void)inode.release();
    return found->second.handle;
  }
  const jlong handle = AddJavaHandle(inode.get(), JavaHandleKind::kOpenFile);
  if (handle == 0) return 0;
  held.byInode.emplace(inode.release(), HeldFile{handle, 1});
  return handle;
}

InodeRef TakeOpenFile(jlong handle) {
  HeldFiles& held = Held();
  {
    const std::lock_guard lock(held.mutex);
    Inode* const inode = InodeOf(handle);
    const auto found = inode != nullptr ? held.byInode.find(inode) : held.byInode.end();
    // Not listed, or listed under another handle: its last close is under way.
    if (found == held.byInode.end() || found->second.handle != handle) return {};
    if (found->second.opens > 1) {
      // Other opens keep the inode, and the handle, for the calls that hold it.
      --found->second.opens;
      return InodeRef::Adopt(inode);
    }
    held.byInode.erase(found);
  }
  return InodeRef::Adopt(TakeJavaHandle<Inode>(handle, JavaHandleKind::kOpenFile));
}

}  // namespace vekt::fs
