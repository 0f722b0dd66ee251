#include "api/jni/java_handles.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "cluster/settings/java_upcall.h"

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

// The closes that a callback into Java left to the last use of other threads, by handle. Never
// destroyed: a use may end as the process exits.
struct LeftCloses {
  std::mutex mutex;
  std::map<HandleTable::Handle, std::function<void()>> byHandle;
};

LeftCloses& TheLeftCloses() {
  static auto* const closes = new LeftCloses;
  return *closes;
}

// The close left for `handle`, once; empty when there is none or another thread took it.
std::function<void()> TakeLeftClose(HandleTable::Handle handle) {
  LeftCloses& closes = TheLeftCloses();
  const std::lock_guard lock(closes.mutex);
  const auto it = closes.byHandle.find(handle);
  if (it == closes.byHandle.end()) return {};
  std::function<void()> close = std::move(it->second);
  closes.byHandle.erase(it);
  return close;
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
  const bool last = JavaHandles().Unpin(handle_);
  if (closeLater) {
    JavaHandles().AwaitUnpinned(handle_);
    closeLater();
  }
  if (last) {
    if (const std::function<void()> close = TakeLeftClose(handle_)) close();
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
  if (JavaUpcallFrame::OnThisThread() && !JavaHandles().Unpinned(h)) {
    // A callback into Java, which a call of another thread holding the handle may be waiting for
    // (a completion that a blocking call waits out): waiting for that call would wait for good.
    // The last use closes the object as it ends; if it ended meanwhile, this does.
    {
      LeftCloses& closes = TheLeftCloses();
      const std::lock_guard lock(closes.mutex);
      closes.byHandle[h] = [close = std::move(close), object] { close(object); };
    }
    if (JavaHandles().Unpinned(h)) {
      if (const std::function<void()> left = TakeLeftClose(h)) left();
    }
    return true;
  }
  JavaHandles().AwaitUnpinned(h);
  close(object);
  return true;
}

}  // namespace vekt::fs
