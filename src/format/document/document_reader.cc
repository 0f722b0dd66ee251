/*
 * Turns stored bytes into a tree of nodes in an arena. Document::ParseFromRowCol reads a root's
 * header, then either decodes the body at once or keeps the bytes for EnsureFullyDecoded. Both
 * ways meet in ParseRootBody, which undoes compression and runs ParseDocBody; that loop calls
 * ParseChild for a record, and ParsePayload goes back to ParseDocBody for a nested map or array.
 * One DocumentSerializeContext travels through the recursion with the base times, the callbacks
 * and the hasDeletes_ flag, so the header has to be read before the records.
 */
#include "format/document/document_reader.h"

#include <cstdio>
#include <utility>

#include "format/document/record_layout.h"
#include "format/document/row_col_compressor.h"

namespace vekt::fs {
namespace {

constexpr const char* kReadFailedText = "Failed to parse the doc as read failed\n";

// Reads records until the end marker, which is peeked at and then skipped, so on success the
// reader stands just behind the body. Errors inside the loop are printed only when the context has
// no target key.
int ParseDocBody(Document* doc, ByteReader* in, DocumentSerializeContext* ctx) {
  const bool quiet = !ctx->targetKey.empty();
  uint8_t next = 0;
  int err = in->PeekByte(&next);
  if (err != 0) fputs(kReadFailedText, stdout);
  while (err == 0 && next != FIELD_TYPE_EOD) {
    if ((err = ParseChild(doc, in, ctx)) != 0) {
      if (!quiet) printf("Failed to parse the child type %d\n", next);
    } else if ((err = in->PeekByte(&next)) != 0) {
      if (!quiet) printf("Failed to parse the doc as peek failed\n");
    }
  }
  // WriteBody sorts children before it writes them, so the stored order is taken as sorted and no
  // sort is needed here.
  doc->SetIsSorted(true);
  return err != 0 ? err : in->SkipBytes(1);
}

// Everything of a record before its payload.
int ParseRecordHead(DocKeyValue* node, ByteReader* in, const DocumentSerializeContext& ctx) {
  using Sizes = KeyValueSizeDescriptor;
  uint8_t typeByte = 0;
  if (int err = in->ReadInt(&typeByte)) {
    printf("ByteReader 0x%p ran out of bytes, error %u\n", static_cast<void*>(in), err);
    return err;
  }
  DocValue* value = node->GetValue();
  value->type = static_cast<FIELDTYPE>(typeByte & kRecordTypeMask);
  value->opType = static_cast<OPTYPE>(typeByte >> OPTYPE_SHIFT);
  const ValueLayout layout = ValueLayout::Of(value->type);
  if (layout.form == ValueLayout::kInvalid) {
    printf(kInvalidTypeText, value->type);
    return EINVAL;
  }

  uint32_t keySize = 0;
  uint32_t valueSize = 0;
  const Sizes sizes(node->IsArrayElement() ? Sizes::kArrayElement : layout.valueBits);
  if (int err = sizes.Deserialize(&keySize, &valueSize, in)) return err;
  node->SetValueSize(valueSize);
  if (int err = node->ReadTimes(in, ctx)) return err;
  if (node->IsArrayElement()) {
    node->SetArrayKeyValue(ArrayIndexDescriptor::Alloc(node->GetArena()), value);
    return node->GetArrayIndexDescriptor()->ParseFromRowCol(in, ctx);
  }

  uint32_t order = 0;
  uint32_t none = 0;
  if (int err = Sizes(Sizes::kKeyOnly).Deserialize(&order, &none, in)) return err;
  node->setOrderOfField(order);
  const char* key = nullptr;
  if (in->ReadInPlace(&key, keySize) != 0) return EINVAL;
  node->SetKey(key, keySize);
  return 0;
}

int ParsePayload(DocKeyValue* node, ByteReader* in, DocumentSerializeContext* ctx) {
  Arena* arena = node->GetArena();
  DocValue::Payload& payload = node->GetValue()->value;
  const uint32_t size = node->GetValueSize();
  const ValueLayout layout = ValueLayout::Of(node->GetType());
  switch (layout.form) {
    case ValueLayout::kNothing:
      ctx->hasDeletes_ |= node->IsDeletionMarker();
      return 0;
    case ValueLayout::kFlag:
      // A flag has no payload: its value sits in the size field, so size 1 reads as true. The size
      // is then reset to 0, the payload's real length.
      payload.v_bool = size != 0;
      node->SetValueSize(0);
      return 0;
    case ValueLayout::kFixed:
      return in->ReadInt(&payload.v_int64, layout.width);
    case ValueLayout::kCount:
      return in->ReadInt(&payload.v_int64, size);
    case ValueLayout::kBytes:
      payload.v_utf8 = DocValue::AllocAndInitStringValue(arena, nullptr, size);
      return in->ReadInPlace(&payload.v_utf8->data, size) != 0 ? EINVAL : 0;
    case ValueLayout::kDecimal:
      payload.v_decimal = DocValue::AllocDecimalValue(arena);
      return DecimalSizeDescriptor::Deserialize(in, payload.v_decimal, arena);
    case ValueLayout::kBody: {
      const NestedLevel level(ctx, *node->GetUpdateTime());
      if (level.IsTooDeep()) return EINVAL;
      // v_doc is set before the body is read, so that after an error ParseChild still finds a
      // container and appends it with the children read so far.
      payload.v_doc = Document::Alloc(arena, false, node->GetValue()->IsArray());
      return ParseDocBody(payload.v_doc, in, ctx);
    }
    case ValueLayout::kInvalid:
      break;
  }
  return EINVAL;
}

// A set without this callback counts as success. The first callback that returns an error ends the
// loop, and ParseChild then ends the parse with it.
template <typename Callback, typename... Args>
int NotifyNode(const DocumentSerializeContext& ctx, Callback JsonParserCallbacks::*which,
               const char* name, Args... args) {
  for (const JsonParserCallbacks* set : ctx.parserCbList) {
    if (int err = set->*which != nullptr ? (set->*which)(set->ctx, args...) : 0) {
      printf("Json parser %s callback failed with error %u\n", name, err);
      return err;
    }
  }
  return 0;
}

template <typename Callback>
void NotifyRoot(const DocumentSerializeContext& ctx, Callback JsonParserCallbacks::*which,
                Document* root) {
  for (const JsonParserCallbacks* set : ctx.parserCbList) {
    if (set->*which != nullptr) (set->*which)(set->ctx, root);
  }
}

int ParseRootBody(Document* root, ByteReader* in, DocumentSerializeContext* ctx) {
  ByteReader plain;
  if (root->HasCompression()) {
    StringRef body;
    if (int err = RowColCompressor::DecompressToArena(in, root->GetArena(), &body)) {
      printf("decompression of doc failed %d", err);
      return err;
    }
    plain = ByteReader(body.data(), body.size());
  }
  const int err = ParseDocBody(root, root->HasCompression() ? &plain : in, ctx);
  if (ctx->hasDeletes_) root->SetHasDeletes(true);
  return err;
}

}  // namespace

int ParseDocHeader(Document* root, ByteReader* in, DocumentSerializeContext* ctx) {
  root->SetIsSorted(true);
  // ReadTimes takes the context that the row time has just been written to, so the descriptor has
  // to be parsed first.
  if (int err = root->mutableRootTimeDescriptor().ParseFromRowCol(in, ctx)) return err;
  return root->ReadTimes(in, *ctx);
}

int ParseChild(Document* doc, ByteReader* in, DocumentSerializeContext* ctx) {
  const auto start = static_cast<int32_t>(in->CurrentOffset());
  DocKeyValue* node = DocKeyValue::Alloc(doc->GetArena(), doc->IsArray());
  node->SetValue(DocValue::Alloc(doc->GetArena()));
  if (int err = ParseRecordHead(node, in, *ctx)) return err;
  // The start callback sees the head of the record but not yet its value. If it fails, the node is
  // not appended; if the end callback fails, it already has been.
  if (int err = NotifyNode(*ctx, &JsonParserCallbacks::KvStartNode, "startnode", node, start)) {
    return err;
  }
  const int err = ParsePayload(node, in, ctx);
  if (err == 0 || node->GetContainer() != nullptr) doc->AppendElement(node, false);
  return err != 0 ? err : NotifyNode(*ctx, &JsonParserCallbacks::KvEndNode, "endnode", node);
}

int Document::ParseFromRowCol(ByteReader* in, JsonParserCallbacks** callbacks, uint32_t count,
                              bool fullDecode) {
  if (count > kNumParserCbs) return EINVAL;
  DocumentSerializeContext ctx{.rowTs = *GetRowTs(), .parentTs = *GetRowTs()};
  ctx.parserCbList = {callbacks, count};
  // A document that is not a root has no header or compression here, and is decoded at once
  // whatever fullDecode says.
  if (!isRoot_) return ParseDocBody(this, in, &ctx);

  const size_t start = in->CurrentOffset();
  if (int err = ParseDocHeader(this, in, &ctx)) {
    fputs(kReadFailedText, stdout);
    return err;
  }
  if (HasCompression()) {
    RowColCompressionDesc descriptor;
    // The descriptor is read through a copy, so the reader itself still stands at its start when
    // DecompressToArena needs it.
    ByteReader ahead = *in;
    if (int err = descriptor.Deserialize(&ahead)) return err;
    uncompressedDocBodySize_ = descriptor.TotalUncompressedSize();
  }
  if (!fullDecode) {
    // The span starts at the header, not the body, and points into the reader's buffer, which must
    // stay valid until the decode. With a header of 20 bytes at offset 100 in a buffer of 500,
    // kept_ has 400 bytes and keptBodyOffset_ is 20. Errors in the body show up only in the later
    // decode.
    kept_ = {in->GetBuf() + start, in->totalSize() - start};
    keptBodyOffset_ = in->CurrentOffset() - start;
    return 0;
  }
  NotifyRoot(ctx, &JsonParserCallbacks::DocStartNode, this);
  const int err = ParseRootBody(this, in, &ctx);
  NotifyRoot(ctx, &JsonParserCallbacks::DocEndNode, this);
  return err;
}

int Document::EnsureFullyDecoded() {
  if (IsFullyDecoded()) return decodeError_;
  const auto body = std::exchange(kept_, {}).subspan(keptBodyOffset_);
  ByteReader in(body.data(), body.size());
  // This context has no callbacks, so a late decode reports nothing to a parser. Its error is
  // stored for later calls to return.
  DocumentSerializeContext ctx{.rowTs = *GetRowTs(), .parentTs = *GetRowTs()};
  decodeError_ = ParseRootBody(this, &in, &ctx);
  return decodeError_;
}

}  // namespace vekt::fs
