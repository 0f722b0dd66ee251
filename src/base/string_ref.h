#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vekt::fs {

class Arena;

// The one order of keys and names: unsigned bytes over the shorter length, then the shorter
// first. Negative, 0 or positive. Short keys, the usual row keys, are compared in line a word at a
// time; longer ones go to the library, which compares many bytes a step.
[[gnu::always_inline]] inline int CompareBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  if (n > 32) [[unlikely]] {
    if (const int c = std::memcmp(p, q, n); c != 0) return c;
  } else if (n >= 8) {
    // Words read most significant byte first, so that they order as their bytes do.
    const auto word = [](const unsigned char* at) {
      uint64_t w;
      std::memcpy(&w, at, sizeof(w));
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      return w;
    };
    // Whole words, then the last word of the shorter length, which overlaps bytes found equal.
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
      const uint64_t x = word(p + i);
      const uint64_t y = word(q + i);
      if (x != y) return x < y ? -1 : 1;
    }
    const uint64_t x = word(p + n - 8);
    const uint64_t y = word(q + n - 8);
    if (x != y) return x < y ? -1 : 1;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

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

  constexpr int cmp(StringRef other) const {
    if (std::is_constant_evaluated()) return view().compare(other.view());
    return CompareBytes(view(), other.view());
  }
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
