// Makes arbitrary bytes, such as row keys, fit for a log.
#pragma once

#include <cstddef>
#include <string_view>

namespace vekt::fs {

// Copies printable characters and writes every other byte, and the backslash, as \xNN. Stops
// before the first piece that does not fit and terminates `dst`, which it returns. A null or empty
// source gives "(nil)".
char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen);

// The same for a StringRef, a std::string or the like.
template <typename Bytes>
char* DumpPrintableString(const Bytes& src, char* dst, size_t dstLen) {
  return DumpPrintableString(src.data(), src.size(), dst, dstLen);
}

// The same as an argument for "%s": VEKT_TRACE(Client, Debug, "row %s", Printable(key)).
class Printable {
 public:
  Printable(const void* data, size_t size) : data_(static_cast<const char*>(data)), size_(size) {}
  template <typename Bytes>
  explicit Printable(const Bytes& bytes) : Printable(bytes.data(), bytes.size()) {}

  friend size_t FormatForTrace(const Printable& bytes, char* buffer, size_t size) {
    return std::string_view(DumpPrintableString(bytes.data_, bytes.size_, buffer, size)).size();
  }

 private:
  const char* data_;
  size_t size_;
};

}  // namespace vekt::fs
