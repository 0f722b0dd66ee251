#pragma once

#include <cstddef>
#include <map>
#include <memory_resource>

#include "base/string_ref.h"

namespace vekt::fs {

// An ordered map from byte strings to the caller's pointers, with floor and ceiling look-ups. It
// copies its keys and never touches a value. Keys, value slots and iterators stay valid until their
// own entry is removed. One thread at a time.
class RBTree {
 public:
  class RBTreeIterator;

  // With an arena, which must outlive the tree, nodes and keys come from there and stay there.
  explicit RBTree(Arena* arena = nullptr) : nodes_(arena), map_(&nodes_) {}
  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;
  ~RBTree();

  // Null when there is no such entry.
  void* Get(StringRef key) const;

  // The first entry at or after `*key` (NGet) or the last at or before it (PGet). If there is one,
  // `*key` becomes that entry's key.
  void* NGet(StringRef* key) const;
  void* PGet(StringRef* key) const;

  // The entry's value slot; a new entry's holds null.
  void** GetOrInsert(StringRef key) { return Insert(key, nullptr); }

  // Put keeps an existing entry as it is, and Remove ignores a missing one.
  void Put(StringRef key, void* value) { Insert(key, value); }
  void Remove(StringRef key);

  // The bytes of keys and nodes. With an arena it only grows.
  size_t GetMemUsage() const { return keyBytes_ + nodes_.bytes; }

 private:
  using Map = std::pmr::map<StringRef, void*>;

  struct NodeMemory final : std::pmr::memory_resource {
    explicit NodeMemory(Arena* source) : arena(source) {}
    void* do_allocate(size_t size, size_t alignment) override;
    void do_deallocate(void* node, size_t size, size_t alignment) override;
    bool do_is_equal(const memory_resource& other) const noexcept override {
      return this == &other;
    }

    Arena* const arena;
    size_t bytes = 0;
  };

  void** Insert(StringRef key, void* value);
  void ReleaseKey(StringRef key);

  NodeMemory nodes_;
  Map map_;
  size_t keyBytes_ = 0;
};

// Walks a tree in key order. It starts without a position, and loses it when a seek finds nothing
// or a step leaves the tree. Step past an entry before removing it.
class RBTree::RBTreeIterator {
 public:
  explicit RBTreeIterator(const RBTree* tree) : map_(&tree->map_), at_(map_->end()) {}

  void Seek(StringRef key) { at_ = map_->find(key); }
  void Begin(StringRef key) { Seek(key); }
  void NSeek(StringRef key) { at_ = map_->lower_bound(key); }
  void MinSeek() { at_ = map_->begin(); }
  void MaxSeek() { at_ = Before(map_->end()); }

  // Return the new position's value. Without a position they stay there.
  void* Next() {
    if (IsValid()) ++at_;
    return Value();
  }
  void* Prev() {
    if (IsValid()) at_ = Before(at_);
    return Value();
  }

  bool IsValid() const { return at_ != map_->end(); }
  StringRef Key() const { return IsValid() ? at_->first : StringRef(); }
  void* Value() const { return IsValid() ? at_->second : nullptr; }

 private:
  Map::const_iterator Before(Map::const_iterator it) const {
    return it == map_->begin() ? map_->end() : std::prev(it);
  }

  const Map* map_;
  Map::const_iterator at_;
};

}  // namespace vekt::fs
