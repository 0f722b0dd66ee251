/*
 * Steps through an encoded row, one token a call. The state and the last-value flag decide what is
 * read next: a column name once a list of values has ended, otherwise a base time or a value. A
 * row therefore starts with a list of its own, before the first column.
 */
#include "format/rowcol/parser.h"

namespace vekt::fs {
namespace {

bool ReadTime(RowColParseCtx* ctx) {
  const RowColTime& fallback = ctx->defaultTS;
  // Until a base time has been read, a time is a plain 64-bit cell time. After that, each one is a
  // descriptor byte and its compressed fields.
  if (ctx->baseTS <= 0) {
    int64_t cellTS = 0;
    if (ctx->in.ReadInt(&cellTS) != 0) return false;
    ctx->rctime.Init(fallback.EntryTS(),
                     cellTS == kRowColDefaultVersion ? fallback.CellTS() : cellTS,
                     fallback.MsUniq(), fallback.MergeSeq());
    return true;
  }
  uint8_t descriptor = 0;
  const char* fields = nullptr;
  if (ctx->in.ReadInt(&descriptor) != 0) return false;
  if (ctx->in.ReadInPlace(&fields, RowColTime::ByteSize(descriptor)) != 0) return false;
  ctx->rctime.DecodeFrom(ctx->baseTS, descriptor, fields, fallback.MergeSeq());
  return true;
}

template <typename Length>
bool ReadBinary(ByteReader* in, RowColParseCtx::Value* value) {
  // The data starts at the length field, which dataLen includes: a one-byte length of 5 gives
  // binOffset 1 and dataLen 6, and Bytes() yields the last five.
  if (in->ReadInPlace(&value->data, sizeof(Length)) != 0) return false;
  const size_t len = LoadLittleEndian<Length>(value->data);
  value->binOffset = sizeof(Length);
  value->dataLen = sizeof(Length) + len;
  return in->SkipBytes(len) == 0;
}

bool ReadValue(RowColParseCtx* ctx) {
  ByteReader* in = &ctx->in;
  uint8_t header = 0;
  if (in->ReadInt(&header) != 0) return false;
  const auto type = static_cast<RowColValType>(header & ~kRowColLastValue);
  if (type == kRowColBaseTS) {
    ctx->state = RowColParseCtx::kFoundBaseTS;
    // Zero or less is refused because ReadTime takes it to mean that there is no base.
    return in->ReadInt(&ctx->baseTS) == 0 && ctx->baseTS > 0;
  }
  // A map carries no time, so rctime still holds that of an earlier value.
  if (type != kRowColMap && !ReadTime(ctx)) return false;
  ctx->state = RowColParseCtx::kFoundValue;
  RowColParseCtx::Value* value = &ctx->value;
  *value = {.isLast = (header & kRowColLastValue) != 0, .type = type};
  switch (type) {
    case kRowColBinary8:
      return ReadBinary<uint8_t>(in, value);
    case kRowColBinary16:
      return ReadBinary<uint16_t>(in, value);
    case kRowColBinary32:
      return ReadBinary<uint32_t>(in, value);
    case kRowColExternalFile:
      value->dataLen = kRowColExternalFileSize;
      [[fallthrough]];
    case kRowColDeleteAll:
    case kRowColDeleteExact:
    case kRowColMap:
      // Deletes and maps have dataLen 0 and take no bytes here.
      return in->ReadInPlace(&value->data, value->dataLen) == 0;
    default:
      return false;
  }
}

bool ReadField(RowColParseCtx* ctx) {
  // A row may end only where a column could begin. Reaching the end still returns 0, with the
  // state kFinished; the call after that returns -1.
  if (ctx->in.BytesLeft() == 0) {
    ctx->state = RowColParseCtx::kFinished;
    return true;
  }
  uint16_t len = 0;
  const char* name = nullptr;
  if (ctx->in.ReadInt(&len) != 0 || ctx->in.ReadInPlace(&name, len) != 0) return false;
  ctx->field = {name, len};
  ctx->state = RowColParseCtx::kFoundField;
  return true;
}

}  // namespace

int RowColParseNext(RowColParseCtx* ctx) {
  if (ctx->state == RowColParseCtx::kFinished) return -1;
  const bool listEnded = ctx->state == RowColParseCtx::kFoundValue && ctx->value.isLast;
  return (listEnded ? ReadField(ctx) : ReadValue(ctx)) ? 0 : -1;
}

}  // namespace vekt::fs
