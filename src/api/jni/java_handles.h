// The native objects that Java holds by handle: open files and tables, scanners, bulk loaders,
// index-sync trackers, the stream producers, consumers and administration clients, and the memory
// of table reads. A handle
// is a slot of one process-wide handle table with its generation and the object's kind,
// never an address: a closed, stale, made-up or error value from Java, or a handle of another
// kind, is refused rather than followed. Any thread.
#pragma once

#include <jni.h>

#include <cstdint>

#include "base/handle_table.h"

namespace vekt::fs {

enum class JavaHandleKind : uint32_t {
  kScanner = 1,
  kBulkLoader = 2,
  kIndexSyncTracker = 3,
  kProducer = 4,
  kListener = 5,
  kStreamAdmin = 6,
  kArena = 7,     // the arenas that hold a table read's results
  kOpenFile = 8,  // the inode of an open file or table
};

HandleTable& JavaHandles();

// The new handle of `object`, or 0 when the table is full.
template <typename T>
jlong AddJavaHandle(T* object, JavaHandleKind kind) {
  return static_cast<jlong>(JavaHandles().Add(object, static_cast<uint32_t>(kind)));
}

// The object of a live handle of `kind`, or null.
template <typename T>
T* FindJavaHandle(jlong handle, JavaHandleKind kind) {
  uint32_t found = 0;
  void* object = JavaHandles().Find(static_cast<HandleTable::Handle>(handle), &found);
  return found == static_cast<uint32_t>(kind) ? static_cast<T*>(object) : nullptr;
}

// Ends a live handle of `kind` and returns its object, for the caller to free; null for any other
// value. Of closes that race on one handle, only one is given the object, and only once every
// JavaHandleUse of it has ended.
template <typename T>
T* TakeJavaHandle(jlong handle, JavaHandleKind kind) {
  return static_cast<T*>(
      JavaHandles().Take(static_cast<HandleTable::Handle>(handle), static_cast<uint32_t>(kind)));
}

// The object of a live handle of `kind`, or null, kept from being freed while this lives: a close
// of the handle meanwhile waits for it. For a native that uses the object while another thread may
// close it; it must not close the handle itself.
template <typename T>
class JavaHandleUse {
 public:
  JavaHandleUse(jlong handle, JavaHandleKind kind)
      : handle_(static_cast<HandleTable::Handle>(handle)),
        object_(static_cast<T*>(JavaHandles().Pin(handle_, static_cast<uint32_t>(kind)))) {}
  JavaHandleUse(const JavaHandleUse&) = delete;
  JavaHandleUse& operator=(const JavaHandleUse&) = delete;
  ~JavaHandleUse() {
    if (object_ != nullptr) JavaHandles().Unpin(handle_);
  }

  T* get() const { return object_; }

 private:
  const HandleTable::Handle handle_;
  T* const object_;
};

}  // namespace vekt::fs
