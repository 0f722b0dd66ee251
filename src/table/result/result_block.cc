#include "table/result/result_block.h"

#include <new>

#include "base/recycled_blocks.h"

namespace vekt::fs {

ResultBlock* ResultBlock::Make(size_t bytes) {
  void* memory = RecycledBlocks::Take(Rounded(sizeof(ResultBlock)) + bytes);
  return new (memory) ResultBlock(bytes);
}

void* ResultBlock::Allocate(ResultBlock* block, size_t size) {
  Header* header;
  if (block != nullptr && block->size_ - block->used_ >= Room(size)) {
    header = reinterpret_cast<Header*>(block->room() + block->used_);
    block->used_ += Room(size);
    // The maker's hold, or an object's, keeps the block alive meanwhile: no order is needed. The
    // caller's being the only hold, nobody else can change the count, and a plain store does. A
    // store ends what the drops before it released, so it takes those drops over (acquire) and
    // passes them on (release) to the drop that frees the block; neither costs an instruction on
    // x86.
    if (block->holds_.load(std::memory_order_acquire) == 1) {
      block->holds_.store(2, std::memory_order_release);
    } else {
      block->holds_.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    header = static_cast<Header*>(RecycledBlocks::Take(sizeof(Header) + size));
    block = nullptr;
  }
  header->block = block;
  return header + 1;
}

void ResultBlock::Free(void* object) noexcept {
  if (object == nullptr) return;
  Header* const header = HeaderOf(object);
  if (header->block == nullptr) {
    RecycledBlocks::Give(header);
  } else {
    header->block->Drop();
  }
}

void ResultBlock::Drop() noexcept {
  // The last one sees every object's destruction before the memory goes. The caller's being the
  // only hold left, nobody else can change the count, and the last drop needs no locked subtract,
  // which would wait for the stores before it (a row's result and its handle are most often
  // destroyed one after the other on one thread).
  if (holds_.load(std::memory_order_acquire) != 1 &&
      holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  this->~ResultBlock();
  RecycledBlocks::Give(static_cast<void*>(this));
}

}  // namespace vekt::fs
