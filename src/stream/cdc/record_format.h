// The constant texts of change records and the names of their record types and operations.
//
//   insert  {KEY,"$opType":"$RECORD_INSERT","$opTime":T,"$$document":DOC}
//   update  {KEY,"$opType":"$RECORD_UPDATE","$opTime":T,"$mutations":MUTS}
//   delete  {KEY,"$opType":"$RECORD_DELETE","$opTime":T}
//
// KEY is "_id" with the escaped key as a string, or {"$binary": base64 of the key}. No blank is
// written anywhere.
#pragma once

#include <cstdint>

#include "format/document/field_type.h"

namespace vekt::fs {

enum ChangeDataRecordType : int {
  RECORD_INSERT = 1,
  RECORD_UPDATE = 2,
  RECORD_DELETE = 3,
};

// What a change did to a field.
enum ChangeOp : int {
  COP_NULL = 1,
  COP_SET = 2,
  COP_MERGE = 3,
  COP_DELETE = 4,
  COP_DELETE_EXACT = 5,
  COP_PUT = 6,
};

namespace CDCRecordFormat {

inline constexpr char RowOp[] = "\"$opType\":\"%s\",\"$opTime\":%llu";
inline constexpr char DocRoot[] = "$$document";
inline constexpr char Mutations[] = "\"$mutations\"";
inline constexpr char ID[] = "_id";
inline constexpr char FieldOp[] = "\"$fieldPath\":\"%.*s\",\"$fieldOp\":\"%s\"";
inline constexpr char FieldVersion[] = "\"$fieldVersion\":%llu";
inline constexpr char FieldValue[] = "\"$fieldValue\":";

inline constexpr char RECORD_OP_INSERT[] = "$RECORD_INSERT";
inline constexpr char RECORD_OP_UPDATE[] = "$RECORD_UPDATE";
inline constexpr char RECORD_OP_DELETE[] = "$RECORD_DELETE";

inline constexpr char OP_NULL[] = "$NULL";
inline constexpr char OP_SET[] = "$SET";
inline constexpr char OP_MERGE[] = "$MERGE";
inline constexpr char OP_DELETE[] = "$DELETE";
inline constexpr char OP_DELETE_EXACT[] = "$DELETE_EXACT";
inline constexpr char OP_PUT[] = "$PUT";

inline constexpr char IOP_NONE[] = "$OP_NONE";
inline constexpr char IOP_SET_OR_REPLACE[] = "$OP_SET_OR_REPLACE";
inline constexpr char IOP_SET[] = "$OP_SET";
inline constexpr char IOP_DELETE[] = "$OP_DELETE";
inline constexpr char IOP_APPEND[] = "$OP_APPEND";
inline constexpr char IOP_INCREMENT[] = "$OP_INCREMENT";
inline constexpr char IOP_MERGE[] = "$OP_MERGE";

inline constexpr char UNKNOWN[] = "$UNKNOWN";

inline constexpr char TAG_BYTE[] = "\"$numberByte\"";
inline constexpr char TAG_SHORT[] = "\"$numberShort\"";
inline constexpr char TAG_INT[] = "\"$numberInt\"";
inline constexpr char TAG_LONG[] = "\"$numberLong\"";
inline constexpr char TAG_FLOAT[] = "\"$numberFloat\"";
inline constexpr char TAG_DECIMAL[] = "\"$decimal\"";
inline constexpr char TAG_DATE[] = "\"$dateDay\"";
inline constexpr char TAG_TIME[] = "\"$time\"";
inline constexpr char TAG_TIMESTAMP[] = "\"$date\"";
inline constexpr char TAG_INTERVAL[] = "\"$interval\"";
inline constexpr char TAG_BINARY[] = "\"$binary\"";

}  // namespace CDCRecordFormat

const char* recordTypeToString(int recType);
const char* changeOpToString(int op);
const char* internalOpTypeToString(int op);

}  // namespace vekt::fs
