#include "api/jni/fs/file_handles.h"

#include <cerrno>
#include <memory>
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

namespace {

// Of one open of a live file handle: the reference of an open that others outlive, or for the
// last, the handle ended and left out of the list; neither for any other value.
struct GivenBack {
  InodeRef other;
  bool last = false;
};

GivenBack GiveBack(jlong handle) {
  HeldFiles& held = Held();
  const std::lock_guard lock(held.mutex);
  Inode* const inode = InodeOf(handle);
  const auto found = inode != nullptr ? held.byInode.find(inode) : held.byInode.end();
  // Not listed, or listed under another handle: its last close is under way.
  if (found == held.byInode.end() || found->second.handle != handle) return {};
  if (found->second.opens > 1) {
    // Other opens keep the inode, and the handle, for the calls that hold it.
    --found->second.opens;
    return {InodeRef::Adopt(inode), false};
  }
  held.byInode.erase(found);
  return {{}, true};
}

}  // namespace

int CloseOpenFile(jlong handle, std::function<int(InodeRef)> close) {
  GivenBack given = GiveBack(handle);
  if (given.other) return close(std::move(given.other));
  if (!given.last) return -EINVAL;
  // Left at 0 when the close waits for this thread's own call.
  const auto result = std::make_shared<int>(0);
  (void)CloseJavaHandle<Inode>(
      handle, JavaHandleKind::kOpenFile, [](Inode*) {},
      [result, close = std::move(close)](Inode* inode) {
        *result = close(InodeRef::Adopt(inode));
      });
  return *result;
}

InodeRef TakeOpenFile(jlong handle) {
  GivenBack given = GiveBack(handle);
  if (given.other || !given.last) return std::move(given.other);
  return InodeRef::Adopt(TakeJavaHandle<Inode>(handle, JavaHandleKind::kOpenFile));
}

}  // namespace vekt::fs
