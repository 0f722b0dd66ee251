// The trace record, as it lies in a buffer and in a saved image of one: a TraceEntry, then `length`
// words that hold the strings, each in a fixed slot, and after them the numbers.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "trace/message.h"

namespace vekt::fs {

// Values of TraceEntry::type. 1 to 17 is that many numbers and no string.
namespace RecordType {
enum Value : uint8_t {
  kPlain = 0,  // No arguments: the format is the text.
  kMaxNumbers = 17,
  kStringFirst = 24,
  kTwoStringsFirst = 25,
  kFourStrings = 26,
  kThreeStrings = 27,
  kStringLast = 28,
  kTwoStringsLast = 29,
  kText = 30,      // One string that fills four slots.
  kGeneral = 128,  // Plus the number of strings: any shape that has no code above.
};
}  // namespace RecordType

struct TraceEntry {
  uint8_t level;
  uint8_t module;
  uint8_t length;
  uint8_t type;
  struct {
    uint16_t fileId;
    uint16_t lineNo;
  } source;
  uint32_t nextEntry;  // The offset just past this record.
  uint32_t prevEntry;  // The offset of the record before; 0 in the first.
  timeval timestamp;
  uint64_t userDefID;
  const char* fmt;  // Lives as long as the process that wrote the record.

  static constexpr uint32_t SizeFor(uint8_t length) { return 48 + 8 * uint32_t{length}; }
  std::span<uint64_t> data() { return {reinterpret_cast<uint64_t*>(this + 1), length}; }
  std::span<const uint64_t> data() const {
    return {reinterpret_cast<const uint64_t*>(this + 1), length};
  }
};

static_assert(sizeof(TraceEntry) == TraceEntry::SizeFor(0));
static_assert(offsetof(TraceEntry, level) == 0 && offsetof(TraceEntry, module) == 1);
static_assert(offsetof(TraceEntry, length) == 2 && offsetof(TraceEntry, type) == 3);
static_assert(offsetof(TraceEntry, source.fileId) == 4 && offsetof(TraceEntry, source.lineNo) == 6);
static_assert(offsetof(TraceEntry, nextEntry) == 8 && offsetof(TraceEntry, prevEntry) == 12);
static_assert(offsetof(TraceEntry, timestamp) == 16 && offsetof(TraceEntry, userDefID) == 32);
static_assert(offsetof(TraceEntry, fmt) == 40);

// Puts arguments into records and gets them out again, for one size of string slot. Immutable.
class RecordCodec {
 public:
  static constexpr uint32_t kDefaultSlotBytes = 64;

  struct Shape {
    uint8_t type;
    uint8_t length;
  };

  // `slotBytes` is rounded up to a multiple of 8 and kept within 8 to 504.
  explicit RecordCodec(uint32_t slotBytes = kDefaultSlotBytes);

  size_t maxStringLength() const { return slotWords_ * sizeof(uint64_t) - 1; }

  Shape ShapeOf(const MessageArguments& arguments) const;
  Shape TextShape() const;

  // Fills the argument area of an entry whose type and length are the arguments' shape.
  void Store(const MessageArguments& arguments, TraceEntry& entry) const;

  // Appends the entry's message, or nothing if its type and length contradict each other.
  void PrintData(const TraceEntry& entry, std::string& out) const;

 private:
  size_t SlotWords(uint8_t type, size_t strings) const;

  size_t slotWords_;
};

}  // namespace vekt::fs
