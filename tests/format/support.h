/*
 * Turns documents into bytes and back, prints them as short text for comparison, and controls
 * standard output while tests run. Serialize collects the bytes in a string through
 * AppendToString, Parse copies bytes into an arena and decodes them, and Text walks the result
 * recursively. ForEachDamaged feeds broken variants of good bytes to a callback with output
 * discarded. Quiet and CapturedOutput both replace the process-wide output descriptor, so when
 * nested they must end in reverse order of creation.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "format/document/document.h"
#include "format/rowcol/decoder.h"

namespace vekt::fs {

// Whitespace must separate the bytes: "0a ff" gives two, but "0aff" is read as one number and
// keeps only its low byte, ff. Reading stops at the first text that is not hexadecimal.
inline std::string Hex(const std::string& text) {
  std::istringstream in(text);
  std::string bytes;
  for (unsigned byte = 0; in >> std::hex >> byte;) bytes += static_cast<char>(byte);
  return bytes;
}

// The untyped pointer must be the address of a std::string, as in Serialize.
inline void AppendToString(void* to, const char* bytes, size_t len) {
  static_cast<std::string*>(to)->append(bytes, len);
}

// Discards standard output, where readers describe damaged input, while it lives.
class Quiet {
 public:
  // Member initializers run before this body, so saved_ already holds the real output when the
  // redirection starts.
  Quiet() {
    const int null = open("/dev/null", O_WRONLY);
    Redirect(null);
    close(null);
  }
  ~Quiet() {
    Redirect(saved_);
    close(saved_);
  }

 private:
  static void Redirect(int fd) {
    // Flushing first sends buffered text to the destination that was in force when it was printed.
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  const int saved_ = dup(STDOUT_FILENO);
};

// Collects what is written to standard output until Take.
class CapturedOutput {
 public:
  CapturedOutput() {
    fflush(stdout);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~CapturedOutput() {
    if (file_ != nullptr) (void)Take();
  }
  // Can be called once. It restores the real output and leaves file_ null, which tells the
  // destructor that nothing remains to be done.
  std::string Take() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    // Duplicated descriptors share one file position, so after the flush the position of file_ is
    // the number of bytes captured. It must be read before rewind.
    std::string text(ftell(file_), '\0');
    rewind(file_);
    text.resize(fread(text.data(), 1, text.size(), file_));
    fclose(std::exchange(file_, nullptr));
    return text;
  }

 private:
  const int saved_ = dup(STDOUT_FILENO);
  FILE* file_ = tmpfile();
};

// Every truncation, and several changes of every byte, each in a buffer of its exact size.
template <typename Visit>
void ForEachDamaged(const std::string& good, Visit visit) {
  const Quiet quiet;
  for (size_t i = 0; i < good.size(); ++i) {
    visit(std::vector<char>(good.begin(), good.begin() + i));
    // Eight masks flip one bit each and 0xFF flips them all. With the truncation, that makes ten
    // visits per input byte, each starting from the good bytes, so damage does not add up.
    for (const int flip : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF}) {
      std::vector<char> changed(good.begin(), good.end());
      changed[i] ^= static_cast<char>(flip);
      visit(changed);
    }
  }
}

inline std::string Serialize(Document* doc, bool fullTimes = false, RowIndexInfo* index = nullptr) {
  std::string bytes;
  ByteWriter out(AppendToString, &bytes);
  // The size is computed before writing and must match what is written, so both calls need the
  // same fullTimes.
  const uint32_t size = doc->GetRowColSerializedSize(fullTimes);
  EXPECT_EQ(doc->RowColSerialize(&out, fullTimes, index), 0);
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

// Null on failure. The document has its own copy of the bytes.
inline Document* Parse(Arena* arena, StringRef bytes, bool eager = true,
                       const TimeAndUniq* rowTs = nullptr) {
  Document* doc = nullptr;
  // The copy belongs to the arena, so a caller may pass a temporary string, as long as the arena
  // outlives the document.
  const char* copy = CopyBytesToArena(arena, bytes.data(), bytes.size());
  const int err = RowColDecoder::DecodeJsonDocFromBuffer(arena, copy, bytes.size(), eager, rowTs,
                                                         nullptr, 0, &doc);
  return err == 0 ? doc : nullptr;
}

inline DocValue* Long(Arena* arena, int64_t number) {
  DocValue* value = DocValue::Alloc(arena);
  value->SetInt64(number);
  return value;
}

inline std::string TimesText(const TimeDescriptor& t) {
  std::string text;
  for (const auto* time : {t.GetCreateTime(), t.GetUpdateTime(), t.GetDeleteTime()}) {
    text += StringPrintf("@%lu.%u", time->time_, time->uniq_);
  }
  return text;
}

// Such as {a:1,b:[2,#3]}: integers by value, other scalars by type. "-" for no document.
inline std::string Text(Document* doc, bool withTimes = false) {
  // A document parsed with eager off may still have undecoded parts, so decoding is finished
  // before the children are visited. A failure there also prints "-".
  if (doc == nullptr || doc->EnsureFullyDecoded() != 0) return "-";
  std::string text;
  for (const DocKeyValue* child : doc->children()) {
    const DocValue& value = *child->GetValue();
    if (!text.empty()) text += ",";
    if (!doc->IsArray()) text += std::string(child->key().view()) + ":";
    text += value.IsDocument()  ? Text(value.value.v_doc, withTimes)
            : value.IsInteger() ? std::to_string(value.INT64Value())
                                : "#" + std::to_string(value.type);
    if (withTimes) text += TimesText(*child);
  }
  return doc->IsArray() ? "[" + text + "]" : "{" + text + "}";
}

}  // namespace vekt::fs
