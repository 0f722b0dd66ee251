#include "api/jni/java_handles.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vekt::fs {
namespace {

// A handle that this thread's calls hold: how many pins, and the close that a callback of one of
// them asked for, left to the end of the outermost.
struct PinnedHere {
  HandleTable::Handle handle;
  uint32_t pins;
  std::function<void()> closeLater;
};

// A thread holds few handles at a time: a call and the calls its callbacks make.
std::vector<PinnedHere>& Pinned() {
  thread_local std::vector<PinnedHere> pinned;
  return pinned;
}

PinnedHere* FindPinned(HandleTable::Handle handle) {
  std::vector<PinnedHere>& pinned = Pinned();
  const auto found = std::find_if(pinned.begin(), pinned.end(),
                                  [&](const PinnedHere& p) { return p.handle == handle; });
  return found != pinned.end() ? &*found : nullptr;
}

}  // namespace

HandleTable& JavaHandles() {
  static HandleTable* const handles = new HandleTable();  // Java may hold handles until exit.
  return *handles;
}

JavaHandlePin::JavaHandlePin(jlong handle, JavaHandleKind kind)
    : handle_(static_cast<HandleTable::Handle>(handle)),
      object_(JavaHandles().Pin(handle_, static_cast<uint32_t>(kind))) {
  if (object_ == nullptr) return;
  if (PinnedHere* here = FindPinned(handle_)) {
    ++here->pins;
  } else {
    Pinned().push_back({handle_, 1, {}});
  }
}

JavaHandlePin::~JavaHandlePin() {
  if (object_ == nullptr) return;
  std::function<void()> closeLater;
  PinnedHere* const here = FindPinned(handle_);
  if (here != nullptr && --here->pins == 0) {
    closeLater = std::move(here->closeLater);
    std::vector<PinnedHere>& pinned = Pinned();
    pinned.erase(pinned.begin() + (here - pinned.data()));
  }
  JavaHandles().Unpin(handle_);
  if (closeLater) {
    JavaHandles().AwaitUnpinned(handle_);
    closeLater();
  }
}

bool CloseJavaHandle(jlong handle, JavaHandleKind kind, const std::function<void(void*)>& wake,
                     std::function<void(void*)> close) {
  const auto h = static_cast<HandleTable::Handle>(handle);
  void* const object = JavaHandles().EndPinned(h, static_cast<uint32_t>(kind));
  if (object == nullptr) return false;
  // Ended, so this call alone frees the object: it outlives the wake.
  if (wake) wake(object);
  if (PinnedHere* here = FindPinned(h)) {
    here->closeLater = [close = std::move(close), object] { close(object); };
    return true;
  }
  JavaHandles().AwaitUnpinned(h);
  close(object);
  return true;
}

}  // namespace vekt::fs
