// Stored documents. Whatever the bytes, reading them eagerly and lazily agrees; a document that
// reads is written again, and that form reads back to an equal document and writes itself
// unchanged. Compressed forms decompress into exactly the room that they ask for.

#include "format/document/document.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/arena.h"
#include "format/byte_io.h"
#include "format/document/row_col_compressor.h"
#include "format/in_arena.h"
#include "format/rowcol/decoder.h"
#include "fuzz/fuzz.h"

using namespace vekt::fs;

namespace {

void Append(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

// Null on failure. The document keeps its own copy of the bytes, in the arena.
Document* Read(Arena* arena, const std::string& bytes, bool eager) {
  Document* doc = nullptr;
  const char* copy = CopyBytesToArena(arena, bytes.data(), bytes.size());
  if (RowColDecoder::DecodeJsonDocFromBuffer(arena, copy, static_cast<uint32_t>(bytes.size()),
                                             eager, nullptr, nullptr, 0, &doc) != 0) {
    return nullptr;
  }
  return doc->EnsureFullyDecoded() == 0 ? doc : nullptr;
}

std::string Write(Document* doc, bool fullTimes) {
  std::string bytes;
  ByteWriter out(Append, &bytes);
  const uint32_t size = doc->GetRowColSerializedSize(fullTimes);
  FUZZ_CHECK(doc->RowColSerialize(&out, fullTimes, nullptr) == 0);
  FUZZ_CHECK(bytes.size() == size);
  return bytes;
}

void Decompress(const std::string& bytes) {
  bool compressed = false;
  uint32_t size = 0;
  const StringRef in(bytes.data(), bytes.size());
  if (Document::ComputeSizePostUncompression(in, &compressed, &size) != 0 || !compressed) return;
  if (size > (64u << 20)) return;  // Larger than any stored row.
  const uint32_t room = RowColCompressor::ComputeBufSizeForDecompression(size);
  const auto out = std::make_unique<char[]>(room);
  uint32_t used = 0;
  if (Document::DecompressSerializedDoc(in, out.get(), room, &used) == 0) FUZZ_CHECK(used <= room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool fullTimes = in.ConsumeBool();
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  Decompress(bytes);

  Arena arena;
  Document* eager = Read(&arena, bytes, true);
  Document* lazy = Read(&arena, bytes, false);
  FUZZ_CHECK((eager == nullptr) == (lazy == nullptr));
  if (eager == nullptr) return 0;
  FUZZ_CHECK(eager->Equals(lazy));

  const std::string written = Write(eager, fullTimes);
  Document* again = Read(&arena, written, true);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(again->Equals(eager));
  FUZZ_CHECK(Write(again, fullTimes) == written);

  char text[4096];
  uint32_t offset = 0;
  eager->ToString(text, sizeof(text), &offset, true);
  FUZZ_CHECK(offset <= sizeof(text));
  return 0;
}
