#pragma once

#include "format/document/array_index_descriptor.h"
#include "format/document/doc_value.h"
#include "format/document/time_descriptor.h"

namespace vekt::fs {

enum SIndexInfo_CastType : int;

// One member of a map or element of an array: its key or index, its value and its times.
class VEKT_EXPORT DocKeyValue : public TimeDescriptor {
 public:
  DocKeyValue(Arena* arena, bool isArrayElement) : arena_(arena), isArrayElement_(isArrayElement) {}
  static DocKeyValue* Alloc(Arena* arena, bool isArrayElement) {
    return NewInArena<DocKeyValue>(arena, arena, isArrayElement);
  }
  DocKeyValue* CopyToArena(Arena* arena) const;

  Arena* GetArena() const { return arena_; }
  bool IsArrayElement() const { return isArrayElement_; }
  // Empty for an element.
  StringRef key() const { return {key_, keySize_}; }
  const char* GetKey() const { return key_; }
  uint32_t GetKeyLen() const { return keySize_; }
  // Null for a member.
  ArrayIndexDescriptor* GetArrayIndexDescriptor() const { return arrayIndexDescriptor_; }
  DocValue* GetValue() const { return value_; }
  FIELDTYPE GetType() const { return value_->type; }
  // The map or array that is the value, or null.
  Document* GetContainer() const {
    return value_ != nullptr && value_->IsDocument() ? value_->value.v_doc : nullptr;
  }
  bool IsDeletionMarker() const { return GetType() == FIELD_TYPE_NULL && HoldsOnlyDelete(); }

  // Keys, descriptors and values are referenced, not copied.
  void SetKey(const char* key, uint32_t keyLen) {
    key_ = key;
    keySize_ = keyLen;
  }
  void SetValue(DocValue* value) { value_ = value; }
  // The key of an element is its position, in decimal.
  void SetKeyValue(const char* key, uint32_t keyLen, DocValue* value);
  void SetArrayAbsIndexAndValue(uint32_t position, DocValue* value);
  void SetArrayKeyValue(ArrayIndexDescriptor* index, DocValue* value) {
    arrayIndexDescriptor_ = index;
    value_ = value;
  }
  void SetDocument(Document* document);

  // The place of a member in the order of insertion.
  uint32_t getOrderOfField() const { return orderOfField_; }
  void setOrderOfField(uint32_t order) { orderOfField_ = order; }
  // The stored length of the value, as last sized or read.
  uint32_t GetValueSize() const { return valueSize_; }
  void SetValueSize(uint32_t size) { valueSize_ = size; }
  bool IsDdmMaskSet() const { return isDdmMaskSet_; }
  void SetDdmMask(bool isSet) { isDdmMaskSet_ = isSet; }

  // Members by the bytes of their keys, elements by their indexes.
  int CompareKey(const DocKeyValue* other) const;
  // The same as a strict order in which empty slots come first.
  static bool Comparator(const DocKeyValue* a, const DocKeyValue* b) {
    return b != nullptr && (a == nullptr || a->CompareKey(b) < 0);
  }

  // The value as a secondary index of type `castType` holds it: the node's own, a new one in
  // `gwArena`, or null if there is none. `castStringLength` bounds a text and its terminator.
  DocValue* CastTo(SIndexInfo_CastType castType, uint32_t castStringLength, Arena* gwArena) const;

  // Diagnostics; see Document::ToString.
  void ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const;
  void printOrder() const;

 private:
  Arena* arena_;
  const char* key_ = nullptr;
  ArrayIndexDescriptor* arrayIndexDescriptor_ = nullptr;
  DocValue* value_ = nullptr;
  uint32_t keySize_ = 0;
  uint32_t orderOfField_ = 0;
  uint32_t valueSize_ = 0;
  bool isArrayElement_;
  bool isDdmMaskSet_ = false;
};

}  // namespace vekt::fs
