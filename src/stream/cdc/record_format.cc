/*
 * Maps the numeric codes of record types, change operations and internal operations to their
 * constant names, with one bounds-checked table lookup shared by all three.
 */
#include "stream/cdc/record_format.h"

namespace vekt::fs {
namespace {

// Names indexed by value; anything outside is unknown.
template <int kFirst, int kCount>
const char* NameOf(const char* const (&names)[kCount], int value) {
  // With kFirst 1, the value 2 reads names[1]; 0 or a value past the last name gives UNKNOWN
  // instead of reading outside the table.
  return value >= kFirst && value < kFirst + kCount ? names[value - kFirst]
                                                    : CDCRecordFormat::UNKNOWN;
}

}  // namespace

const char* recordTypeToString(int recType) {
  namespace f = CDCRecordFormat;
  static constexpr const char* kNames[] = {f::RECORD_OP_INSERT, f::RECORD_OP_UPDATE,
                                           f::RECORD_OP_DELETE};
  // The names must stand in the order of the enum's values. The explicit count has to equal the
  // array's length, so a name added or dropped alone does not compile.
  return NameOf<RECORD_INSERT, 3>(kNames, recType);
}

const char* changeOpToString(int op) {
  namespace f = CDCRecordFormat;
  static constexpr const char* kNames[] = {f::OP_NULL,   f::OP_SET,          f::OP_MERGE,
                                           f::OP_DELETE, f::OP_DELETE_EXACT, f::OP_PUT};
  return NameOf<COP_NULL, 6>(kNames, op);
}

const char* internalOpTypeToString(int op) {
  namespace f = CDCRecordFormat;
  static constexpr const char* kNames[] = {f::IOP_NONE,   f::IOP_SET_OR_REPLACE, f::IOP_SET,
                                           f::IOP_DELETE, f::IOP_APPEND,         f::IOP_INCREMENT,
                                           f::IOP_MERGE};
  return NameOf<OP_NONE, 7>(kNames, op);
}

}  // namespace vekt::fs
