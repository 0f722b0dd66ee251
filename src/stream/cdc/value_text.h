// The extended JSON of one scalar value of a document, as change records write it. Strings,
// booleans, null and doubles stand as they are; every other value is a one-member object whose
// name is its tag:
//
//   {"$numberByte":-5} {"$numberShort":1} {"$numberInt":1} {"$numberLong":7}
//   {"$numberFloat":0.1}                   floats with "%g", doubles bare with "%.15g"
//   {"$numberFloat":"NaN"} {"$numberDouble":"-Infinity"}   what JSON has no number for
//   {"$decimal":123.45}                    the exact value with its scale
//   {"$dateDay":"2016-07-18"} {"$time":"12:34:56.789"} {"$date":"2017-07-14T02:40:00.123Z"}
//   {"$interval":"P0Y0M1DT2H3M4S"}         whole seconds, toward zero, as days and time
//   {"$binary":"AAE="}                     padded base64
//
// Calendar texts are UTC. Maps and arrays are the record's: their entries each carry their own
// operation.
#pragma once

namespace vekt::fs {

class DocValue;
class RecordText;

enum class ValueText {
  kWritten,
  kContainer,  // A map or an array: nothing written.
  kBadType,    // A type code no value has: nothing written.
  kBadTime,    // A date or time outside the calendar: nothing written.
};

ValueText AppendScalarValue(RecordText& out, const DocValue& value);

}  // namespace vekt::fs
