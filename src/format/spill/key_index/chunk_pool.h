#pragma once

#include <cstddef>

namespace vekt::fs {

// Where the chunks of FixedIOVWriter buffers come from, process-wide.
//
// A buffer takes its first 2 MiB as separate heap chunks; a buffer that grows past that carves its
// chunks out of 2 MiB extents, mapped on their own and advised as huge pages, so that filling one
// costs a single page fault where 4 KiB pages cost 512. Each buffer owns its chunks and extents
// and hands them back here when it is emptied.
//
// Without a pool, memory that a spill frees goes back to the kernel, and the next spill faults it
// in again. The pool keeps freed 8 KiB chunks and whole extents for the next buffers, up to a
// limit on the bytes it holds (4 MiB unless set); what passes the limit is freed at once. It never
// holds memory that a buffer still uses.
//
// Any thread may call these: the spill builders and writers of every tablet, and whoever sets the
// limit. A mutex guards the kept memory.
namespace chunk_pool {

inline constexpr size_t kPooledChunkSize = 8192;
inline constexpr size_t kExtentSize = size_t{2} << 20;
inline constexpr size_t kDefaultLimit = size_t{4} << 20;

// A chunk of kPooledChunkSize bytes, uninitialised.
char* AllocateChunk();
void FreeChunk(char* chunk);
// An extent of kExtentSize bytes on a kExtentSize boundary, uninitialised.
char* AllocateExtent();
void FreeExtent(char* extent);

// The most bytes the pool keeps; lowering it frees what it holds beyond.
void SetLimit(size_t bytes);
size_t Limit();
// The bytes it keeps now.
size_t KeptBytes();

}  // namespace chunk_pool
}  // namespace vekt::fs
