// What a trace or log call accepts, and how it reaches the out-of-line writer.
//
//   %d %u %x %c %p   any integer, bool, enum, atomic of those, or pointer that is not a char*.
//                    The value is widened to 64 bits by its own signedness; "%d" prints the low 32
//                    bits and "%ld" or "%lld" all of them, so no length is ever unsafe.
//   %f %g %e         float or double.
//   %s               a C string (null prints "(nil)"); anything with char data() and size(); or a
//                    value that can format itself, which it is asked to do only if the call passes
//                    its filter. Such a value has one of, in order of preference:
//                      size_t FormatForTrace(const T&, char* buffer, size_t size), found by ADL,
//                        which returns the length as snprintf does;
//                      cid(), cinum() and uniq(), which make it a fid;
//                      toString(buffer, size), as the address types have;
//                      toString() or ToString().
//
// A format that disagrees with its arguments in number or in kind does not compile.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "trace/conversion.h"

namespace vekt::fs::trace_internal {

inline constexpr size_t kMaxArguments = 21;
inline constexpr size_t kMaxStrings = 12;

// Arguments travel as C varargs, which keeps a call site as small as a call of printf. A
// signature tells the writer their kinds: kKindBits each, the first argument lowest.
enum class Kind : uint8_t { kEnd, kInteger, kFloat, kCString, kText, kDeferred };
using Signature = uint64_t;
inline constexpr int kKindBits = 3;

constexpr Kind FirstKind(Signature signature) {
  return static_cast<Kind>(signature & ((1 << kKindBits) - 1));
}

struct Text {
  const char* data;
  size_t size;
};

struct Deferred {
  const void* value;
  size_t (*format)(const void* value, char* buffer, size_t size);
};

template <typename T>
concept TextLike = requires(const T& v) {
  { v.data() } -> std::convertible_to<const char*>;
  v.size();
};

template <typename T>
concept AtomicLike = requires(const T& v) {
  v.load();
  v.is_lock_free();
};

template <typename T>
concept HasFormatter = requires(const T& v, char* buffer, size_t size) {
  FormatForTrace(v, buffer, size);
};

template <typename T>
consteval Kind KindOf() {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return Kind::kInteger;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Kind::kFloat;
  } else if constexpr (!std::is_class_v<T> && !std::is_union_v<T>) {
    return std::is_convertible_v<const T&, const char*> ? Kind::kCString : Kind::kInteger;
  } else if constexpr (AtomicLike<T>) {
    return KindOf<typename T::value_type>();
  } else {
    return TextLike<T> && !HasFormatter<T> ? Kind::kText : Kind::kDeferred;
  }
}

template <typename... Args>
consteval Signature SignatureOf() {
  static_assert(sizeof...(Args) <= kMaxArguments);
  Signature signature = 0;
  [[maybe_unused]] int index = 0;
  ((signature |= static_cast<Signature>(KindOf<Args>()) << (kKindBits * index++)), ...);
  return signature;
}

size_t FormatFid(uint32_t cid, uint32_t cinum, uint32_t uniq, char* buffer, size_t size);

template <typename T>
size_t FormatValue(const void* value, char* buffer, size_t size) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (HasFormatter<T>) {
    return FormatForTrace(v, buffer, size);
  } else if constexpr (requires { v.cid() + v.cinum() + v.uniq(); }) {
    return FormatFid(v.cid(), v.cinum(), v.uniq(), buffer, size);
  } else if constexpr (requires { v.toString(buffer, uint32_t{}); }) {
    v.toString(buffer, static_cast<uint32_t>(size));
    return std::string_view(buffer).size();
  } else if constexpr (requires { v.toString(); }) {
    return std::string_view(v.toString()).copy(buffer, size);
  } else {
    static_assert(
        requires { v.ToString(); }, "this type cannot be traced: give it a FormatForTrace");
    return std::string_view(v.ToString()).copy(buffer, size);
  }
}

// The vararg that stands for `value`. It may point into `value`.
template <typename T>
[[gnu::always_inline]] inline auto Lower(const T& value) {
  constexpr Kind kKind = KindOf<T>();
  if constexpr (AtomicLike<T>) {
    return Lower(value.load());
  } else if constexpr (kKind == Kind::kCString) {
    return static_cast<const char*>(value);
  } else if constexpr (kKind == Kind::kText) {
    return Text{value.data(), static_cast<size_t>(value.size())};
  } else if constexpr (kKind == Kind::kDeferred) {
    return Deferred{&value, &FormatValue<T>};
  } else if constexpr (kKind == Kind::kFloat) {
    return std::bit_cast<uint64_t>(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<uint64_t>(value);
  } else {
    return reinterpret_cast<uint64_t>(value);
  }
}

// Never defined: reaching one during constant evaluation puts its name in the compiler's message.
void FormatHasAnUnsupportedConversion();
void FormatNeedsMoreArguments();
void FormatNeedsFewerArguments();
void ArgumentIsOfTheWrongKindForItsConversion();
void FormatHasTooManyStrings();

constexpr void CheckFormat(const char* format, Signature signature) {
  const bool plainText = signature == 0;
  size_t strings = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    const Conversion conversion = ParseConversion(p);
    if (conversion.takes == Conversion::kInvalid) {
      if (plainText) continue;
      FormatHasAnUnsupportedConversion();
    }
    p = conversion.letter;
    if (conversion.takes == Conversion::kNothing) continue;

    const Kind kind = FirstKind(signature);
    signature >>= kKindBits;
    if (kind == Kind::kEnd) FormatNeedsMoreArguments();
    const Conversion::Takes given = kind == Kind::kInteger ? Conversion::kInteger
                                    : kind == Kind::kFloat ? Conversion::kFloat
                                                           : Conversion::kString;
    if (given != conversion.takes) ArgumentIsOfTheWrongKindForItsConversion();
    if (given == Conversion::kString && ++strings > kMaxStrings) FormatHasTooManyStrings();
  }
  if (signature != 0) FormatNeedsFewerArguments();
}

template <typename... Args>
inline constexpr Signature kSignature = SignatureOf<Args...>();

// A format that is known to suit a signature. Being a constant, it lives as long as the process.
template <Signature kKinds>
struct CheckedFormat {
  consteval CheckedFormat(const char* format) : text(format) { CheckFormat(format, kKinds); }
  const char* text;
};

template <typename... Args>
using FormatFor = std::type_identity_t<CheckedFormat<kSignature<Args...>>>;

}  // namespace vekt::fs::trace_internal
