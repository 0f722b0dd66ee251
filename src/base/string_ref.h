#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace vekt::fs {

class Arena;

// A row key, column name or other run of arbitrary bytes that somebody else owns. It converts to
// and from std::string_view, and orders by unsigned bytes, a prefix first.
class StringRef {
 public:
  constexpr StringRef() = default;
  constexpr StringRef(const char* data, size_t size) : data_(data), size_(size) {}
  constexpr StringRef(std::string_view text) : StringRef(text.data(), text.size()) {}
  constexpr StringRef(const char* text)
      : StringRef(text != nullptr ? std::string_view(text) : std::string_view()) {}
  StringRef(const std::string& text) : StringRef(text.data(), text.size()) {}

  constexpr void SetData(const char* data, size_t size) { *this = StringRef(data, size); }

  constexpr const char* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr std::string_view view() const { return {data_, size_}; }
  constexpr operator std::string_view() const { return view(); }

  constexpr int cmp(StringRef other) const { return view().compare(other.view()); }
  constexpr bool equals(StringRef other) const { return view() == other.view(); }
  constexpr bool lt(StringRef other) const { return cmp(other) < 0; }
  constexpr bool le(StringRef other) const { return cmp(other) <= 0; }
  constexpr bool gt(StringRef other) const { return cmp(other) > 0; }
  constexpr bool ge(StringRef other) const { return cmp(other) >= 0; }
  constexpr bool operator==(StringRef other) const { return equals(other); }
  constexpr std::strong_ordering operator<=>(StringRef other) const { return cmp(other) <=> 0; }

  // Whether this key lies in [start, end); an empty `end` is no bound.
  constexpr bool InRange(StringRef start, StringRef end) const {
    return ge(start) && (end.empty() || lt(end));
  }

  // Refers to a new, zero-terminated copy of `source` that lives as long as `arena`, or, without
  // one, until ReleaseMem. An empty source allocates nothing.
  void CopyMem(StringRef source, Arena* arena = nullptr);
  void ReleaseMem();

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vekt::fs
