#include "tests/support/failing_allocations/failing_allocations.h"

#include <dlfcn.h>

#include <new>

namespace vekt::fs {
namespace {

thread_local bool t_armed = false;
thread_local size_t t_spared = 0;
thread_local bool t_failed = false;

}  // namespace

void FailAllocationAfter(size_t spared) {
  t_spared = spared;
  t_failed = false;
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
  using namespace vekt::fs;  // NOLINT(google-build-using-namespace)
  if (t_armed) {
    if (t_spared == 0) {
      t_armed = false;
      t_failed = true;
      throw std::bad_alloc();
    }
    --t_spared;
  }
  static void* (*const next)(size_t) = Next<void* (*)(size_t)>("_Znwm");
  return next(size);
}

void operator delete(void* block) noexcept {
  static void (*const next)(void*) = Next<void (*)(void*)>("_ZdlPv");
  next(block);
}

void operator delete(void* block, size_t size) noexcept {
  static void (*const next)(void*, size_t) = Next<void (*)(void*, size_t)>("_ZdlPvm");
  next(block, size);
}
