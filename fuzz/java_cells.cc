// The cells of a Java put (api/jni/table/java_cell.h), one family's worth, as the adapter writes
// them: each of a put type, a delete flag, its serialized bytes with the column's and the value's
// slices (the sync layout) or two arrays of their own (the async one), a version and its first and
// last flags, all as the input says. A slice that the check accepts lies inside its bytes, which
// are read from a buffer of their exact size; a family whose every cell and whose end were
// accepted is a row that the format's reader decodes into exactly the cells that were written.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/jni/table/java_cell.h"
#include "format/rowcol/decoder.h"
#include "format/rowcol/encoder.h"
#include "fuzz/fuzz.h"
#include "table/request/api_common.h"

using namespace vekt::fs;

namespace {

// What the reader reports, and what the writer was asked to write, as one text each.
struct Tokens {
  std::string text;

  void Column(std::string_view name) { Add('C', name); }
  void Value(int64_t version, bool last) {
    text += 'V';
    text += std::to_string(version);
    text += last ? '!' : '.';
  }
  void Bytes(std::string_view bytes) { Add('B', bytes); }
  void Mark(char what) { text += what; }

 private:
  void Add(char what, std::string_view bytes) {
    text += what;
    text += std::to_string(bytes.size());
    text += ':';
    text.append(bytes);
  }
};

void ReadColumn(void* arg, const char* name, size_t len) {
  static_cast<Tokens*>(arg)->Column({name, len});
}
void ReadValue(void* arg, const RowColTime* time, bool isLast) {
  static_cast<Tokens*>(arg)->Value(time->CellTS(), isLast);
}
void ReadDelete(void* arg) { static_cast<Tokens*>(arg)->Mark('D'); }
void ReadDeleteExact(void* arg) { static_cast<Tokens*>(arg)->Mark('X'); }
void ReadBinary(void* arg, const char* bytes, size_t len) {
  static_cast<Tokens*>(arg)->Bytes({bytes, len});
}

constexpr RowColDecoder::TokenCallbacks kReader = {ReadColumn, ReadValue,       ReadDelete, nullptr,
                                                   ReadBinary, ReadDeleteExact, nullptr};

void Collect(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

// A slice bound: mostly near the bytes, now and then anything an int holds.
jint ABound(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<jint>()
                                              : in.ConsumeIntegralInRange<jint>(-2, 40);
}

int64_t AVersion(FuzzedDataProvider& in) {
  static constexpr int64_t kVersions[] = {0, 1, 5, -1, INT64_MAX, INT64_MIN, 1 << 20};
  return in.ConsumeBool() ? in.PickValueInArray(kVersions) : in.ConsumeIntegral<int64_t>();
}

uint8_t AType(FuzzedDataProvider& in) {
  static constexpr uint8_t kTypes[] = {TYPE_PUT_ROW,
                                       TYPE_PUT_ROW_ASYNC,
                                       TYPE_PUT_ROW_BUFFERED,
                                       20,
                                       TYPE_DELETE_COLUMN_ASYNC,
                                       TYPE_DELETE_COLUMN_BUFFERED,
                                       TYPE_DELETE_COLUMN_EXACT_ASYNC,
                                       TYPE_DELETE_COLUMN_EXACT_BUFFERED};
  return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<uint8_t>()
                                               : in.PickValueInArray(kTypes);
}

bool IsAsync(uint8_t type) {
  return type == TYPE_PUT_ROW_ASYNC || type == TYPE_DELETE_COLUMN_ASYNC ||
         type == TYPE_DELETE_COLUMN_EXACT_ASYNC;
}

// What the writer is asked to write for one accepted cell.
void Expect(CellKind kind, std::string_view column, std::string_view value, int64_t version,
            bool firstCell, bool lastCell, Tokens* expected) {
  switch (kind) {
    case CellKind::kPut:
      if (firstCell) expected->Column(column);
      expected->Value(version, lastCell);
      expected->Bytes(value);
      return;
    case CellKind::kDeleteColumn:
    case CellKind::kDeleteExact:
      expected->Column(column);
      expected->Value(version, true);
      expected->Mark(kind == CellKind::kDeleteExact ? 'X' : 'D');
      return;
    case CellKind::kDeleteRow:
      expected->Value(version, true);
      expected->Mark('D');
      return;
    case CellKind::kNothing:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t type = AType(in);  // One put, one type for all its cells.
  std::string row;
  RowColEncoder encoder;
  encoder.Init(Collect, &row, 0, false, false, false, nullptr);
  Tokens expected;
  // The slices of each accepted cell, kept alive as the encoder may point into none of them.
  std::vector<std::unique_ptr<char[]>> buffers;
  for (int cells = in.ConsumeIntegralInRange(1, 6); cells > 0; --cells) {
    const bool deleteColumn = in.ConsumeBool();
    const int64_t version = AVersion(in);
    const bool firstCell = in.ConsumeBool();
    const bool lastCell = in.ConsumeBool();
    std::string_view column;
    std::string_view value;
    if (IsAsync(type)) {
      // The qualifier's and the value's own arrays.
      const std::string qualifier = in.ConsumeRandomLengthString(12);
      const std::string bytes = in.ConsumeRandomLengthString(24);
      auto& kept = buffers.emplace_back(std::make_unique<char[]>(qualifier.size() + bytes.size()));
      qualifier.copy(kept.get(), qualifier.size());
      bytes.copy(kept.get() + qualifier.size(), bytes.size());
      column = {kept.get(), qualifier.size()};
      value = type == TYPE_PUT_ROW_ASYNC
                  ? std::string_view(kept.get() + qualifier.size(), bytes.size())
                  : std::string_view();
    } else {
      const std::string serialized = in.ConsumeRandomLengthString(40);
      const jint columnOff = ABound(in);
      const jint columnLen = ABound(in);
      const bool put = type == TYPE_PUT_ROW || type == TYPE_PUT_ROW_BUFFERED;
      const jint valueOff = put ? ABound(in) : 0;
      const jint valueLen = put ? ABound(in) : 0;
      const auto held = static_cast<jsize>(serialized.size());
      if (!SliceFits(columnOff, columnLen, held) || !SliceFits(valueOff, valueLen, held)) {
        return 0;  // The put is refused before anything is read.
      }
      // Exactly the serialized bytes, so that a slice past them is seen.
      auto& kept = buffers.emplace_back(std::make_unique<char[]>(serialized.size()));
      serialized.copy(kept.get(), serialized.size());
      column = {kept.get() + columnOff, static_cast<size_t>(columnLen)};
      value = {kept.get() + valueOff, static_cast<size_t>(valueLen)};
    }
    CellKind kind = CellKind::kNothing;
    if (!CellKindOf(type, !IsAsync(type) && deleteColumn, column.empty(), &kind)) {
      FUZZ_CHECK(!IsAsync(type));
      return 0;
    }
    if (WriteCell(&encoder, kind, column, value, version, firstCell, lastCell) != 0) return 0;
    Expect(kind, column, value, version, firstCell, lastCell, &expected);
  }
  if (FinishCells(encoder) != 0 || row.empty()) return 0;
  Tokens read;
  RowColDecoder decoder;
  decoder.Init(&kReader, false);
  FUZZ_CHECK(decoder.Decode(row.data(), row.size(), &read) == 0);
  FUZZ_CHECK(read.text == expected.text);
  return 0;
}
