// The native objects that Java holds by handle: open files and tables, scanners, bulk loaders,
// index-sync trackers, the stream producers, consumers and administration clients, and the memory
// of table reads. A handle
// is a slot of one process-wide handle table with its generation and the object's kind,
// never an address: a closed, stale, made-up or error value from Java, or a handle of another
// kind, is refused rather than followed. Any thread.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>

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
// of the handle meanwhile ends it at once but closes the object only once this has ended. For a
// native that uses the object while another thread, or a callback of its own call, may close it.
// Ends on the thread that made it, which keeps its count of the pins it holds: a local of the
// native's frame, never kept past the call nor handed to another thread.
class JavaHandlePin {
 public:
  JavaHandlePin(jlong handle, JavaHandleKind kind);
  JavaHandlePin(const JavaHandlePin&) = delete;
  JavaHandlePin& operator=(const JavaHandlePin&) = delete;
  ~JavaHandlePin();

  void* object() const { return object_; }

 private:
  const HandleTable::Handle handle_;
  void* const object_;
};

template <typename T>
class JavaHandleUse {
 public:
  JavaHandleUse(jlong handle, JavaHandleKind kind) : pin_(handle, kind) {}

  T* get() const { return static_cast<T*>(pin_.object()); }

 private:
  const JavaHandlePin pin_;
};

// Ends a live handle of `kind` at once, so that every later use of it is refused, runs `wake` on
// its object to wake the uses under way that wait inside it, and has `close` free the object once
// every use has ended; false, and nothing run, for any other value. Of closes that race on one
// handle, one is given the object. A close from a callback of a use of the handle on this thread
// (a completion run by the call it came from) does not wait for that use, which would never end:
// the object is closed, on this thread, as its outermost use here ends, once the uses of other
// threads have ended too. Nor does a close from any other callback into Java (JavaUpcallFrame),
// which a use of another thread may be waiting for, as a blocking put waits for its rows'
// completions: the object is closed as the last use ends, on its thread. Any thread.
bool CloseJavaHandle(jlong handle, JavaHandleKind kind, const std::function<void(void*)>& wake,
                     std::function<void(void*)> close);

template <typename T, typename Wake, typename Close>
bool CloseJavaHandle(jlong handle, JavaHandleKind kind, Wake wake, Close close) {
  return CloseJavaHandle(
      handle, kind, [&wake](void* object) { wake(static_cast<T*>(object)); },
      [close = std::move(close)](void* object) { close(static_cast<T*>(object)); });
}

}  // namespace vekt::fs
