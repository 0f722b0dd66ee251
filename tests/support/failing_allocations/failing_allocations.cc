#include "tests/support/failing_allocations/failing_allocations.h"

#include <dlfcn.h>

#include <new>

namespace vekt::fs {
namespace {

thread_local bool t_armed = false;
thread_local size_t t_spared = 0;
thread_local bool t_failed = false;
thread_local bool t_aligned = false;

// Whether the allocation that the thread asks for now is to fail.
bool FailsNow() {
  if (!t_armed) return false;
  if (t_spared == 0) {
    t_armed = false;
    t_failed = true;
    return true;
  }
  --t_spared;
  return false;
}

}  // namespace

void FailAllocationAfter(size_t spared, bool aligned) {
  t_spared = spared;
  t_failed = false;
  t_aligned = aligned;
  t_armed = true;
}

bool StopFailingAllocations() {
  t_armed = false;
  return t_failed;
}

}  // namespace vekt::fs

namespace {

// The definitions that these replace, of the sanitizer or of the C++ library, so that every
// block is freed by the allocator that made it.
template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void* operator new(size_t size) {
  if (vekt::fs::FailsNow()) throw std::bad_alloc();
  static void* (*const next)(size_t) = Next<void* (*)(size_t)>("_Znwm");
  return next(size);
}

void* operator new(size_t size, std::align_val_t align) {
  if (vekt::fs::t_aligned && vekt::fs::FailsNow()) throw std::bad_alloc();
  static void* (*const next)(size_t, std::align_val_t) =
      Next<void* (*)(size_t, std::align_val_t)>("_ZnwmSt11align_val_t");
  return next(size, align);
}

void operator delete(void* block, std::align_val_t align) noexcept {
  static void (*const next)(void*, std::align_val_t) =
      Next<void (*)(void*, std::align_val_t)>("_ZdlPvSt11align_val_t");
  next(block, align);
}

void operator delete(void* block, size_t size, std::align_val_t align) noexcept {
  static void (*const next)(void*, size_t, std::align_val_t) =
      Next<void (*)(void*, size_t, std::align_val_t)>("_ZdlPvmSt11align_val_t");
  next(block, size, align);
}

void operator delete(void* block) noexcept {
  static void (*const next)(void*) = Next<void (*)(void*)>("_ZdlPv");
  next(block);
}

void operator delete(void* block, size_t size) noexcept {
  static void (*const next)(void*, size_t) = Next<void (*)(void*, size_t)>("_ZdlPvm");
  next(block, size);
}
