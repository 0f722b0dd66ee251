/*
 * Writes one scalar as extended JSON. AppendScalarValue switches on the type, writes the plain
 * kinds itself and leaves the remaining codes to AppendCalendarValue, which splits the number into
 * calendar parts and gives kBadType for a code it does not know. Results other than kWritten are
 * returned before the first write, so the text is then unchanged. kWritten does not mean that the
 * text had room; that shows only in its ok().
 */
#include "stream/cdc/value_text.h"

#include <time.h>

#include <cmath>
#include <span>

#include "format/document/decimal.h"
#include "format/document/doc_value.h"
#include "stream/cdc/record_format.h"
#include "stream/cdc/record_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

namespace f = CDCRecordFormat;

// What JSON has no number for stands as a string under the type's tag.
constexpr char kTagDouble[] = "\"$numberDouble\"";

// A calendar text; `ok` false when the seconds lie outside what the calendar holds.
struct Calendar {
  char text[64] = "";
  bool ok = false;
};

Calendar UtcText(int64_t seconds, const char* format) {
  Calendar out;
  const auto asTime = static_cast<time_t>(seconds);
  struct tm parts {};
  // The comparison catches seconds that a narrower time_t would cut, and gmtime_r gives null when
  // the year does not fit. strftime returns 0 when the text does not fit its 64 bytes.
  if (asTime == seconds && gmtime_r(&asTime, &parts) != nullptr) {
    out.ok = strftime(out.text, sizeof out.text, format, &parts) != 0;
  }
  if (!out.ok) VEKT_TRACE(StreamsListener, Err, "Fail to decode %ld to timestamp", seconds);
  return out;
}

// Milliseconds as whole seconds rounded down and the milliseconds left, 0 to 999.
struct Millis {
  int64_t seconds;
  int millis;
};
// Plain division rounds toward zero, so a negative rest borrows one second: -1500 ms gives -1 and
// -500, then -2 and 500. Times before 1970 thus keep millis that print with %03d.
Millis SplitMillis(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    --seconds;
    rest += 1000;
  }
  return {seconds, static_cast<int>(rest)};
}

// The tag goes in raw, so it must bring its own JSON quotes, as kTagDouble does.
void AppendTagged(RecordText& out, const char* tag, int64_t number) {
  out.Append('{');
  out.Append(tag);
  out.Append(':');
  out.AppendInt(number);
  out.Append('}');
}

// Takes only NaN or an infinity. NaN is tested first, because `number > 0` is false for it and
// would make it "-Infinity".
void AppendNonFinite(RecordText& out, const char* tag, double number) {
  const char* name = std::isnan(number) ? "NaN" : number > 0 ? "Infinity" : "-Infinity";
  out.AppendF("{%s:\"%s\"}", tag, name);
}

ValueText AppendCalendarValue(RecordText& out, const DocValue& value) {
  const DocValue::Payload& v = value.value;
  switch (value.type) {
    case FIELD_TYPE_DATE: {
      int64_t seconds = 0;
      // A date counts days from 1970-01-01: 17000 gives 1468800000 seconds and the text
      // 2016-07-18. A count too large for the product is caught before the calendar sees it.
      if (__builtin_mul_overflow(v.v_date, int64_t{86400}, &seconds)) {
        VEKT_TRACE(StreamsListener, Err, "Fail to decode %ld to timestamp", v.v_date);
        return ValueText::kBadTime;
      }
      const Calendar date = UtcText(seconds, "%Y-%m-%d");
      if (!date.ok) return ValueText::kBadTime;
      out.AppendF("{%s:\"%s\"}", f::TAG_DATE, date.text);
      return ValueText::kWritten;
    }
    case FIELD_TYPE_TIME:
    case FIELD_TYPE_TIMESTAMP: {
      const bool isTime = value.type == FIELD_TYPE_TIME;
      const Millis at = SplitMillis(isTime ? v.v_time : v.v_timestamp);
      const Calendar text = UtcText(at.seconds, isTime ? "%H:%M:%S" : "%Y-%m-%dT%H:%M:%S");
      if (!text.ok) return ValueText::kBadTime;
      VEKT_TRACE(StreamsListener, Debug, "CDC time decode {%s:\"%s.%03d\"}", f::TAG_TIME, text.text,
                 at.millis);
      VEKT_TRACE(StreamsListener, Debug, "%s",
                 ("T_TIME intVal(" + std::to_string(v.v_int64) + "), timeVal(" +
                  std::to_string(at.seconds) + "), timeMS(" + std::to_string(at.millis) +
                  "), timeT(" + std::to_string(at.seconds) + ")")
                     .c_str());
      if (isTime) {
        out.AppendF("{%s:\"%s.%03d\"}", f::TAG_TIME, text.text, at.millis);
      } else {
        out.AppendF("{%s:\"%s.%03dZ\"}", f::TAG_TIMESTAMP, text.text, at.millis);
      }
      return ValueText::kWritten;
    }
    case FIELD_TYPE_INTERVAL: {
      // Whole seconds toward zero, as days, hours, minutes and seconds, each with the sign of the
      // interval: a calendar has no fixed length for its years and months.
      const int64_t seconds = v.v_interval / 1000;
      // 93784000 ms are 93784 s: 1 day leaves 7384 s, which are 2 hours, 3 minutes and 4 seconds.
      // -90500 ms become -90 s and write 0D, 0H, -1M and -30S.
      out.AppendF(
          "{%s:\"P0Y0M%lldDT%lldH%lldM%lldS\"}", f::TAG_INTERVAL,
          static_cast<long long>(seconds / 86400), static_cast<long long>(seconds % 86400 / 3600),
          static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
      return ValueText::kWritten;
    }
    default:
      return ValueText::kBadType;
  }
}

}  // namespace

ValueText AppendScalarValue(RecordText& out, const DocValue& value) {
  const DocValue::Payload& v = value.value;
  switch (value.type) {
    case FIELD_TYPE_NULL:
      out.Append("null");
      break;
    case FIELD_TYPE_BOOL:
      out.Append(v.v_bool ? "true" : "false");
      break;
    case FIELD_TYPE_UTF8:
      out.Append('"');
      out.AppendEscaped(value.Bytes().view());
      out.Append('"');
      break;
    case FIELD_TYPE_INT8:
      AppendTagged(out, f::TAG_BYTE, v.v_int8);
      break;
    case FIELD_TYPE_INT16:
      AppendTagged(out, f::TAG_SHORT, v.v_int16);
      break;
    case FIELD_TYPE_INT32:
      AppendTagged(out, f::TAG_INT, v.v_int32);
      break;
    case FIELD_TYPE_INT64:
      AppendTagged(out, f::TAG_LONG, v.v_int64);
      break;
    case FIELD_TYPE_FLOAT:
      // Tested first, since "%g" would write these as a bare nan or inf, which is no JSON number.
      if (!std::isfinite(v.v_float)) {
        AppendNonFinite(out, f::TAG_FLOAT, v.v_float);
      } else {
        out.Append('{');
        out.Append(f::TAG_FLOAT);
        out.Append(':');
        // The float is widened to double; six digits hide the widening, so 0.1f writes 0.1 and not
        // 0.100000001490116.
        out.AppendDouble(v.v_float, 6);  // "%g"
        out.Append('}');
      }
      break;
    case FIELD_TYPE_DOUBLE:
      if (!std::isfinite(v.v_double)) {
        AppendNonFinite(out, kTagDouble, v.v_double);
      } else {
        out.AppendDouble(v.v_double, 15);
      }
      break;
    case FIELD_TYPE_DECIMAL:
      out.AppendF("{%s:%s}", f::TAG_DECIMAL, Decimal(v.v_decimal).DecimalText().c_str());
      break;
    case FIELD_TYPE_BINARY: {
      const StringRef bytes = value.Bytes();
      out.Append('{');
      out.Append(f::TAG_BINARY);
      out.Append(":\"");
      out.AppendBase64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      out.Append("\"}");
      break;
    }
    case FIELD_TYPE_DOCUMENT:
    case FIELD_TYPE_ARRAY:
      return ValueText::kContainer;
    default:
      return AppendCalendarValue(out, value);
  }
  return ValueText::kWritten;
}

}  // namespace vekt::fs
