// The casts of secondary indexes. Stored index keys depend on every oddity here.

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "format/document/doc_key_value.h"
#include "proto/dbserver.pb.h"
#include "trace/local_time.h"

namespace vekt::fs {
namespace {

static_assert(int{TYPE_ARRAY} == int{FIELD_TYPE_ARRAY} && JsonValueType_ARRAYSIZE == NUM_OF_TYPES);

constexpr int64_t kSecondsInDay = 86400;
constexpr const char* kZone = "UTC";

// One cast. A rule fills `to` and returns true, or returns false for no value.
struct Cast {
  const DocValue& from;
  DocValue& to;
  FIELDTYPE target;
  uint32_t capacity;  // Of a text, with its terminator.
  Arena* arena;
};

using Rule = bool (*)(const Cast&);

// Multiplies as unsigned, where overflow wraps modulo 2^64 instead of being undefined: the largest
// int64 times 2 gives -2.
int64_t WrappingProduct(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// A terminated copy of `text` in the arena.
const char* Terminated(Arena* arena, std::string_view text) {
  char* copy = arena->AllocateAligned(text.size() + 1);
  copy[text.copy(copy, text.size())] = '\0';
  return copy;
}

const char* SourceText(const Cast& c) { return Terminated(c.arena, c.from.Bytes()); }

// The cut counts bytes and leaves room for the terminator: a capacity of 5 turns false into fals,
// and 1 gives an empty text. Without the test for 0, the subtraction would wrap and cut nothing.
bool GiveText(const Cast& c, std::string_view text) {
  if (c.capacity == 0) return false;
  c.to.SetUtf8(c.arena, StringRef(Terminated(c.arena, text.substr(0, c.capacity - 1))));
  return true;
}

[[gnu::format(printf, 2, 3)]] bool GiveFormatted(const Cast& c, const char* format, ...) {
  // That is a sign, 309 digits, a point and 16 decimals: 327 bytes, and the terminator.
  char text[384];  // The longest is the largest double, with 16 decimals.
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return GiveText(c, text);
}

// As the target type, whichever of the numbers, dates and times that is. INT keeps the low bits.
template <typename T>
bool GiveNumber(const Cast& c, T number) {
  c.to.type = c.target;
  if (c.target == FIELD_TYPE_BOOL) {
    c.to.value.v_bool = number != 0;
  } else if (c.target == FIELD_TYPE_FLOAT) {
    c.to.value.v_float = static_cast<float>(number);
  } else if (c.target == FIELD_TYPE_DOUBLE) {
    c.to.value.v_double = static_cast<double>(number);
  } else if (c.target == FIELD_TYPE_INT32) {
    // 2^32 + 5 becomes 5. A double must be range checked before it gets here, as Truncate does,
    // because converting one that does not fit is undefined.
    c.to.value.v_int32 = static_cast<int32_t>(number);
  } else {
    c.to.value.v_int64 = static_cast<int64_t>(number);
  }
  return true;
}

std::optional<tm> BreakDown(time_t seconds) {
  tm fields;
  vekt_localtime_r(kZone, &seconds, &fields);
  // A day of the month starts at 1, so 0 marks seconds without a calendar form, and the cast gives
  // no value.
  return fields.tm_mday == 0 ? std::nullopt : std::optional(fields);
}

// From a year and month as written. -1 is failure, and also the last second of 1969.
time_t Compose(tm fields) {
  // A tm counts years from 1900 and months from 0: 2024 and 3 become 124 and 2. The unsigned
  // operands let an extreme year wrap instead of overflowing.
  fields.tm_year = static_cast<int>(fields.tm_year - 1900u);
  fields.tm_mon = static_cast<int>(fields.tm_mon - 1u);
  fields.tm_isdst = -1;
  return vekt_mktime(kZone, &fields);
}

bool TextOfBool(const Cast& c) { return GiveText(c, c.from.BoolValue() ? "true" : "false"); }
bool TextOfBytes(const Cast& c) { return GiveText(c, c.from.Bytes()); }
bool TextOfInteger(const Cast& c) { return GiveFormatted(c, "%ld", c.from.INT64Value()); }
bool TextOfFloat(const Cast& c) { return GiveFormatted(c, "%.6f", c.from.DoubleValue()); }
bool TextOfDouble(const Cast& c) { return GiveFormatted(c, "%.16f", c.from.DoubleValue()); }

bool TextOfDate(const Cast& c) {
  const auto t = BreakDown(WrappingProduct(c.from.DateValue(), kSecondsInDay));
  return t && GiveFormatted(c, "%04u-%02u-%02u", t->tm_year + 1900u, t->tm_mon + 1, t->tm_mday);
}

// Takes the time as seconds after the epoch and prints just the clock: 3723004 is 3723 s and 4 ms,
// so 01:02:03.004.
bool TextOfTime(const Cast& c) {
  const auto [seconds, millis] = std::div(c.from.TimeValue(), int64_t{1000});
  const auto t = BreakDown(seconds);
  return t && GiveFormatted(c, "%02u:%02u:%02u.%03li", t->tm_hour, t->tm_min, t->tm_sec, millis);
}

bool TextOfTimestamp(const Cast& c) {
  const auto [seconds, millis] = std::div(c.from.TimestampValue(), int64_t{1000});
  // The division rounds toward zero, but the fields need the second below. For -1 the quotient is
  // 0 and the remainder -1; this steps back to second -1 and the format turns the remainder into
  // 999, giving 1969-12-31T23:59:59.999Z.
  const auto t = BreakDown(seconds - (millis < 0));
  return t &&
         GiveFormatted(c, "%04u-%02u-%02uT%02u:%02u:%02u.%03liZ", t->tm_year + 1900u, t->tm_mon + 1,
                       t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, (millis + 1000) % 1000);
}

// The parser must reach the terminator: 12 passes, 12x does not. An empty text gives 0, because
// there the parser starts at the terminator. Beyond 64 bits strtol saturates.
bool ParseInteger(const Cast& c) {
  char* end = nullptr;
  const int64_t number = strtol(SourceText(c), &end, 10);
  return *end == '\0' && GiveNumber(c, number);
}

// strtod also takes exponents and hexadecimal: 0x10 gives 16 here, but no value in ParseInteger.
bool ParseReal(const Cast& c) {
  char* end = nullptr;
  const double number = strtod(SourceText(c), &end);
  return *end == '\0' && GiveNumber(c, number);
}

bool ParseBool(const Cast& c) {
  const auto matches = [text = SourceText(c)](const char* word) { return !strcasecmp(text, word); };
  constexpr const char* kTrue[] = {"true", "yes", "on", "y", "t", "1"};
  constexpr const char* kFalse[] = {"false", "no", "off", "n", "f", "0"};
  if (std::ranges::any_of(kTrue, matches)) return GiveNumber(c, 1);
  return std::ranges::any_of(kFalse, matches) && GiveNumber(c, 0);
}

bool ParseDate(const Cast& c) {
  tm t = {};
  char extra = 0;
  // The last conversion succeeds only if something follows the day: 2024-03-05 counts 3 and
  // passes, 2024-03-05x counts 4 and does not.
  if (sscanf(SourceText(c), "%d-%d-%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &extra) != 3) {
    return false;
  }
  const time_t seconds = Compose(t);
  // The time of day is zero, so a real result is a multiple of 86400 and cannot be mistaken for
  // -1. 1970-01-02 is 86400, day 1.
  return seconds != -1 && GiveNumber(c, seconds / kSecondsInDay);
}

bool ParseTime(const Cast& c) {
  int hour = 0, minute = 0, second = 0, millis = 0;
  char extra = 0;
  const int n = sscanf(SourceText(c), "%d:%d:%d.%d%c", &hour, &minute, &second, &millis, &extra);
  // 12:30:15.250 is 45015 s and 250 ms, so 45015250; the unsigned terms make a huge field wrap.
  // Hours and minutes alone will do, but seconds need a fraction: 12:30:15 converts three fields
  // and gives no value.
  const uint32_t total = (hour * 3600u + minute * 60u + second) * 1000u + millis;
  return (n == 2 || n == 4) && GiveNumber(c, static_cast<int32_t>(total));
}

bool ParseTimestamp(const Cast& c) {
  tm t = {};
  int millis = 0;
  char zone = 0;
  // Eight conversions need the fraction and one character after it. Which character does not
  // matter, as the fields are read as UTC: 1970-01-01T00:00:01.500Z gives 1500.
  if (sscanf(SourceText(c), "%d-%d-%dT%d:%d:%d.%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec, &millis, &zone) != 8) {
    return false;
  }
  const time_t seconds = Compose(t);
  return seconds != -1 && GiveNumber(c, static_cast<uint64_t>(seconds) * 1000 + millis);
}

bool FromBool(const Cast& c) { return GiveNumber(c, int{c.from.BoolValue()}); }
bool FromInteger(const Cast& c) { return GiveNumber(c, c.from.INT64Value()); }
bool FromReal(const Cast& c) { return GiveNumber(c, c.from.DoubleValue()); }

bool Truncate(const Cast& c) {
  const double whole = std::trunc(c.from.DoubleValue());
  const double bound = c.target == FIELD_TYPE_INT32 ? 0x1p31 : 0x1p63;
  // The upper bound is excluded because 2^31 itself does not fit an INT32, while 2147483647.9 has
  // already lost its fraction and does. NaN fails the comparisons. What does not fit gives no
  // value, where an integer source would keep its low bits.
  return whole >= -bound && whole < bound && GiveNumber(c, whole);
}

bool DayOfMillis(const Cast& c) {
  // An integer is taken as milliseconds, like a timestamp, and not as a day number.
  const int64_t millis = c.from.IsInteger() ? c.from.INT64Value() : c.from.TimestampValue();
  return GiveNumber(c, timestamp_to_date(millis, kZone));
}
bool TimeOfMillis(const Cast& c) {
  return GiveNumber(c, timestamp_to_time(c.from.TimestampValue(), kZone));
}
bool Midnight(const Cast& c) { return GiveNumber(c, 0); }
bool MillisOfDay(const Cast& c) {
  return GiveNumber(c, WrappingProduct(c.from.DateValue(), kSecondsInDay * 1000));
}

// By cast type; EOD for one that is not supported.
constexpr FIELDTYPE kTargets[SIndexInfo_CastType_CastType_ARRAYSIZE] = {
    FIELD_TYPE_UTF8,  FIELD_TYPE_INT32,  FIELD_TYPE_EOD,       FIELD_TYPE_INT64,
    FIELD_TYPE_FLOAT, FIELD_TYPE_DOUBLE, FIELD_TYPE_BOOL,      FIELD_TYPE_EOD,
    FIELD_TYPE_DATE,  FIELD_TYPE_TIME,   FIELD_TYPE_TIMESTAMP, FIELD_TYPE_EOD,
};

// The rules of one source type, by kind of target. What is missing gives no value.
struct Rules {
  Rule For(FIELDTYPE target) const {
    if (target == FIELD_TYPE_UTF8) return text;
    if (target == FIELD_TYPE_INT32 || target == FIELD_TYPE_INT64) return integer;
    if (target == FIELD_TYPE_FLOAT || target == FIELD_TYPE_DOUBLE) return real;
    if (target == FIELD_TYPE_BOOL) return boolean;
    // Whatever is left counts as a timestamp. That holds because CastTo turns EOD away and
    // kTargets names no further type.
    return target == FIELD_TYPE_DATE ? date : target == FIELD_TYPE_TIME ? time : timestamp;
  }

  FIELDTYPE source;
  Rule text, integer, real, boolean, date, time, timestamp;
};

// Rows without member names fill the rules by position, and a row that ends early leaves the rest
// null: BOOL casts to text, integers and itself, but not to FLOAT. DECIMAL has no row and no
// casts.
constexpr Rules kRules[] = {
    {FIELD_TYPE_BOOL, TextOfBool, FromBool},
    {FIELD_TYPE_UTF8, TextOfBytes, ParseInteger, ParseReal, ParseBool, ParseDate, ParseTime,
     ParseTimestamp},
    {FIELD_TYPE_INT8, TextOfInteger, FromInteger, FromInteger, FromInteger},
    {FIELD_TYPE_INT16, TextOfInteger, FromInteger, FromInteger, FromInteger},
    {FIELD_TYPE_INT32, TextOfInteger, FromInteger, FromInteger, FromInteger, DayOfMillis,
     FromInteger, FromInteger},
    {FIELD_TYPE_INT64, TextOfInteger, FromInteger, FromInteger, FromInteger, DayOfMillis,
     FromInteger, FromInteger},
    {FIELD_TYPE_FLOAT, TextOfFloat, Truncate, FromReal, FromReal},
    {FIELD_TYPE_DOUBLE, TextOfDouble, Truncate, FromReal, FromReal},
    {.source = FIELD_TYPE_DATE, .text = TextOfDate, .time = Midnight, .timestamp = MillisOfDay},
    {.source = FIELD_TYPE_TIME, .text = TextOfTime},
    {.source = FIELD_TYPE_TIMESTAMP,
     .text = TextOfTimestamp,
     .date = DayOfMillis,
     .time = TimeOfMillis},
    {.source = FIELD_TYPE_BINARY,
     .text = TextOfBytes,
     .integer = ParseInteger,
     .real = ParseReal,
     .timestamp = ParseTimestamp},
};

}  // namespace

// Null means no value, while a NULL source gives a value of type NULL. A source already of the
// target type is returned itself, not a copy; other results come from gwArena.
DocValue* DocKeyValue::CastTo(SIndexInfo_CastType castType, uint32_t castStringLength,
                              Arena* gwArena) const {
  const FIELDTYPE target =
      SIndexInfo_CastType_IsValid(castType) ? kTargets[castType] : FIELD_TYPE_EOD;
  if (target == FIELD_TYPE_EOD) return nullptr;
  // A string is still cut to length.
  if (GetType() == target && target != FIELD_TYPE_UTF8) return value_;
  DocValue* result = DocValue::Alloc(gwArena);
  if (GetType() == FIELD_TYPE_NULL) {
    result->SetNull();
    return result;
  }
  const Rules* rules = std::ranges::find(kRules, GetType(), &Rules::source);
  // The search yields the end of the table for a type without a row, which must not be read.
  const Rule rule = rules == std::end(kRules) ? nullptr : rules->For(target);
  return rule && rule({*value_, *result, target, castStringLength, gwArena}) ? result : nullptr;
}

}  // namespace vekt::fs
