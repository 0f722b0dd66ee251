/*
 * Runs a pull parser over the row and turns its steps into callbacks: a found field becomes
 * StartColumn, a found value becomes StartValue followed by one call for its type. A document
 * bypasses the parser and goes whole to its own callback.
 */
#include "format/rowcol/decoder.h"

#include "format/rowcol/parser.h"

namespace vekt::fs {
namespace {

bool ReportValue(const RowColDecoder::TokenCallbacks& cbs, const RowColParseCtx& ctx, void* arg) {
  const RowColParseCtx::Value& value = ctx.value;
  if (value.type == kRowColMap) return true;
  // Tested before StartValue, so a refused file reference never begins a value that gets no
  // payload.
  if (value.type == kRowColExternalFile && cbs.GetExtFile == nullptr) return false;
  cbs.StartValue(arg, &ctx.rctime, value.isLast);
  if (value.type == kRowColDeleteAll) {
    cbs.GetDelete(arg);
  } else if (value.type == kRowColDeleteExact) {
    cbs.GetDeleteExact(arg);
  } else if (value.type == kRowColExternalFile) {
    uint32_t fid[3];
    // Copied because the payload may lie at any offset in the buffer, unaligned for a uint32_t.
    memcpy(fid, value.data, sizeof(fid));
    cbs.GetExtFile(arg, fid[0], fid[1], fid[2]);
  } else {
    cbs.GetBinary(arg, value.Bytes().data(), value.Bytes().size());
  }
  return true;
}

}  // namespace

int RowColDecoder::Decode(const char* buf, size_t len, void* arg) const {
  if (isJson_) return cbs_->GetJsonDoc == nullptr ? -1 : cbs_->GetJsonDoc(arg, buf, len);
  RowColParseCtx ctx;
  ctx.Init(buf, len);
  while (RowColParseNext(&ctx) == 0) {
    if (ctx.state == RowColParseCtx::kFinished) return 0;
    if (ctx.state == RowColParseCtx::kFoundField)
      cbs_->StartColumn(arg, ctx.field.data(), ctx.field.size());
    if (ctx.state == RowColParseCtx::kFoundValue && !ReportValue(*cbs_, ctx, arg)) break;
  }
  return -1;
}

}  // namespace vekt::fs
