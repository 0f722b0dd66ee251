// Binary rows as they are stored. Whatever the bytes, every name and value that the decoder
// reports lies inside the row, and so does everything that the parsed-row index records.

#include <memory>
#include <string>

#include "format/rowcol/decoder.h"
#include "format/rowcol/parsed_row.h"
#include "fuzz/fuzz.h"

using namespace vekt::fs;

namespace {

struct Row {
  const char* begin;
  const char* end;
  bool Holds(const char* bytes, size_t len) const {
    return len == 0 || (bytes >= begin && bytes <= end && len <= static_cast<size_t>(end - bytes));
  }
  bool HoldsAt(size_t offset, size_t len) const {
    const size_t size = end - begin;
    return offset <= size && len <= size - offset;
  }
};

void Column(void* arg, const char* name, size_t len) {
  FUZZ_CHECK(static_cast<Row*>(arg)->Holds(name, len));
}
void Value(void*, const RowColTime*, bool) {}
void Delete(void*) {}
void ExtFile(void*, uint32_t, uint32_t, uint32_t) {}
void Binary(void* arg, const char* bytes, size_t len) {
  FUZZ_CHECK(static_cast<Row*>(arg)->Holds(bytes, len));
}
int JsonDoc(void* arg, const char* bytes, size_t len) {
  FUZZ_CHECK(static_cast<Row*>(arg)->Holds(bytes, len));
  return 0;
}

constexpr RowColDecoder::TokenCallbacks kChecks = {Column, Value,  Delete, ExtFile,
                                                   Binary, Delete, JsonDoc};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool isJson = in.ConsumeBool();
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  // A buffer of the row's exact size, so that reading past it is seen.
  const auto exact = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  Row row = {exact.get(), exact.get() + bytes.size()};

  RowColDecoder decoder;
  decoder.Init(&kChecks, isJson);
  (void)decoder.Decode(exact.get(), bytes.size(), &row);

  ParsedRow parsed;
  parsed.Clear(exact.get());
  RowColDecoder indexer;
  indexer.Init(&RowColToParsedRow, false);
  if (indexer.Decode(exact.get(), bytes.size(), &parsed) != 0) return 0;
  size_t values = 0;
  for (const ParsedRow::Colinfo& column : parsed.vcolinfo) {
    FUZZ_CHECK(row.HoldsAt(column.coff, column.clen));
    FUZZ_CHECK(column.versions >= 0);
    values += column.versions;
  }
  FUZZ_CHECK(values <= parsed.vvalinfo.size());
  for (const ParsedRow::Valinfo& value : parsed.vvalinfo) {
    FUZZ_CHECK(row.HoldsAt(value.valoff, value.vallen));
  }
  return 0;
}
