#include "table/request/request_arena.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "base/recycled_blocks.h"

namespace vekt::fs {

// A chunk's header, then its room.
struct RequestArena::Chunk {
  Chunk* next;
  alignas(std::max_align_t) char room[1];
};

RequestArena::~RequestArena() {
  while (chunks_ != nullptr) {
    Chunk* const next = chunks_->next;
    RecycledBlocks::Give(chunks_);
    chunks_ = next;
  }
}

namespace {
// Chunks grow up to about a kilobyte, which the heap serves from its per-thread caches; a larger
// part is given a chunk of its own size.
constexpr size_t kLargestChunk = 1008;
}  // namespace

void* RequestArena::TakeFromNewChunk(size_t bytes) {
  // The whole block is room: the chunks of a request made on one thread and ended on another go
  // back to the first for its next request.
  const size_t room = RecycledBlocks::Fit(offsetof(Chunk, room) + std::max(nextChunk_, bytes)) -
                      offsetof(Chunk, room);
  auto* chunk = static_cast<Chunk*>(RecycledBlocks::Take(offsetof(Chunk, room) + room));
  chunk->next = chunks_;
  chunks_ = chunk;
  next_ = chunk->room + bytes;
  end_ = chunk->room + room;
  nextChunk_ = std::min(2 * nextChunk_, kLargestChunk);
  return chunk->room;
}

void RequestArena::Prefetch() const {
  // No more than the largest chunk that parts share: a large part's own chunk is read in turn.
  const char* const begin =
      chunks_ != nullptr ? reinterpret_cast<const char*>(chunks_) : firstRoom_;
  if (begin == nullptr) return;
  const char* const end =
      std::min<const char*>(end_, begin + kLargestChunk + offsetof(Chunk, room));
  for (const char* line = begin; line < end; line += 64) __builtin_prefetch(line);
}

}  // namespace vekt::fs
