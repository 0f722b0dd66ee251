/*
 * Computes the masked form of one value for each kind of mask. The string masks check type and
 * input, then go through Produce, which handles the length query and the capacity check and calls
 * a fill function only when there is room. The fixed-width cases write straight to the output and
 * have no length to report.
 */
#include "format/mask/data_mask.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "format/document/record_layout.h"
#include "security/crypto/sha256.h"

namespace vekt::fs {
namespace {

// Negative, so that it cannot be taken for an errno value.
constexpr int kNotHandled = -1;

std::string_view TextOf(const void* in) {
  const auto* value = static_cast<const StringValue*>(in);
  return {reinterpret_cast<const char*>(value->data), value->len};
}

// The type is tested first: a type that is not handled gives -1 even when the input is null.
int CheckString(FIELDTYPE type, const void* in) {
  return type != FIELD_TYPE_UTF8 ? kNotHandled : in == nullptr ? EINVAL : 0;
}

// Has `fill` write `size` bytes to the caller's buffer, if there is one and they fit.
template <typename Fill>
int Produce(void* out, size_t size, Fill fill) {
  auto* result = static_cast<StringValue*>(out);
  // Null data asks for the length alone, so `fill` does not run. When the buffer is too small, len
  // keeps the caller's capacity.
  if (result->data != nullptr) {
    if (result->len < size) return ENOSPC;
    fill(reinterpret_cast<char*>(const_cast<uint8_t*>(result->data)));
  }
  result->len = size;
  return 0;
}

// Shows the first `head` and last `tail` bytes, unless they are all there is.
void KeepEnds(std::string_view text, size_t head, size_t tail, char* to) {
  // Masks everything first and then puts the ends back. With head 0 and tail 4, "abcdefgh" becomes
  // "****efgh", while "abcd" stays fully masked.
  std::fill_n(to, text.size(), '*');
  if (text.size() <= head + tail) return;
  text.copy(to, head);
  text.copy(to + text.size() - tail, tail, text.size() - tail);
}

int MaskMiddle(FIELDTYPE type, void* in, void* out, size_t head, size_t tail) {
  if (int err = CheckString(type, in)) return err;
  const std::string_view text = TextOf(in);
  return Produce(out, text.size(), [&](char* to) { KeepEnds(text, head, tail, to); });
}

// Takes an unsigned char because isalpha and its kin are undefined for negative values other than
// EOF. "Ab-12" becomes "xx*00".
char Redacted(unsigned char c) {
  if (c >= 128) return static_cast<char>(c);
  return isalpha(c) ? 'x' : isdigit(c) ? '0' : ispunct(c) ? '*' : static_cast<char>(c);
}

// Counts days from 1970-01-01. Day 400 is 35 days into 1971, so the result is 365. The remainder
// keeps the date within the years that chrono can represent, and the offset within the year is the
// same for both dates.
int64_t FirstDayOfYear(int64_t day) {
  using namespace std::chrono;
  constexpr int64_t kDaysIn400Years = 146097;  // After which the calendar repeats.
  const sys_days alike{days(day % kDaysIn400Years)};
  return day - (alike - sys_days(year_month_day(alike).year() / January / 1)).count();
}

}  // namespace

int vkddm_redact(FIELDTYPE type, void* in, void* out) {
  const ValueLayout layout = ValueLayout::Of(type);
  if (layout.form == ValueLayout::kBytes) {
    if (in == nullptr) return EINVAL;
    const std::string_view text = TextOf(in);
    return Produce(out, text.size(), [&](char* to) {
      // A byte string keeps its length, but its bytes all become zero.
      for (const char c : text) *to++ = type == FIELD_TYPE_UTF8 ? Redacted(c) : '\0';
    });
  }
  // Relies on the date, time and timestamp types having adjacent numbers. They are cleared as
  // 64-bit integers, whatever width the layout gives.
  const bool isInstant = type >= FIELD_TYPE_DATE && type <= FIELD_TYPE_TIMESTAMP;
  const size_t width = type == FIELD_TYPE_BOOL ? 1 : isInstant ? sizeof(int64_t) : layout.width;
  // The result for a fixed-width type does not depend on the input, so a null `in` is accepted
  // there.
  if (width == 0) return kNotHandled;
  memset(out, 0, width);
  return 0;
}

int vkddm_last4(FIELDTYPE type, void* in, void* out) { return MaskMiddle(type, in, out, 0, 4); }
int vkddm_first4(FIELDTYPE type, void* in, void* out) { return MaskMiddle(type, in, out, 4, 0); }
int vkddm_first6last4(FIELDTYPE type, void* in, void* out) {
  return MaskMiddle(type, in, out, 6, 4);
}

int vkddm_email(FIELDTYPE type, void* in, void* out) {
  if (int err = CheckString(type, in)) return err;
  constexpr std::string_view kStandIn = "x*user@example.com";
  const std::string_view text = TextOf(in);
  const size_t at = text.find('@');
  const size_t dot = text.rfind('.');
  // Needs an '@', then at least one byte, then the last dot, then at least one more byte. Other
  // input gives the fixed text, with its own length.
  const bool wellFormed =
      at != text.npos && dot != text.npos && at + 1 < dot && dot + 1 < text.size();
  const size_t size = wellFormed ? text.size() : kStandIn.size();
  const int err = Produce(out, size, [&](char* to) {
    (wellFormed ? text : kStandIn).copy(to, size);
    if (!wellFormed) return;
    KeepEnds(text.substr(0, at), 2, 2, to);
    KeepEnds(text.substr(at + 1, dot - at - 1), 1, 0, to + at + 1);
  });
  // Unlike the other masks, this one also names the length that did not fit.
  static_cast<StringValue*>(out)->len = size;
  return err;
}

int vkddm_hash(FIELDTYPE type, void* in, void* out) {
  if (int err = CheckString(type, in)) return err;
  const auto* value = static_cast<const StringValue*>(in);
  uint8_t digest[kSha256Size];
  // A length query skips the hashing, as the result has 64 digits for any input.
  const bool wanted = static_cast<const StringValue*>(out)->data != nullptr;
  if (int err = wanted ? sha256(value->data, value->len, digest) : 0) return err;
  return Produce(out, 2 * sizeof(digest), [&](char* to) {
    for (const uint8_t byte : digest) {
      *to++ = "0123456789ABCDEF"[byte >> 4];
      *to++ = "0123456789ABCDEF"[byte & 15];
    }
  });
}

int vkddm_date(FIELDTYPE type, void* in, void* out) {
  if (type != FIELD_TYPE_DATE && type != FIELD_TYPE_TIMESTAMP) return kNotHandled;
  if (in == nullptr) return EINVAL;
  const auto value = LoadLittleEndian<int64_t>(in);
  int64_t masked = 0;
  if (type == FIELD_TYPE_TIMESTAMP) {
    using namespace std::chrono;
    // 34560000000 ms is day 400; its year begins on day 365, which gives 31536000000 ms.
    const int64_t day = FirstDayOfYear(floor<days>(seconds(value / 1000)).count());
    // Going back to the start of the year can leave the 64-bit range for the very earliest
    // timestamps.
    if (__builtin_mul_overflow(day, milliseconds(days(1)).count(), &masked)) return EINVAL;
  } else if (value > 0) {
    // Dates of zero or below do not get here, and come out as day 0.
    masked = FirstDayOfYear(value);
  }
  StoreLittleEndian(out, masked);
  return 0;
}

}  // namespace vekt::fs
