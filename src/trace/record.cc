/*
 * Stores the arguments of a trace record as 64-bit words and turns them back into text. ShapeOf or
 * TextShape fixes the type and length of an entry, Store fills it with the strings in equal slots
 * and the numbers behind them, and PrintData finds the same layout from the type alone. Writer and
 * reader share SlotWords, so both must see the same slot size.
 */
#include "trace/record.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vekt::fs {
namespace {

using trace_internal::kMaxArguments;
using trace_internal::kMaxStrings;

constexpr size_t kMaxWords = UINT8_MAX;
constexpr size_t kSlotsOfText = 4;

// Common shapes have their own types. Others are kGeneral plus the number of strings: three
// strings and two numbers give kGeneral + 3.
uint8_t TypeOf(size_t strings, size_t numbers, bool startsWithString) {
  using namespace RecordType;
  if (numbers <= kMaxNumbers) {
    if (strings == 0) return static_cast<uint8_t>(numbers);
    if (strings == 1) return startsWithString ? kStringFirst : kStringLast;
    if (strings == 2) return startsWithString ? kTwoStringsFirst : kTwoStringsLast;
    if (strings == 3 && numbers == 0) return kThreeStrings;
    if (strings == 4 && numbers == 0) return kFourStrings;
  }
  return static_cast<uint8_t>(kGeneral + strings);
}

// Nothing for a type that no writer produces.
std::optional<size_t> StringsIn(uint8_t type) {
  using namespace RecordType;
  if (type <= kMaxNumbers) return 0;
  if (type == kStringFirst || type == kStringLast || type == kText) return 1;
  if (type == kTwoStringsFirst || type == kTwoStringsLast) return 2;
  if (type == kThreeStrings) return 3;
  if (type == kFourStrings) return 4;
  // The inverse of the general case in TypeOf; kGeneral itself means numbers only.
  if (type >= kGeneral && type <= kGeneral + kMaxStrings) return type - kGeneral;
  return std::nullopt;
}

}  // namespace

// Rounds up to whole words: 20 bytes take 3, and 0 still takes 1. The upper limit of 255 / 4 = 63
// lets a text record of four slots, 252 words, fit an eight-bit length.
RecordCodec::RecordCodec(uint32_t slotBytes)
    : slotWords_(std::clamp<size_t>((size_t{slotBytes} + 7) / 8, 1, kMaxWords / kSlotsOfText)) {}

size_t RecordCodec::SlotWords(uint8_t type, size_t strings) const {
  if (type == RecordType::kText) return kSlotsOfText * slotWords_;
  // Many wide slots would overflow TraceEntry::length, so they shrink.
  if (type > RecordType::kGeneral) {
    // Leaves space for kMaxArguments numbers behind the strings. The type is above kGeneral, so
    // there is at least one string to divide by.
    return std::min(slotWords_, (kMaxWords - kMaxArguments) / strings);
  }
  return slotWords_;
}

RecordCodec::Shape RecordCodec::ShapeOf(const MessageArguments& arguments) const {
  const size_t strings = arguments.strings.size();
  const size_t numbers = arguments.words.size();
  const uint8_t type = TypeOf(strings, numbers, arguments.startsWithString);
  return {type, static_cast<uint8_t>(strings * SlotWords(type, strings) + numbers)};
}

RecordCodec::Shape RecordCodec::TextShape() const {
  return {RecordType::kText, static_cast<uint8_t>(SlotWords(RecordType::kText, 1))};
}

void RecordCodec::Store(const MessageArguments& arguments, TraceEntry& entry) const {
  // The entry's type must already be the one from ShapeOf, since it decides the slot width.
  const size_t slotWords = SlotWords(entry.type, arguments.strings.size());
  uint64_t* out = entry.data().data();
  for (const std::string_view text : arguments.strings) {
    std::fill_n(out, slotWords, 0);
    // The last byte stays zero from the fill, so a slot of 3 words holds at most 23 characters and
    // is always terminated.
    text.copy(reinterpret_cast<char*>(out), slotWords * sizeof(uint64_t) - 1);
    out += slotWords;
  }
  for (const uint64_t word : arguments.words) *out++ = word;
}

void RecordCodec::PrintData(const TraceEntry& entry, std::string& out) const {
  // The format is the whole message here and is copied without expanding conversions.
  if (entry.type == RecordType::kPlain) {
    out += entry.fmt;
    return;
  }
  const std::optional<size_t> count = StringsIn(entry.type);
  if (!count) return;
  const size_t slotWords = SlotWords(entry.type, *count);
  // Must come before subspan, whose offset may not exceed the data.
  if (*count * slotWords > entry.length) return;
  const auto words = entry.data().subspan(*count * slotWords);
  // For records without strings the type is the count of numbers, so a different length marks an
  // entry that does not match its type.
  if (entry.type <= RecordType::kMaxNumbers && words.size() != entry.type) return;

  std::string_view strings[kMaxStrings];
  for (size_t i = 0; i < *count; ++i) {
    const auto* slot = reinterpret_cast<const char*>(&entry.data()[i * slotWords]);
    strings[i] = {slot, strnlen(slot, slotWords * sizeof(uint64_t))};
  }
  // startsWithString is left out because AppendMessage takes the order from the format.
  AppendMessage(out, entry.fmt, {.strings = {strings, *count}, .words = words});
}

}  // namespace vekt::fs
