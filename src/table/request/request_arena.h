// Room for the parts of one request (its families, its cells and the lists that hold them), taken
// from a few chunks that grow as the request does and are given back together when the arena
// ends. A part given back earlier keeps its room until then. One thread at a time, like the
// request it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vekt::fs {

class RequestArena {
 public:
  // The first chunk, made when the first part is taken, has `firstChunk` bytes of room.
  explicit RequestArena(size_t firstChunk) : nextChunk_(firstChunk) {}
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;
  ~RequestArena();

  // Parts are taken first from `bytes` of room that the arena's owner keeps beside it (aligned for
  // any object), and then from chunks. The arena never gives that room back; it must outlive the
  // parts made there. Only before the first part is taken.
  void UseFirstRoom(void* room, size_t bytes) {
    firstRoom_ = next_ = static_cast<char*>(room);
    end_ = next_ + bytes;
  }

  // Asks the processor for the room of the newest chunk, where a small request's parts all lie.
  void Prefetch() const;

  // `bytes` of room aligned to `align` (a power of two, at most that of std::max_align_t).
  void* Take(size_t bytes, size_t align) {
    const size_t skip = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
    if (next_ != nullptr && bytes + skip <= static_cast<size_t>(end_ - next_)) [[likely]] {
      void* const room = next_ + skip;
      next_ += skip + bytes;
      return room;
    }
    return TakeFromNewChunk(bytes);
  }

 private:
  struct Chunk;
  void* TakeFromNewChunk(size_t bytes);

  Chunk* chunks_ = nullptr;    // The newest first.
  char* firstRoom_ = nullptr;  // The owner's, while no chunk is taken.
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t nextChunk_;
};

// The allocator of the lists in a request's parts: from the arena when there is one, else from the
// heap, as std::allocator does.
template <typename T>
class RequestAllocator {
 public:
  using value_type = T;

  RequestAllocator() = default;
  explicit RequestAllocator(RequestArena* arena) : arena_(arena) {}
  template <typename U>
  RequestAllocator(const RequestAllocator<U>& other)  // NOLINT(google-explicit-constructor)
      : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (arena_ != nullptr) return static_cast<T*>(arena_->Take(n * sizeof(T), alignof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }

  RequestArena* arena() const { return arena_; }
  friend bool operator==(const RequestAllocator& a, const RequestAllocator& b) {
    return a.arena_ == b.arena_;
  }

 private:
  RequestArena* arena_ = nullptr;
};

}  // namespace vekt::fs
