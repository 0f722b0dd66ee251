#pragma once

#include <cstddef>
#include <cstdint>

namespace vekt::fs {

// The bump allocator that serves zlib for the length of one call.
class MemInfo {
 public:
  void Init(void* arena, size_t size);
  // Null when the arena is used up. Nothing is reused before the next Init.
  void* DumbAlloc(size_t size);
  void DumbFree(void* block);
  // Checks that everything was given back.
  void DeInit() const;

 private:
  char* scratch_;
  char* curr_;
  size_t left_;
  int32_t numAllocs_;
  int32_t numFrees_;
};

// In each layout `ioBuf` stages compressed bytes on their way to or from the caller's pieces.
struct ZLIBScratchMem {
  MemInfo mi;
  alignas(16) uint8_t scratch[71680];
  uint8_t ioBuf[9216];
};

struct LZ4ScratchMem {
  uint8_t ioBuf[16384];
};

struct LZFScratchMem {
  uint16_t table[8192];
  uint8_t ioBuf[sizeof(ZLIBScratchMem) - sizeof(table)];
};

// The working memory of one compression or decompression. It serves one call at a time and needs
// no initialisation.
union CompressorScratchMem {
  LZFScratchMem lzfScratch;
  LZ4ScratchMem lz4Scratch;
  ZLIBScratchMem zlibScratch;
};
static_assert(sizeof(CompressorScratchMem) == 80928, "worker functions are promised this much");

// The calling thread's block, created on first use and freed when the thread ends.
CompressorScratchMem* CreateCompressScratchMem();

}  // namespace vekt::fs
