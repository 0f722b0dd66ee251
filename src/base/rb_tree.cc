/*
 * Wraps an ordered map whose nodes are allocated through NodeMemory, which counts their bytes and
 * draws on the arena or the heap. Key bytes are copied and counted apart from the nodes, so
 * without an arena each entry's key must be released by hand.
 */
#include "base/rb_tree.h"

#include "base/arena.h"

namespace vekt::fs {

void* RBTree::NodeMemory::do_allocate(size_t size, size_t /*alignment*/) {
  static_assert(alignof(Map::value_type) <= Arena::kAlignment);
  void* node = arena != nullptr ? arena->AllocateAligned(size) : operator new(size);
  bytes += size;
  return node;
}

void RBTree::NodeMemory::do_deallocate(void* node, size_t size, size_t /*alignment*/) {
  if (arena != nullptr) return;
  operator delete(node);
  bytes -= size;
}

RBTree::~RBTree() {
  for (const auto& [key, value] : map_) ReleaseKey(key);
}

void* RBTree::Get(StringRef key) const {
  const auto it = map_.find(key);
  return it != map_.end() ? it->second : nullptr;
}

void* RBTree::NGet(StringRef* key) const {
  const auto it = map_.lower_bound(*key);
  if (it == map_.end()) return nullptr;
  *key = it->first;
  return it->second;
}

void* RBTree::PGet(StringRef* key) const {
  auto it = map_.upper_bound(*key);
  // No key is at or below the one sought. With keys b and d, c finds d and steps back to b, while
  // a stops here.
  if (it == map_.begin()) return nullptr;
  --it;
  *key = it->first;
  return it->second;
}

void** RBTree::Insert(StringRef key, void* value) {
  auto it = map_.lower_bound(key);
  // The lower bound is either the key itself or the place to insert before, so one search serves
  // both the test and the hint.
  if (it == map_.end() || it->first != key) {
    StringRef copy;
    copy.CopyMem(key, nodes_.arena);
    it = map_.emplace_hint(it, copy, value);
    keyBytes_ += copy.size();
  }
  return &it->second;
}

void RBTree::Remove(StringRef key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return;
  // Erasing by iterator compares no keys, so the node may briefly refer to released bytes.
  ReleaseKey(it->first);
  map_.erase(it);
}

void RBTree::ReleaseKey(StringRef key) {
  if (nodes_.arena != nullptr) return;
  keyBytes_ -= key.size();
  key.ReleaseMem();
}

}  // namespace vekt::fs
