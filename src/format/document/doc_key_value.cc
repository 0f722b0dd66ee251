/*
 * Copies, fills and compares one entry of a document, which is named by key bytes or, for an array
 * element, by an ArrayIndexDescriptor; `isArrayElement_` decides which.
 */
#include "format/document/doc_key_value.h"

#include "format/document/field_path.h"

namespace vekt::fs {

DocKeyValue* DocKeyValue::CopyToArena(Arena* arena) const {
  auto* copy = NewInArena<DocKeyValue>(arena, *this);
  copy->arena_ = arena;
  // The copy starts out with this entry's pointers, so key, descriptor and value are each replaced
  // by copies in `arena`.
  copy->key_ = CopyBytesToArena(arena, key_, keySize_);
  if (arrayIndexDescriptor_)
    copy->arrayIndexDescriptor_ = arrayIndexDescriptor_->CopyToArena(arena);
  if (value_) copy->value_ = value_->CopyToArena(arena);
  return copy;
}

void DocKeyValue::SetKeyValue(const char* key, uint32_t keyLen, DocValue* value) {
  if (isArrayElement_) {
    SetArrayAbsIndexAndValue(static_cast<uint32_t>(ParseArrayPosition({key, keyLen})), value);
  } else {
    SetKey(key, keyLen);
    SetValue(value);
  }
}

void DocKeyValue::SetArrayAbsIndexAndValue(uint32_t position, DocValue* value) {
  // The descriptor must be attached first, as the position is then set through
  // `arrayIndexDescriptor_`.
  SetArrayKeyValue(ArrayIndexDescriptor::Alloc(arena_), value);
  arrayIndexDescriptor_->SetAbsIndex(position);
}

void DocKeyValue::SetDocument(Document* document) {
  value_ = DocValue::Alloc(arena_);
  value_->SetContainer(document);
}

int DocKeyValue::CompareKey(const DocKeyValue* other) const {
  // Plain keys sort before array elements. Two elements must both have a descriptor by now; values
  // play no part.
  if (isArrayElement_ != other->isArrayElement_) return isArrayElement_ - other->isArrayElement_;
  return isArrayElement_ ? arrayIndexDescriptor_->Cmp(other->arrayIndexDescriptor_)
                         : key().cmp(other->key());
}

}  // namespace vekt::fs
