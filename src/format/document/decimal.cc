/*
 * Turns a big-endian two's complement number and its scale into a sign and 64-bit words, then
 * compares and prints those. Both SetValue forms end in one conversion, which drops leading zero
 * words; the comparisons and the printing rely on that. AsCStr keeps its hexadecimal text until
 * the next SetValue, which also ends the life of the pointer it returned.
 */
#include "format/document/decimal.h"

#include <algorithm>
#include <cstdio>

#include "base/byte_order.h"
#include "base/strings.h"

namespace vekt::fs {
namespace {

using Words = std::span<const uint64_t>;

// More words mean a larger number only because neither side has leading zero words.
int CompareWords(Words a, Words b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The order of a * 10^digits and b, neither zero.
int CompareScaled(Words a, int64_t digits, Words b) {
  if (digits == 0) return CompareWords(a, b);
  constexpr int64_t kDigitsPerWord = 19;
  std::vector<uint64_t> scaled(a.begin(), a.end());
  // Stopping once the product has outgrown b bounds the work, whatever the scales are.
  while (digits > 0 && scaled.size() <= b.size()) {
    uint64_t factor = 1;
    // 10^19 is the largest power of ten that fits in a word, and a word times it plus the carry
    // fits in 128 bits.
    for (int64_t i = 0; i < kDigitsPerWord && digits > 0; ++i, --digits) factor *= 10;
    __uint128_t carry = 0;
    for (uint64_t& word : scaled) {
      carry += static_cast<__uint128_t>(word) * factor;
      word = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    if (carry != 0) scaled.push_back(static_cast<uint64_t>(carry));
  }
  return CompareWords(scaled, b);
}

}  // namespace

void Decimal::SetValue(int64_t number) {
  int8_t bytes[sizeof(number)];
  StoreBigEndian(bytes, number);
  const DecimalValue stored{.len = sizeof(bytes), .data = bytes};
  SetValue(&stored);
}

void Decimal::SetValue(const DecimalValue* stored) {
  const bool negative = stored->len != 0 && stored->data[0] < 0;
  scale_ = static_cast<int32_t>(stored->scale);
  strVal_.clear();
  // Magnitude reads the inline words whenever this is empty. Both stores must start at zero, as
  // the bytes are ORed in below.
  heapVals_.clear();
  std::ranges::fill(inlineVals_, 0);

  std::span<const int8_t> bytes(stored->data, stored->len);
  while (!negative && !bytes.empty() && bytes[0] == 0) bytes = bytes.subspan(1);
  magnitudeLen_ = (bytes.size() + 7) / 8;
  if (magnitudeLen_ > kNumInlineUInt64s) heapVals_.resize(magnitudeLen_);
  uint64_t* words = heapVals_.empty() ? inlineVals_ : heapVals_.data();

  // A negative number is inverted and one is added, from the lowest byte up. For FF 00, the 00
  // becomes FF + 1, which stores 00 and carries; the FF becomes 00 + 1, giving magnitude 0x100 for
  // -256.
  unsigned carry = negative ? 1 : 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int8_t byte = bytes[bytes.size() - 1 - i];
    carry += static_cast<uint8_t>(negative ? ~byte : byte);
    words[i / 8] |= uint64_t{carry & 0xFF} << (i % 8 * 8);
    carry >>= 8;
  }
  while (magnitudeLen_ > 0 && words[magnitudeLen_ - 1] == 0) --magnitudeLen_;
  signum_ = negative ? -1 : magnitudeLen_ != 0;
}

std::string Decimal::Text() const {
  const Words words = Magnitude();
  // Zero has no words, so `back` must not be called for it. Lower words are padded to 16 digits:
  // 2^64 is 0x1 and sixteen zeros.
  std::string text = StringPrintf("%s0x%lx", signum_ < 0 ? "-" : "", signum_ ? words.back() : 0);
  for (size_t i = words.size(); i-- > 1;) text += StringPrintf("%016lx", words[i - 1]);
  return text;
}

const char* Decimal::AsCStr() {
  if (strVal_.empty()) strVal_ = Text();
  return strVal_.c_str();
}

std::string Decimal::DecimalText() const {
  // The magnitude's digits, least significant first, by repeated division by 10^19.
  std::vector<uint64_t> words(Magnitude().begin(), Magnitude().end());
  std::string digits;
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000u;
  while (!words.empty()) {
    __uint128_t rest = 0;
    for (size_t i = words.size(); i-- > 0;) {
      // `rest` is below 10^19, so the quotient fits in one word.
      const __uint128_t part = (rest << 64) | words[i];
      words[i] = static_cast<uint64_t>(part / kChunk);
      rest = part % kChunk;
    }
    while (!words.empty() && words.back() == 0) words.pop_back();
    auto chunk = static_cast<uint64_t>(rest);
    // Every chunk but the top one keeps its leading zeros: 10^19 yields nineteen zeros, then a 1.
    for (int i = 0; i < 19 && (chunk != 0 || !words.empty()); ++i, chunk /= 10) {
      digits += static_cast<char>('0' + chunk % 10);
    }
  }
  if (digits.empty()) return "0";
  std::reverse(digits.begin(), digits.end());
  std::string text = signum_ < 0 ? "-" : "";
  // Beyond this many leading zeros after the point, an exponent is shorter.
  constexpr int64_t kMaxLeadingZeros = 64;
  const auto count = static_cast<int64_t>(digits.size());
  if (scale_ <= 0 || scale_ - count > kMaxLeadingZeros) {
    text += digits;
    // The scale is widened first, as the lowest int32_t cannot be negated in its own type.
    if (scale_ != 0) text += StringPrintf("e%lld", -static_cast<long long>(scale_));
  } else if (scale_ < count) {
    // 12345 with scale 2 has its point after three digits, 123.45; 5 with scale 2 falls to the
    // next branch, 0.05.
    text += digits.substr(0, count - scale_) + "." + digits.substr(count - scale_);
  } else {
    text += "0." + std::string(scale_ - count, '0') + digits;
  }
  return text;
}

int Decimal::SPrint(char* buf, size_t size) const {
  return snprintf(buf, size, "%s", Text().c_str());
}

int Decimal::CompareTo(const Decimal* other, bool* notCompact) const {
  if (other == nullptr) return 1;
  if (signum_ != other->signum_) return signum_ > other->signum_ ? 1 : -1;
  if (signum_ == 0) return 0;
  // The side with the smaller scale is multiplied up. For 15 at scale 1 and 150 at scale 2 this is
  // 1, so 15 * 10 meets 150 and they are equal. When it is negative, the operands swap and the
  // result changes sign.
  const int64_t digits = int64_t{other->scale_} - scale_;
  if (notCompact != nullptr && (digits != 0 || magnitudeLen_ > 1 || other->magnitudeLen_ > 1)) {
    *notCompact = true;
  }
  return digits >= 0 ? signum_ * CompareScaled(Magnitude(), digits, other->Magnitude())
                     : -signum_ * CompareScaled(other->Magnitude(), -digits, Magnitude());
}

}  // namespace vekt::fs
