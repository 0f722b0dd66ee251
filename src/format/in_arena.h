// Typed allocation from an arena, which runs no destructors.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/arena.h"

namespace vekt::fs {

// The object lives as long as the arena's memory. Since its destructor does not run, anything that
// it owns outside the arena is not released.
template <typename T, typename... Args>
T* NewInArena(Arena* arena, Args&&... args) {
  static_assert(alignof(T) <= Arena::kAlignment);
  return ::new (arena->AllocateAligned(sizeof(T))) T(std::forward<Args>(args)...);
}

// `count` value-initialised elements.
template <typename T>
std::span<T> NewArrayInArena(Arena* arena, size_t count) {
  static_assert(alignof(T) <= Arena::kAlignment);
  T* first = reinterpret_cast<T*>(arena->AllocateAligned(count * sizeof(T)));
  // Scalars and pointers start as zero, whatever the arena's memory held before.
  std::uninitialized_value_construct_n(first, count);
  return {first, count};
}

// Null for no bytes.
template <typename Byte>
const Byte* CopyBytesToArena(Arena* arena, const Byte* bytes, size_t len) {
  // `len` counts elements and is passed on as a byte count, so the two must agree.
  static_assert(sizeof(Byte) == 1);
  if (len == 0) return nullptr;
  return static_cast<const Byte*>(memcpy(arena->Allocate(len), bytes, len));
}

}  // namespace vekt::fs
