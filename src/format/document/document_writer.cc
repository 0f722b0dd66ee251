/*
 * Serialises a tree in two passes that share the code for record heads. The size pass, BodySize,
 * runs WriteRecordHead into a writer used as a counter and leaves the length of nested bodies in
 * their nodes; the write pass, WriteBody, emits those lengths and checks them against what it
 * wrote. A top document that is still undecoded is not walked unless a row index is wanted: its
 * kept bytes are copied. The size is cached in the document, so a change to the tree has to
 * invalidate it before the next run.
 */
#include <algorithm>
#include <cstdio>
#include <utility>

#include "format/document/document.h"
#include "format/document/family_split.h"
#include "format/document/record_layout.h"
#include "format/document/row_index.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kTooLarge = 1u << 31;

// Sums are made in 64 bits and capped here, so they do not wrap: 3,000,000,000 becomes
// 2,147,483,648. A capped child caps its parents too, and Write refuses that size.
uint32_t Saturate(uint64_t size) { return std::min<uint64_t>(size, kTooLarge); }

uint32_t ScalarSize(const DocValue& value) {
  const ValueLayout layout = ValueLayout::Of(value.type);
  switch (layout.form) {
    case ValueLayout::kCount:
      return GetInt64Size(value.value.v_int64);
    case ValueLayout::kBytes:
      return value.value.v_utf8->len;
    case ValueLayout::kDecimal:
      return DecimalSizeDescriptor::GetSerializedSize(*value.value.v_decimal);
    default:
      return layout.width;
  }
}

}  // namespace

// One size pass or write of a tree. A record states the length of its map or array before the
// children, so the size pass leaves that length in the node, and the write checks it.
class DocumentWriter {
 public:
  DocumentWriter(Document* top, bool storeFullTs) : top_(top) {
    ctx_.rowTs = ctx_.parentTs = *top->GetRowTs();
    ctx_.storeFullTs_ = storeFullTs;
  }

  DocumentSerializeContext& context() { return ctx_; }

  uint32_t Size() {
    // The body comes first because its pass can set the version and the deletes flag of the root,
    // which the header then carries.
    const uint32_t body = TopBodySize();
    ByteWriter counter;
    WriteHeader(&counter);
    return Saturate(counter.getWriterOffset() + body);
  }

  int Write(ByteWriter* out) {
    if (int err = ctx_.rowIndexInfo != nullptr ? top_->EnsureFullyDecoded() : 0) return err;
    const uint32_t size = Size();
    if (size == kTooLarge) return EINVAL;
    // With the writer at 100 and a size of 40, the write has to end at exactly 140; ending at 139
    // gives EINVAL. The limit is lifted again below, also after a failure.
    const uint64_t end = out->getWriterOffset() + size;
    out->SetLimit(end);
    int err = WriteHeader(out);
    if (err == 0 && top_->IsFullyDecoded()) {
      if (ctx_.rowIndexInfo != nullptr) ctx_.rowIndexInfo->SaveHeader(*top_);
      err = WriteBody(top_, top_->IsArray(), out);
    } else if (err == 0) {
      // The body goes out as it was stored, compressed or not, which is why WriteHeader leaves the
      // compression flag alone in this case.
      const auto body = top_->kept_.subspan(top_->keptBodyOffset_);
      out->WriteBytes(body.data(), body.size());
    }
    out->SetLimit(UINT64_MAX);
    return err == 0 && out->getWriterOffset() != end ? EINVAL : err;
  }

 private:
  int WriteHeader(ByteWriter* out) {
    // A stored header without a row time is rebuilt, because the reader may have supplied one.
    if (!top_->IsFullyDecoded() && RootTimeDescriptor::HasValidTimeDescriptor(top_->kept_[0])) {
      out->WriteBytes(top_->kept_.data(), top_->keptBodyOffset_);
      return 0;
    }
    if (!top_->IsRoot()) return 0;
    RootTimeDescriptor header = top_->rootTimeDescriptor();
    // A decoded body is written plain, so the flag is cleared, in a copy that leaves the
    // document's own descriptor as it was.
    if (top_->IsFullyDecoded()) header.hasCompression_ = false;
    if (int err = header.RowColSerialize(out)) return err;
    return top_->WriteTimes(out, ctx_);
  }

  uint32_t TopBodySize() {
    if (!top_->IsFullyDecoded()) return top_->kept_.size() - top_->keptBodyOffset_;
    // A body has at least its end marker, so 0 can mean not computed. The size depends on
    // storeFullTs_ and holds for that setting only.
    if (top_->cachedSize_ == 0 || top_->cachedWithStoreFullTs_ != ctx_.storeFullTs_) {
      top_->cachedSize_ = BodySize(top_);
      top_->cachedWithStoreFullTs_ = ctx_.storeFullTs_;
      top_->rootTimeDescriptor_.version_ = JsonRowColVersion0;
      if (ctx_.hasDeletes_) top_->SetHasDeletes(true);
    }
    return top_->cachedSize_;
  }

  // What cannot be written has some size all the same; the write then refuses it.
  uint32_t BodySize(Document* doc) {
    (void)doc->EnsureFullyDecoded();
    ByteWriter heads;
    uint64_t payloads = 0;
    for (DocKeyValue* child : doc->children()) {
      if (child->GetValue() == nullptr) continue;
      child->SetValueSize(ValueSize(child));
      payloads += child->GetValueSize();
      // Set anew for each child, because sizing a nested body may just have overwritten it.
      ctx_.numElementsInArray = doc->NumChild();
      WriteRecordHead(child, child->GetValueSize(), &heads);
    }
    // The 1 is the end marker: heads of 30 bytes and payloads of 12 make 43.
    return Saturate(heads.getWriterOffset() + payloads + 1);
  }

  uint32_t ValueSize(DocKeyValue* node) {
    if (Document* nested = node->GetContainer()) {
      const NestedLevel level(&ctx_, *node->GetUpdateTime());
      return level.IsTooDeep() ? 0 : BodySize(nested);
    }
    if (ValueLayout::Of(node->GetType()).form == ValueLayout::kInvalid) {
      printf(kInvalidTypeText, node->GetType());
    }
    ctx_.hasDeletes_ |= node->IsDeletionMarker();
    return ScalarSize(*node->GetValue());
  }

  int WriteBody(Document* doc, bool asArray, ByteWriter* out) {
    if (int err = doc->EnsureFullyDecoded()) return err;
    doc->SortChildren();
    const bool wasInArray =
        std::exchange(ctx_.isArrayInDocPath_, ctx_.isArrayInDocPath_ || asArray);
    // Array elements are not pushed. Members of a map inside an array are, with isArrayInDocPath_
    // set in the context that goes along.
    RowIndexInfo* index = asArray ? nullptr : ctx_.rowIndexInfo;
    for (DocKeyValue* child : doc->children()) {
      if (isFamilyRoot(ctx_.multiCFSerInfo, child, ctx_.multiCFSearchHint)) continue;
      // The reader tells members from elements by the type of their parent alone.
      if (child->IsArrayElement() != asArray || child->GetValue() == nullptr) return EINVAL;
      if (index != nullptr) index->PushAndSave(child, out->getWriterOffset(), ctx_);
      ctx_.numElementsInArray = doc->NumChild();
      const int err = WriteRecord(child, out);
      // Popped before the error check, so that pushes and pops stay paired on failure.
      if (index != nullptr) index->Pop();
      if (err != 0) return err;
    }
    ctx_.isArrayInDocPath_ = wasInArray;
    out->WriteInt(FIELD_TYPE_EOD, 1);
    return 0;
  }

  int WriteRecord(DocKeyValue* node, ByteWriter* out) {
    const DocValue& value = *node->GetValue();
    // The length of a nested body comes from the size pass, while a scalar's is computed again. A
    // nested body that no longer has its recorded length ends in EINVAL below.
    const uint32_t valueSize = value.IsDocument() ? node->GetValueSize() : ScalarSize(value);
    if (int err = WriteRecordHead(node, valueSize, out)) return err;
    const uint64_t end = out->getWriterOffset() + valueSize;
    if (int err = WritePayload(node, valueSize, out)) return err;
    return out->getWriterOffset() == end ? 0 : EINVAL;
  }

  int WriteRecordHead(DocKeyValue* node, uint32_t valueSize, ByteWriter* out) {
    using Sizes = KeyValueSizeDescriptor;
    const DocValue& value = *node->GetValue();
    const ValueLayout layout = ValueLayout::Of(value.type);
    out->WriteInt(value.type, 1);
    // The flag travels in the size field, as ParsePayload expects, and takes no payload bytes.
    if (layout.form == ValueLayout::kFlag) valueSize = value.value.v_bool;
    const Sizes sizes(node->IsArrayElement() ? Sizes::kArrayElement : layout.valueBits);
    sizes.Serialize(node->GetKeyLen(), valueSize, out);
    if (int err = node->WriteTimes(out, ctx_)) return err;
    if (node->IsArrayElement()) {
      ArrayIndexDescriptor* index = node->GetArrayIndexDescriptor();
      return index == nullptr ? EINVAL : index->RowColSerialize(out, ctx_);
    }
    Sizes(Sizes::kKeyOnly).Serialize(node->getOrderOfField(), 0, out);
    out->WriteBytes(node->GetKey(), node->GetKeyLen());
    return 0;
  }

  int WritePayload(DocKeyValue* node, uint32_t valueSize, ByteWriter* out) {
    const DocValue& value = *node->GetValue();
    switch (ValueLayout::Of(value.type).form) {
      case ValueLayout::kNothing:
      case ValueLayout::kFlag:
        return 0;
      case ValueLayout::kFixed:
      case ValueLayout::kCount:
        // Copies the first valueSize bytes of the value as it lies in memory: on a little-endian
        // machine, 300 in two bytes goes out as 2C 01.
        out->WriteBytes(&value.value, valueSize);
        return 0;
      case ValueLayout::kBytes:
        out->WriteBytes(value.value.v_utf8->data, valueSize);
        return 0;
      case ValueLayout::kDecimal:
        if (value.value.v_decimal->len == 0) return EINVAL;
        DecimalSizeDescriptor::Serialize(*value.value.v_decimal, out);
        return 0;
      case ValueLayout::kBody: {
        const NestedLevel level(&ctx_, *node->GetUpdateTime());
        return level.IsTooDeep() ? EINVAL : WriteBody(value.value.v_doc, value.IsArray(), out);
      }
      case ValueLayout::kInvalid:
        break;
    }
    printf(kInvalidTypeText, value.type);
    return EINVAL;
  }

  Document* const top_;
  DocumentSerializeContext ctx_;
};

uint32_t Document::GetRowColSerializedSize(bool storeFullTs) {
  return DocumentWriter(this, storeFullTs).Size();
}

int Document::RowColSerialize(ByteWriter* out, bool storeFullTs, RowIndexInfo* rowIndex) {
  DocumentWriter writer(this, storeFullTs);
  writer.context().rowIndexInfo = rowIndex;
  return writer.Write(out);
}

int Document::RowColSerializeWithMultiCF(ByteWriter* out, SerFamInfo** families, uint32_t count) {
  // The false has to match the size call in getPerFamilySerBuffers, whose buffer is exactly that
  // long.
  DocumentWriter writer(this, false);
  writer.context().multiCFSerInfo = {families, count};
  return writer.Write(out);
}

}  // namespace vekt::fs
