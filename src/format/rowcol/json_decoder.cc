// The document side of RowColDecoder.

#include <cstdio>

#include "format/document/partial_reader.h"
#include "format/document/row_index.h"
#include "format/rowcol/decoder.h"
#include "format/rowcol/json_reducer.h"
#include "format/rowcol/partial_read.h"
#include "format/switches.h"

namespace vekt::fs {
namespace {

// `source` is the read whose buffer is used: `read` itself, or the last one before it that was not
// skipped.
void TraceRead(size_t i, const PartialReadInfo& read, const PartialReadInfo& source) {
  printf(" iter: %zu %p %d %d -  : ", i, static_cast<const void*>(&read), read.skipRead,
         read.readLen);
  for (const char c : read.startKey.view()) putchar(c);
  putchar(',');
  for (const char c : read.endKey.view()) putchar(c);
  if (read.skipRead) printf(" using prev: %d\n", source.readLen);
  putchar('\n');
}

}  // namespace

// *docp is set before parsing, so it is not null after a failure; only the returned code tells.
int RowColDecoder::DecodeJsonDocFromBuffer(Arena* arena, const char* buf, uint32_t len,
                                           bool fullDecode, const TimeAndUniq* rowTs,
                                           JsonParserCallbacks** parserCbs, uint32_t numParserCbs,
                                           Document** docp) {
  *docp = Document::Alloc(arena, true, false);
  if (rowTs != nullptr) (*docp)->SetRowTs(*rowTs);
  ByteReader in(buf, len);
  return (*docp)->ParseFromRowCol(&in, parserCbs, numParserCbs, fullDecode);
}

int RowColDecoder::DecodeRowIndexHeader(const char* buf, uint32_t len, RowIndexHeader* header) {
  ByteReader in(buf, len);
  return Document::ParseRowIndexHeaderFromRowCol(&in, header);
}

void RowColDecoder::DecodeJsonDocFromRowIndexHeader(Arena* arena, const RowIndexHeader& header,
                                                    Document** docp) {
  *docp = Document::Alloc(arena, true, false);
  (*docp)->ParseFromRowIndexHeader(header);
  (*docp)->SetIsParsedFromRowIndexHeader(true);
}

// Decodes one partial document for each read, where read i belongs to field i, and then merges
// them like versions of one document under a projection of the same fields. Without reads the
// result is null and the return value 0.
int RowColDecoder::DecodePartialJsonDocFromBuffer(Arena* arena, FamilyConstraint& fc,
                                                  PartialReadsVector* partialBufs,
                                                  bool /*fullDecode*/, const TimeAndUniq* rowTs,
                                                  bool insOrder, Document** docp) {
  *docp = nullptr;
  // More reads than fields would index past the end of fc.fields.
  if (std::ssize(*partialBufs) > fc.nFields) return EINVAL;
  const std::span<Document*> parts = NewArrayInArena<Document*>(arena, partialBufs->size());
  const PartialReadInfo* source = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartialReadInfo& read = *(*partialBufs)[i];
    // A skipped read uses the buffer of the last real one: of real, skipped, real, the second is
    // parsed from the first buffer. Hence the first read cannot be a skipped one.
    if (!read.skipRead) source = &read;
    if (source == nullptr) return EINVAL;
    if (traceRowIndex) TraceRead(i, read, *source);
    ByteReader in(source->buf, source->readLen, true);
    StringRef target;
    convertToComparable(fc.fields[i], fc.fieldLens[i], &target);
    parts[i] = ParseDocFromPartialRowCol(&in, arena, read.startRIE, read.startKey, target,
                                         read.rowIdxHdr, read.readOffset);
    // Released before the null check, so that the early return does not leak it.
    target.ReleaseMem();
    if (parts[i] == nullptr) return EINVAL;
    if (traceRowIndex) {
      printf(" %zu: doc %p numChild = %d\n", i, static_cast<void*>(parts[i]), parts[i]->NumChild());
    }
  }

  JsonRCRV2 reducer;
  reducer.Init(0, 0, JsonRCRV2::ReducerMinVersion, fc.nFields, fc.fields, fc.fieldLens,
               fc.fieldForSI, /*keepDeletes=*/false, /*ttl=*/0, insOrder, /*isFinalReduce=*/true,
               /*readAllCFs=*/true, /*isRunnel=*/false);
  JsonRCRV2Callbacks collect = JsonRCRV2Callbacks::Collector(docp);
  // After an error no end-of-document callback has run, so *docp is still null.
  if (int err = reducer.Reduce(arena, parts.size(), parts.data(), nullptr, nullptr, &collect)) {
    printf("Failed to reduce %zu docs, err %u\n", parts.size(), err);
    return err;
  }
  // The merge sets the row time to the latest update time, so the caller's time has to be set
  // afterwards.
  if (*docp != nullptr && rowTs != nullptr) (*docp)->SetRowTs(*rowTs);
  return 0;
}

}  // namespace vekt::fs
