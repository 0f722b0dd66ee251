// File handles: what Java holds for an open file or table. A file handle is one of the process's
// Java handles (java_handles.h) for the inode, never its address: a closed, made-up or other
// kind's handle is refused rather than followed. The client keeps one inode per fid, and every
// open of an inode that Java already holds gives out the same handle again, as the address was:
// Java may compare two handles to tell whether they are one file. Each open adds one reference,
// which closeFile gives back; the handle ends with the close of its last open.
#pragma once

#include <jni.h>

#include <functional>

#include "api/jni/java_handles.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class Inode;

// The inode of a live file handle for one native's call, or null for any other value: a
// closeFile meanwhile waits for the call.
class InodeInUse : public JavaHandleUse<Inode> {
 public:
  explicit InodeInUse(jlong handle) : JavaHandleUse(handle, JavaHandleKind::kOpenFile) {}
};

// The inode of a live file handle, or null, not held: only for a native whose frame holds it.
inline Inode* InodeOf(jlong handle) {
  return FindJavaHandle<Inode>(handle, JavaHandleKind::kOpenFile);
}

// The file handle of `inode`, which Java then holds with its reference: the handle Java already
// holds for the inode, or a new one; 0, and the reference given back, for none or when no handle
// can be had. Any thread.
jlong HandOut(InodeRef inode);

// Gives back one open of a live file handle: its reference, for the caller to close, and the
// handle ended with the last one, once the calls that hold the inode have ended. Nothing for any
// other value, nor for more closes than opens. Any thread.
InodeRef TakeOpenFile(jlong handle);

// Gives back one open of a live file handle, as TakeOpenFile, and has `close` close its reference:
// at once for an open that others outlive; for the last, once the calls that hold the inode have
// ended, and when this thread's own call holds it (a callback of that call closing the file), as
// that call ends, with 0 returned for it. -EINVAL for any other value. Any thread.
int CloseOpenFile(jlong handle, std::function<int(InodeRef)> close);

}  // namespace vekt::fs
