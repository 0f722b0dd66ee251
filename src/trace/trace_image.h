#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "trace/record.h"
#include "trace/record_formatter.h"

namespace vekt::fs {

// Prints a trace buffer that was saved from another process of the same build, from a core file
// for instance. Its format pointers mean nothing here, so a map file supplies their texts, one
// "<pointer> <format>" per line. Neither file is trusted. Errors are also described on standard
// output. Not thread-safe.
class TraceImage {
 public:
  // The saved buffer's offsets.
  struct Cursors {
    uint32_t current = 0;    // The first free byte.
    uint32_t prev = 0;       // The newest record.
    uint32_t lastEntry = 0;  // The newest record of a second, older chain; 0 for none.
  };

  explicit TraceImage(uint32_t maxstrlen = RecordCodec::kDefaultSlotBytes)
      : formatter_(RecordCodec(maxstrlen)) {}

  // Loads the first `size` bytes of `file`; EINVAL if it cannot.
  [[nodiscard]] int SetBuffer(const char* file, uint32_t size, Cursors cursors);

  // Reads `lines` lines of the map file and prints the records to standard output, oldest first.
  // EINVAL for a missing or short map and at a damaged record. A format that the map lacks ends
  // the dump with a listing of the map, and is no error.
  [[nodiscard]] int Dump(const char* mapFile, uint32_t lines);

  // As GTraceSingleThread::Print, with the map that Dump read. A chain ends at a record that is
  // damaged or has no format.
  int Print(char* buffer, int length);

 private:
  struct Record {
    TraceEntry entry;
    uint64_t data[UINT8_MAX];
  };

  int ReadFormats(const char* mapFile, uint32_t lines);
  const char* LookupFmtStr(const char* key) const;
  void DumpFmts() const;

  // Nothing unless a whole, printable record lies at `offset`.
  std::optional<Record> RecordAt(uint32_t offset) const;

  // False if `text` ran out.
  bool PrintChain(uint32_t newest, TextBuffer& text);

  std::string bytes_;
  Cursors cursors_;
  std::map<uintptr_t, std::string> formats_;
  RecordFormatter formatter_;
};

}  // namespace vekt::fs
