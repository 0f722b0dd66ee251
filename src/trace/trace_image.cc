/*
 * Loads a saved trace image and prints its records, either oldest first to stdout (Dump) or newest
 * first into a caller's buffer (Print). SetBuffer supplies the bytes and cursors for both. A
 * record's fmt is only a key here, so Print depends on formats that ReadFormats has already
 * loaded, as Dump does at its start. Both walks get their records from RecordAt, which checks each
 * one and copies it out of the image.
 */
#include "trace/trace_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/scope_exit.h"
#include "trace/modules.h"
#include "trace/source_files.h"

namespace vekt::fs {
namespace {

constexpr size_t kMapLineSize = 512;
constexpr size_t kMaxFormatLength = 255;

// Drops the part of a line that does not fit. False at the end of the file.
bool ReadLine(std::istream& in, char (&line)[kMapLineSize]) {
  in.getline(line, sizeof(line));
  // An empty line still counts its newline, so a count of 0 means that nothing was left to read.
  if (in.gcount() == 0 || in.bad()) return false;
  // Characters were read, so failure means that the line filled the buffer. The state must be
  // cleared before ignore can skip the rest.
  if (in.fail()) {
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return true;
}

}  // namespace

int TraceImage::SetBuffer(const char* file, uint32_t size, Cursors cursors) {
  // Cleared first, so that a failed load leaves an empty image and not the previous one.
  bytes_.clear();
  cursors_ = {};
  if (file == nullptr || size == 0) return EINVAL;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    printf("ERROR in reading trace data. Invalid file : %s\n", file);
    return EINVAL;
  }
  // In pieces, so that a wrong size costs no more memory than the file has bytes.
  std::string bytes;
  for (char piece[4096]; in && bytes.size() < size;) {
    in.read(piece, static_cast<std::streamsize>(std::min(sizeof(piece), size - bytes.size())));
    bytes.append(piece, static_cast<size_t>(in.gcount()));
  }
  if (bytes.size() < size) {
    printf("ERROR in reading trace data. Failed to read %u bytes. instead read %zu bytes\n", size,
           bytes.size());
    return EINVAL;
  }
  bytes_ = std::move(bytes);
  cursors_ = cursors;
  return 0;
}

int TraceImage::Dump(const char* mapFile, uint32_t lines) {
  const ScopeExit flush([] { fflush(stdout); });
  if (const int err = ReadFormats(mapFile, lines)) return err;

  for (uint32_t offset = 0; offset < cursors_.current;) {
    std::optional<Record> record = RecordAt(offset);
    // A next offset that does not advance would repeat records for ever, so it counts as damage.
    if (!record || record->entry.nextEntry <= offset) {
      printf("ERROR in dumping trace data. Damaged record at offset %u\n", offset);
      return EINVAL;
    }
    const char* format = LookupFmtStr(record->entry.fmt);
    if (format == nullptr) {
      printf("No fmt string found for %p\n", static_cast<const void*>(record->entry.fmt));
      DumpFmts();
      break;
    }
    // Only the copy is changed; the image keeps the original key for later walks.
    record->entry.fmt = format;
    const std::string_view line = formatter_.PrintEntry(record->entry);
    fwrite(line.data(), 1, line.size(), stdout);
    offset = record->entry.nextEntry;
  }
  return 0;
}

int TraceImage::Print(char* buffer, int length) {
  TextBuffer text(buffer, length);
  // With prev and current both 0 the current chain is empty and the walk goes straight to
  // lastEntry, where 0 means no older chain. The older chain is also left out once the buffer has
  // run out.
  const bool roomLeft = cursors_.prev >= cursors_.current || PrintChain(cursors_.prev, text);
  if (roomLeft && cursors_.lastEntry != 0) PrintChain(cursors_.lastEntry, text);
  return text.result();
}

// Returns false only when the text buffer has run out. A damaged record or an unknown format ends
// this chain but returns true, so that Print still goes on to the other one.
bool TraceImage::PrintChain(uint32_t newest, TextBuffer& text) {
  for (uint32_t offset = newest;;) {
    std::optional<Record> record = RecordAt(offset);
    if (!record) return true;
    record->entry.fmt = LookupFmtStr(record->entry.fmt);
    if (record->entry.fmt == nullptr) return true;
    if (!text.Append(formatter_.PrintEntry(record->entry))) return false;
    // Links must lead toward the start, which bounds the walk.
    if (record->entry.prevEntry >= offset) return true;
    offset = record->entry.prevEntry;
  }
}

std::optional<TraceImage::Record> TraceImage::RecordAt(uint32_t offset) const {
  if (offset % 8 != 0 || size_t{offset} + sizeof(TraceEntry) > bytes_.size()) return std::nullopt;
  Record record = {};
  memcpy(&record.entry, &bytes_[offset], sizeof(TraceEntry));
  const TraceEntry& entry = record.entry;
  // The entry is copied first because its length gives the full size: length 3 needs 48 + 24 = 72
  // bytes inside the image.
  const size_t size = TraceEntry::SizeFor(entry.length);
  // The formatter indexes its tables by level and module without a check, so values from a file
  // must be bounded here.
  if (offset + size > bytes_.size() || entry.level >= TraceLevel::Total ||
      entry.module >= Module::Total || entry.source.fileId > FileId::Total) {
    return std::nullopt;
  }
  // Brings in the argument words as well, which data() expects directly after the entry.
  memcpy(&record, &bytes_[offset], size);
  return record;
}

int TraceImage::ReadFormats(const char* mapFile, uint32_t lines) {
  formats_.clear();
  if (mapFile == nullptr) return EINVAL;
  std::ifstream in(mapFile);
  if (!in) {
    printf("ERROR in dumping trace data. Invalid format string file : %s\n", mapFile);
    return EINVAL;
  }
  for (uint32_t read = 0; read < lines; ++read) {
    char line[kMapLineSize];
    if (!ReadLine(in, line)) {
      printf("ERROR in dumping trace data. Failed to read %u lines instead read %u lines : %s\n",
             lines, read, mapFile);
      // A short file leaves no formats at all, not a partial set.
      formats_.clear();
      return EINVAL;
    }
    // The line "4a10 Open %s" stores "Open %s" under 0x4a10. A line without a blank is skipped but
    // still counts toward `lines`.
    if (const char* blank = strchr(line, ' ')) {
      formats_.emplace(strtoull(line, nullptr, 16),
                       std::string_view(blank + 1).substr(0, kMaxFormatLength));
    }
  }
  return 0;
}

// Compares the pointer as a number and never follows it, since it is an address in the process
// that wrote the record. The result points into formats_ and lasts until ReadFormats clears them.
const char* TraceImage::LookupFmtStr(const char* key) const {
  const auto found = formats_.find(reinterpret_cast<uintptr_t>(key));
  return found != formats_.end() ? found->second.c_str() : nullptr;
}

void TraceImage::DumpFmts() const {
  printf("-------- Format String Dump --------\n");
  for (const auto& [key, text] : formats_) {
    printf("%p %s\n", reinterpret_cast<void*>(key), text.c_str());
  }
}

}  // namespace vekt::fs
