#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vekt::fs {

// The 8 KiB chunks of FixedIOVWriter buffers, kept process-wide between spills.
//
// Memory that a spill frees goes back to the kernel, and the next spill pays a page fault for
// each 4 KiB of it again, which costs more than writing the bytes. The pool keeps freed chunks for
// the next buffers, up to a limit on the bytes it holds; a chunk freed past the limit goes back to
// the heap at once. It never holds a chunk that a buffer still uses, so it adds at most its limit
// to what the spills themselves take. The limit is 4 MiB unless set, raised for as long as a
// Reservation lives: a bulk loader, whose workers free spill after spill while its caller fills
// the next, holds one of its queue of spills, so that the caller takes the chunks back instead of
// faulting in new ones, and the pool gives them up when the load ends.
//
// While a reservation lives, new chunks are carved from 2 MiB blocks of their own, marked for huge
// pages, rather than taken from the heap: a load's caller fills its first spills with memory that
// no spill has held, and a block faults in once where the heap's memory faulted every 4 KiB. The
// bytes kept stay within the same bound. What goes beyond it from a block, whole or a chunk at a
// time, is given back lazily: the kernel takes those pages whenever it needs memory, and until
// then the next use of the same addresses writes into them without a fault or a zeroed page. A
// wholly free block stays mapped as a spare for the next reservation's chunks, as long as the
// spares fit in the largest sum of reservations that lived at once, and is unmapped beyond. Besides
// what it keeps, the pool holds the untouched rest of the block that it is carving (under 2 MiB).
//
// Any thread may call these: the spill builders and writers of every tablet, and whoever sets the
// limit. A mutex guards the kept chunks.
namespace chunk_pool {

inline constexpr size_t kChunkSize = 8192;
inline constexpr size_t kDefaultLimit = size_t{4} << 20;
// The blocks that reserved chunks are carved from, each on a boundary of its size.
inline constexpr size_t kBlockSize = size_t{2} << 20;

// A chunk of kChunkSize bytes, uninitialised.
char* AllocateChunk();
void FreeChunk(char* chunk);

// The most bytes the pool keeps, besides what reservations add; lowering it frees what it holds
// beyond.
void SetLimit(size_t bytes);
// The limit set, with every reservation added.
size_t Limit();
// The bytes it keeps now.
size_t KeptBytes();
// The address space of its blocks, spares and chunks in use included.
size_t BlockBytes();

// Raises the pool's limit by `bytes` while it lives; its end frees what the pool then keeps
// beyond the lowered limit.
class Reservation {
 public:
  explicit Reservation(size_t bytes);
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

 private:
  size_t bytes_;
};

}  // namespace chunk_pool

// A bump allocator on pooled chunks, for the keys and key entries of one spill, so that the spill
// after it takes over the memory rather than fault it in again. A request of more than a quarter
// of a chunk gets memory of its own, as in the general arena. Everything goes back when it is
// destroyed. One thread at a time.
class ChunkArena {
 public:
  ChunkArena() = default;
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;
  ~ChunkArena();

  // Valid until destruction. Null for 0 bytes and never otherwise.
  char* Allocate(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes > left_) return AllocateFallback(bytes);
    left_ -= bytes;
    char* const at = next_;
    next_ += bytes;
    return at;
  }
  // On an 8-byte boundary.
  char* AllocateAligned(size_t bytes) {
    constexpr size_t kAlignment = 8;
    if (bytes == 0) return nullptr;
    // Chunks start on a boundary, so the slop always fits in the one that is being filled.
    const size_t slop = -reinterpret_cast<uintptr_t>(next_) % kAlignment;
    if (slop + bytes > left_) return AllocateFallback(bytes);
    return Allocate(slop + bytes) + slop;
  }

 private:
  char* AllocateFallback(size_t bytes);

  char* next_ = nullptr;
  size_t left_ = 0;
  std::vector<char*> chunks_;
  std::vector<std::unique_ptr<char[]>> large_;
};

}  // namespace vekt::fs
