/*
 * Builds and searches a tree of field paths, where a node keeps its named children, its numbered
 * array elements and its one whole-array child apart. Insert carries a set of current nodes along
 * the path, since [] makes it go on at two places, then marks the ends as leaves and spreads
 * whole-array paths over numbered siblings. Get and ChildIterator also write array positions into
 * nodes, so lookups change state. Nodes come from the tree's arena, so pointers to them hold while
 * the tree lives.
 */
#include "format/rowcol/field_path_tree.h"

#include "format/document/field_path.h"
#include "format/document/serialize_context.h"
#include "format/in_arena.h"

namespace vekt::fs {
namespace {

// Each [] in a path doubles the places where it goes on.
constexpr size_t kMaxFrontier = 4096;

}  // namespace

FPTreeNodeV2::ChildIterator::ChildIterator(FPTreeNodeV2* node) : node_(node), mode_(FULL_ITERATOR) {
  nextNumbered_ = node->numberedArrayChildren_;
  curChild_ = node->entireArrayChild_;
  if (curChild_ == nullptr) curChild_ = nextNumbered_ ? nextNumbered_ : node->mapChildren_;
}

FPTreeNodeV2::ChildIterator::ChildIterator(FPTreeNodeV2* node, bool isArray)
    : node_(node), mode_(isArray ? ARRAY_ITERATOR : MAP_ITERATOR) {
  if (node == nullptr) return;
  curChild_ = node->mapChildren_;
  nextNumbered_ = node->numberedArrayChildren_;
  if (isArray) SeekPosition();
}

// Picks the child for curArrayIdx_. A numbered child wins at its own position; without a
// whole-array child the position jumps to the next number. With [] and [2], positions 0 and 1 give
// [], 2 gives [2], and 3 gives [] again; with just [1] and [4], only 1 and 4 are visited.
void FPTreeNodeV2::ChildIterator::SeekPosition() {
  curChild_ = node_->entireArrayChild_;
  if (nextNumbered_ != nullptr &&
      (curChild_ == nullptr || nextNumbered_->arrayIdx_ == curArrayIdx_)) {
    curChild_ = nextNumbered_;
    curArrayIdx_ = curChild_->arrayIdx_;
    nextNumbered_ = curChild_->next_;
  }
}

FPTreeNodeV2* FPTreeNodeV2::ChildIterator::Next() {
  FPTreeNodeV2* child = curChild_;
  if (mode_ == ARRAY_ITERATOR) {
    child->arrayIdx_ = curArrayIdx_++;
    SeekPosition();
  } else if (mode_ == MAP_ITERATOR || !child->key_.empty()) {
    curChild_ = child->next_;
  } else {
    // The whole-array child is not in the numbered list, so after it nextNumbered_ is still the
    // first number to visit.
    if (child == nextNumbered_) nextNumbered_ = child->next_;
    curChild_ = nextNumbered_ ? nextNumbered_ : node_->mapChildren_;
  }
  return child;
}

// Walks the links rather than the nodes, so a new child goes in at the head, middle or end in the
// same way. Named children sort by key, numbered ones by number.
FPTreeNodeV2* FPTreeNodeV2::FindOrAdd(FPTreeNodeV2** list, StringRef key, uint32_t arrayIdx) {
  const auto order = [&](const FPTreeNodeV2* node) {
    return std::pair(node->key_, node->arrayIdx_) <=> std::pair(key, arrayIdx);
  };
  // The number of the whole-array child is only the position last visited.
  if (list == &entireArrayChild_ && *list != nullptr) return *list;
  while (*list != nullptr && order(*list) < 0) list = &(*list)->next_;
  if (*list != nullptr && order(*list) == 0) return *list;
  auto* child = NewInArena<FPTreeNodeV2>(arena_, arena_, this);
  child->key_ = key;
  child->arrayIdx_ = arrayIdx;
  child->next_ = std::exchange(*list, child);
  ++numChildren_;
  return child;
}

FPTreeNodeV2* FPTreeNodeV2::FindNumbered(uint32_t arrayIdx) const {
  FPTreeNodeV2* child = numberedArrayChildren_;
  while (child != nullptr && child->arrayIdx_ != arrayIdx) child = child->next_;
  return child;
}

FPTreeNodeV2* FPTreeNodeV2::addChild(StringRef key, bool isArrayElement) {
  if (!isArrayElement) return FindOrAdd(&mapChildren_, key, 0);
  return FindOrAdd(key.empty() ? &entireArrayChild_ : &numberedArrayChildren_, {},
                   ParseArrayPosition(key));
}

// A numbered child wins over the whole-array child. The position is kept in this node and advances
// only when a child is found.
FPTreeNodeV2* FPTreeNodeV2::findChild(StringRef key, bool isArrayElement) {
  FPTreeNodeV2* child = isArrayElement ? FindNumbered(nextArrayIdx_) : mapChildren_;
  if (!isArrayElement) {
    while (child != nullptr && child->key_ != key) child = child->next_;
    return child;
  }
  if (child == nullptr) child = entireArrayChild_;
  if (child != nullptr) child->arrayIdx_ = nextArrayIdx_++;
  return child;
}

// With a[].b and a[0].c, this gives a[0] a b as well. A number that `entire` has among its own
// children gets no copy.
void FPTreeNodeV2::SpreadOverNumbered(const FPTreeNodeV2* entire) {
  for (FPTreeNodeV2* child = numberedArrayChildren_; child != nullptr; child = child->next_) {
    if (entire->FindNumbered(child->arrayIdx_) == nullptr) child->duplicateSubTreeFrom(entire);
  }
}

// Merges without removing: children that exist are reused, and a leaf mark is only ever added.
void FPTreeNodeV2::duplicateSubTreeFrom(const FPTreeNodeV2* source) {
  isLeafNode_ |= source->isLeafNode_;
  if (const FPTreeNodeV2* entire = source->entireArrayChild_) {
    FindOrAdd(&entireArrayChild_, {}, 0)->duplicateSubTreeFrom(entire);
    SpreadOverNumbered(entire);
  }
  for (const auto list : {&FPTreeNodeV2::numberedArrayChildren_, &FPTreeNodeV2::mapChildren_}) {
    for (const FPTreeNodeV2* child = source->*list; child != nullptr; child = child->next_) {
      FindOrAdd(&(this->*list), child->key_, child->arrayIdx_)->duplicateSubTreeFrom(child);
    }
  }
}

void FPTreeNodeV2::checkAndDuplicateSubTrees() {
  if (entireArrayChild_ && numberedArrayChildren_) return SpreadOverNumbered(entireArrayChild_);
  for (ChildIterator children(this); children.IsValid();)
    children.Next()->checkAndDuplicateSubTrees();
}

int FPTreeV2::Insert(StringRef path, bool fieldForSI, TraverseCB cb, void* ctx,
                     FPTreeNodeV2*** retChildren, uint32_t* retNumChildren) {
  std::span<FPTreeNodeV2*> frontier = NewArrayInArena<FPTreeNodeV2*>(&arena_, 1);
  size_t count = 0;
  const auto reach = [&](FPTreeNodeV2* node) {
    frontier[count++] = node;
    if (cb != nullptr) cb(ctx, node);
  };
  reach(&root_);
  bool throughArray = false;
  JsonFieldNameParser parser(path);
  for (uint32_t depth = 0; parser.HasMoreFields(); ++depth) {
    PathSegment segment;
    // count is tested before a segment is added: twelve [] give 4096 places, which may still go
    // on, while thirteen give 8192, where the path has to end.
    if (parser.Next(&segment) != 0 || depth > kMaxDocumentDepth || count > kMaxFrontier)
      return EINVAL;
    // The old span is taken before frontier is replaced, because the loop reads parents while
    // reach fills the new array.
    const auto parents = frontier.first(std::exchange(count, 0));
    frontier = NewArrayInArena<FPTreeNodeV2*>(&arena_, 2 * parents.size());
    for (FPTreeNodeV2* parent : parents) {
      reach(parent->addChild(segment.name, segment.inBrackets));
      // So a[].b ends at a[].b and a.b, and a[] ends at a[] and a itself. In a[][] the node a[] is
      // reached twice.
      if (segment.isEntireArray()) reach(parent);
    }
    throughArray |= segment.inBrackets;
  }
  for (FPTreeNodeV2* leaf : frontier.first(count)) {
    leaf->set_isLeafNode(true);
    leaf->set_fieldForSI(fieldForSI);
  }
  if (retChildren != nullptr) {
    *retChildren = frontier.data();
    *retNumChildren = count;
  }
  // The copies carry leaf marks, so this has to follow the marking.
  if (throughArray) root_.checkAndDuplicateSubTrees();
  return 0;
}

FPTreeNodeV2* FPTreeV2::Get(StringRef path, TraverseCB cb, void* ctx) {
  JsonFieldNameParser parser(path);
  for (FPTreeNodeV2* node = &root_; node != nullptr;) {
    if (cb != nullptr) cb(ctx, node);
    if (!parser.HasMoreFields()) return node;
    PathSegment segment;
    // A malformed segment and a missing child both end in null, after cb has seen the nodes
    // before.
    node = parser.Next(&segment) == 0 ? node->findChild(segment.name, segment.inBrackets) : nullptr;
  }
  return nullptr;
}

}  // namespace vekt::fs
