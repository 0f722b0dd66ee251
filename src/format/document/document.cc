/*
 * Keeps the children of a map or array as a growing array of pointers in the arena, and finds,
 * sorts, copies and compares them. A removed child leaves a null slot, so the walks here step over
 * nulls. The sorted_ flag links the methods: SortChildren sets it, AppendElement clears it, and
 * the lookup by key trusts it when choosing binary over linear search. Only Matches decodes a
 * lazily read root first.
 */
#include "format/document/document.h"

#include <algorithm>

namespace vekt::fs {
namespace {

constexpr uint32_t kFirstCapacity = 8;

using Slots = std::span<DocKeyValue* const>;

template <typename Predicate>
int FindSlot(Slots slots, Predicate matches) {
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot] != nullptr && matches(*slots[slot])) return static_cast<int>(slot);
  }
  return -1;
}

// Binary search that tolerates empty slots: from the middle it steps right to the next child, and
// if there is none before `high`, it goes on to the left. With slots a, null, null, d and the key
// a, the first middle is 2 and the probe meets d at 3, so `high` becomes 2; middle 1 finds only
// nulls, and then slot 0 matches.
int SearchSorted(Slots slots, StringRef key) {
  size_t low = 0;
  size_t high = slots.size();
  while (low < high) {
    const size_t middle = (low + high) / 2;
    size_t probe = middle;
    while (probe < high && slots[probe] == nullptr) ++probe;
    const int order = probe == high ? 1 : slots[probe]->key().cmp(key);
    if (order == 0) return static_cast<int>(probe);
    if (order < 0) {
      low = probe + 1;
    } else {
      high = middle;
    }
  }
  return -1;
}

}  // namespace

Document* Document::CopyToArena(Arena* arena) const {
  auto* copy = new (arena->AllocateAligned(sizeof(Document))) Document(*this);
  copy->arena_ = arena;
  // The copied self-pointer would otherwise still name the source document.
  copy->asDocValue_.value.v_doc = copy;
  copy->kept_ = {CopyBytesToArena(arena, kept_.data(), kept_.size()), kept_.size()};
  copy->child_ = NewArrayInArena<DocKeyValue*>(arena, numChild_).data();
  // The new array has exactly numChild_ slots; keeping the source's larger capacity would let
  // AppendElement write past its end.
  copy->numAllocChild_ = numChild_;
  for (uint32_t slot = 0; slot < numChild_; ++slot) {
    if (child_[slot] != nullptr) copy->child_[slot] = child_[slot]->CopyToArena(arena);
  }
  return copy;
}

Document* Document::ParseDocumentHeader(Arena* arena, const Document* document) {
  Document* header = Alloc(arena, true, false);
  header->SetRowTs(*document->GetRowTs());
  header->SetTimes(document->times());
  header->SetHasDeletes(document->HasDeletes());
  header->sorted_ = document->sorted_;
  return header;
}

void Document::AppendElement(DocKeyValue* child, bool setOrderOfField) {
  Changed().sorted_ = false;
  if (numChild_ == numAllocChild_) {
    // Capacity goes 0, 8, 16, 32. The old array is not updated any more, so spans taken earlier
    // with slots() miss later changes.
    numAllocChild_ = std::max(kFirstCapacity, 2 * numChild_);
    DocKeyValue** grown = NewArrayInArena<DocKeyValue*>(arena_, numAllocChild_).data();
    std::copy_n(child_, numChild_, grown);
    child_ = grown;
  }
  if (setOrderOfField) child->setOrderOfField(numChild_);
  child_[numChild_++] = child;
}

int Document::FindElement(const char* key, uint32_t keyLen) const {
  if (IsArray()) return -1;
  const StringRef wanted(key, keyLen);
  if (sorted_) return SearchSorted(slots(), wanted);
  return FindSlot(slots(), [&](const DocKeyValue& child) { return child.key() == wanted; });
}

int Document::FindElement(int position) const {
  auto elements = children();
  if (!IsArray() || position < 0 || elements.empty()) return -1;
  const auto wanted = static_cast<uint32_t>(position);
  // The first child decides for the whole array. With associative indexes position 2 is slot 2;
  // with absolute ones it is whichever slot holds index 2, perhaps slot 0.
  if (elements.front()->GetArrayIndexDescriptor()->IsAssociative()) {
    return wanted < numChild_ && child_[wanted] != nullptr ? position : -1;
  }
  return FindSlot(slots(), [&](const DocKeyValue& child) {
    return child.GetArrayIndexDescriptor()->GetAbsIndex() == wanted;
  });
}

int Document::FindElementInArray(const ArrayIndexDescriptor* index) const {
  if (!IsArray()) return -1;
  return FindSlot(slots(), [&](const DocKeyValue& child) {
    return child.GetArrayIndexDescriptor()->Equals(index);
  });
}

DocKeyValue* Document::GetKeyValueAt(const DocKeyValue* node, bool* badPath) const {
  *badPath = IsArray() != node->IsArrayElement();
  if (*badPath) return nullptr;
  const ArrayIndexDescriptor* index = node->GetArrayIndexDescriptor();
  const int slot = !IsArray()               ? FindElement(node->GetKey(), node->GetKeyLen())
                   : index->IsAssociative() ? FindElementInArray(index)
                                            : FindElement(static_cast<int>(index->GetAbsIndex()));
  return slot < 0 ? nullptr : child_[slot];
}

DocKeyValue* Document::GetKeyValueAtOrderIndex(uint32_t order) const {
  const int slot =
      FindSlot(slots(), [&](const DocKeyValue& child) { return child.getOrderOfField() == order; });
  return slot < 0 ? nullptr : child_[slot];
}

void Document::SortChildren() {
  // Moves members between slots, so slot numbers obtained earlier no longer hold; their
  // orderOfField values stay as they were.
  if (!sorted_ && !IsArray()) std::sort(child_, child_ + numChild_, DocKeyValue::Comparator);
  sorted_ = true;
}

void Document::SortRecursive() {
  SortChildren();
  for (DocKeyValue* child : children()) {
    if (Document* nested = child->GetContainer()) nested->SortRecursive();
  }
}

bool Document::Matches(const Document* other,
                       bool (DocValue::*equal)(const DocValue*) const) const {
  if (other == nullptr || IsArray() != other->IsArray()) return false;
  // Decoding changes how a document is held, not what it is.
  for (const Document* doc : {this, other}) {
    // A failure to decode either side makes them unequal, even a document compared with itself.
    if (const_cast<Document*>(doc)->EnsureFullyDecoded() != 0) return false;
  }
  // Also false when the numbers of children differ. The same members in another slot order are
  // unequal.
  return std::ranges::equal(children(), other->children(), [&](DocKeyValue* a, DocKeyValue* b) {
    return a->key() == b->key() && a->GetValue() != nullptr &&
           (a->GetValue()->*equal)(b->GetValue());
  });
}

int Document::ValidateNoAbsIndex() const {
  for (const DocKeyValue* child : children()) {
    const ArrayIndexDescriptor* index = child->GetArrayIndexDescriptor();
    // An element without any descriptor is refused too.
    if (IsArray() && (index == nullptr || !index->IsAssociative())) return EINVAL;
    const Document* nested = child->GetContainer();
    if (nested != nullptr && nested->ValidateNoAbsIndex() != 0) return EINVAL;
  }
  return 0;
}

}  // namespace vekt::fs
