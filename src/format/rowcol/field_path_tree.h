// The field paths that a reduction projects, as a tree with one node for each segment.
#pragma once

#include <cstdint>

#include "base/arena.h"
#include "base/string_ref.h"

namespace vekt::fs {

// A named member, a numbered element, or every element of an array. It refers to the path's bytes.
class VEKT_EXPORT FPTreeNodeV2 {
 public:
  class VEKT_EXPORT ChildIterator {
   public:
    // The whole-array child, the numbered children, then the named ones.
    explicit ChildIterator(FPTreeNodeV2* node);
    // The named children; or the child for each array position that has one, which with a
    // whole-array child never ends. Next leaves the position in that child. `node` may be null.
    ChildIterator(FPTreeNodeV2* node, bool isArray);

    bool IsValid() const { return curChild_ != nullptr; }
    FPTreeNodeV2* Next();

   private:
    void SeekPosition();

    enum Mode { FULL_ITERATOR, ARRAY_ITERATOR, MAP_ITERATOR };

    FPTreeNodeV2* node_;
    Mode mode_;
    FPTreeNodeV2* curChild_ = nullptr;
    FPTreeNodeV2* nextNumbered_ = nullptr;
    uint32_t curArrayIdx_ = 0;
  };

  FPTreeNodeV2(Arena* arena, FPTreeNodeV2* parent) : arena_(arena), parent_(parent) {}

  // The child for a segment, created if need be. An empty key in an array is the whole array.
  FPTreeNodeV2* addChild(StringRef key, bool isArrayElement);
  // In an array the key is ignored: each call looks for the next position.
  FPTreeNodeV2* findChild(StringRef key, bool isArrayElement);
  // Makes numbered children carry the paths of their whole-array sibling.
  void checkAndDuplicateSubTrees();
  void duplicateSubTreeFrom(const FPTreeNodeV2* source);

  FPTreeNodeV2* getParent() const { return parent_; }
  StringRef getKey() const { return key_; }  // Empty in an array.
  uint32_t getArrayIdx() const { return arrayIdx_; }
  uint32_t getNumChildren() const { return numChildren_; }
  bool hasArrayChildren() const { return entireArrayChild_ || numberedArrayChildren_; }
  bool isEntireArrayChild() const { return parent_ && parent_->entireArrayChild_ == this; }
  // A numbered child. Named children never have empty keys, and [] is not a number.
  bool isArrayField() const { return parent_ && key_.empty() && !isEntireArrayChild(); }
  // The named children in key order, each linked to the next.
  FPTreeNodeV2* getMapChildren() const { return mapChildren_; }
  FPTreeNodeV2* getNext() const { return next_; }
  // A path ends here, so everything below is kept.
  bool isLeafNode() const { return isLeafNode_; }
  void set_isLeafNode(bool is) { isLeafNode_ = is; }
  bool fieldForSI() const { return fieldForSI_; }
  void set_fieldForSI(bool is) { fieldForSI_ = is; }
  StringRef getQualifier() const { return qualifier_; }
  void setQualifier(StringRef qualifier) { qualifier_ = qualifier; }

 private:
  FPTreeNodeV2* FindOrAdd(FPTreeNodeV2** list, StringRef key, uint32_t arrayIdx);
  FPTreeNodeV2* FindNumbered(uint32_t arrayIdx) const;
  void SpreadOverNumbered(const FPTreeNodeV2* entire);

  Arena* const arena_;
  FPTreeNodeV2* const parent_;
  StringRef key_;
  StringRef qualifier_;
  FPTreeNodeV2* entireArrayChild_ = nullptr;
  FPTreeNodeV2* numberedArrayChildren_ = nullptr;  // Both lists ascend.
  FPTreeNodeV2* mapChildren_ = nullptr;
  FPTreeNodeV2* next_ = nullptr;
  uint32_t arrayIdx_ = 0;
  uint32_t nextArrayIdx_ = 0;
  uint32_t numChildren_ = 0;
  bool isLeafNode_ = false;
  bool fieldForSI_ = false;
};

using TraverseCB = void (*)(void* ctx, FPTreeNodeV2* node);

class VEKT_EXPORT FPTreeV2 {
 public:
  // What follows [] is also entered directly under the array's field, which need not be an array.
  // `cb` sees each node passed; `retChildren` receives those where the path ends. A malformed path
  // is EINVAL, and leaves the nodes of its valid beginning without leaf marks.
  [[nodiscard]] int Insert(StringRef path, bool fieldForSI, TraverseCB cb = nullptr,
                           void* ctx = nullptr, FPTreeNodeV2*** retChildren = nullptr,
                           uint32_t* retNumChildren = nullptr);
  FPTreeNodeV2* Get(StringRef path, TraverseCB cb = nullptr, void* ctx = nullptr);
  FPTreeNodeV2* getRoot() { return &root_; }

 private:
  Arena arena_{ArenaDbg::TagFPTree};
  FPTreeNodeV2 root_{&arena_, nullptr};
};

}  // namespace vekt::fs
