/*
 * Resolves the JNI field ids of nine kinds of Java table object and serves them from per-kind
 * caches. Each constructor holds a table of rows tying a struct member to a Java field name and
 * signature, and passes it to one shared template that fills the struct. The static getters at the
 * end go the other way: they take a Java object or array to the cache of its kind, which hands
 * back the filled struct. The Java names and signatures in the rows are a contract with the Java
 * classes, so both sides must change together.
 */
#include "api/jni/table/table_fields.h"

#include <cstddef>
#include <cstdio>

#include "api/jni/runtime/id_cache.h"

namespace vekt::fs {
namespace {

// One field of a cache: where its id goes, and the field's name and signature.
template <typename Info>
struct FieldRow {
  // A pointer to member, not an address: it names a slot in any Info, so the rows can be
  // compile-time constants shared by every build of the struct.
  jfieldID Info::*member;
  const char* name;
  // A JNI type descriptor, matched exactly along with the name: "I" int, "J" long, "Z" boolean,
  // "B" byte, "[" before an array's element type. A Java field changed from int to long is no
  // longer found under "I".
  const char* signature;
};

// Looks up the class, then each field of `rows` in order. A missing one is traced with a line
// naming the cache, the field and the Java class, and ends the look-up (IdLookup).
template <typename Info, size_t N>
void LookUpFields(IdLookup& l, Info& info, const char* classLine, const char* cache,
                  const char* javaClass, const FieldRow<Info> (&rows)[N]) {
  // Comes before the rows because field ids are looked up within a class.
  l.Class(classLine);
  // The loop has no exit of its own: after a failed row, stopping the look-up is left to IdLookup.
  for (const FieldRow<Info>& row : rows) {
    // The longest text the tables below can yield, for haveIndexesSynced, is 121 characters. A
    // longer one would be cut short by snprintf, still terminated.
    char failure[256];
    // Formatted before the look-up, whether or not it fails, because Field takes the finished
    // text.
    std::snprintf(failure, sizeof(failure),
                  "%s: Unable to obtain %s field ID of the %s class from Java", cache, row.name,
                  javaClass);
    // Parsed as info.*(row.member). For the first row of PutFieldsInfo this stores the id of "key"
    // with signature "[B" in info.FID_PUTkey.
    info.*row.member = l.Field(row.name, row.signature, failure);
  }
}

}  // namespace

// The members have no initializers, so a row is the only thing that sets one: a member added to
// the struct without a row here would hold an indeterminate value.
KVFieldsInfo::KVFieldsInfo(IdLookup& l) {
  // Row order decides which missing field is met first: a class lacking both columnOff and value
  // is reported for columnOff.
  static constexpr FieldRow<KVFieldsInfo> kRows[] = {
      {&KVFieldsInfo::FID_KVbytebuf, "serializedKeyValue", "[B"},
      {&KVFieldsInfo::FID_KVcoffset, "columnOff", "I"},
      {&KVFieldsInfo::FID_KVvoffset, "valueOff", "I"},
      {&KVFieldsInfo::FID_KVclength, "columnLen", "I"},
      {&KVFieldsInfo::FID_KVvlength, "valueLen", "I"},
      {&KVFieldsInfo::FID_KVvalue, "value", "[B"},
      {&KVFieldsInfo::FID_KVqualifier, "qualifier", "[B"},
      {&KVFieldsInfo::FID_KVfirstCell, "firstCell", "Z"},
      {&KVFieldsInfo::FID_KVlastCell, "lastCell", "Z"},
      {&KVFieldsInfo::FID_KVdeleteColumn, "deleteColumn", "Z"},
      {&KVFieldsInfo::FID_KVtimestamp, "timestamp", "J"},
  };
  // The row count is deduced from the array, so adding a row needs no other change here.
  LookUpFields(l, *this, "KVFieldsInfo: Unable to retrieve the VektKeyValue class", "KVFieldsInfo",
               "VektKeyValue", kRows);
}

PutFieldsInfo::PutFieldsInfo(IdLookup& l) {
  // Object types are spelled with their full package path, as in next, which refers to another
  // VektPut. Moving a class to another package breaks these rows even if its short name stays.
  static constexpr FieldRow<PutFieldsInfo> kRows[] = {
      {&PutFieldsInfo::FID_PUTkey, "key", "[B"},
      {&PutFieldsInfo::FID_PUTfamilies, "families", "[I"},
      {&PutFieldsInfo::FID_PUTcellsPerFamily, "cellsPerFamily", "[I"},
      {&PutFieldsInfo::FID_PUTrowTotalBytes, "rowTotalBytes", "J"},
      {&PutFieldsInfo::FID_PUTnumFamilies, "numFamilies", "I"},
      {&PutFieldsInfo::FID_PUTnumCells, "numCells", "I"},
      {&PutFieldsInfo::FID_PUTstatus, "status", "I"},
      {&PutFieldsInfo::FID_PUTtype, "type", "B"},
      {&PutFieldsInfo::FID_PUTrowTimeStamp, "rowTimeStamp", "J"},
      {&PutFieldsInfo::FID_PUTnext, "next", "Lcom/vekt/fs/jni/VektPut;"},
      {&PutFieldsInfo::FID_PUTtableUuid, "tableUuid", "[B"},
      {&PutFieldsInfo::FID_PUTisEncoded, "isEncoded", "Z"},
      {&PutFieldsInfo::FID_PUTencBuffers, "encBuffers", "[Ljava/nio/ByteBuffer;"},
      {&PutFieldsInfo::FID_PUTencPositions, "encPositions", "[I"},
      {&PutFieldsInfo::FID_PUTencLimits, "encLimits", "[I"},
      {&PutFieldsInfo::FID_PUTkeyvals, "keyvals", "[Lcom/vekt/fs/jni/VektKeyValue;"},
  };
  // The strings passed here only feed the failure lines; none of them selects the Java class.
  LookUpFields(l, *this, "PutFieldsInfo: Unable to retrieve the VektPut class", "PutFieldsInfo",
               "VektPut", kRows);
}

// FID_GETisEncoded is bound to isEncodedResult, while the similarly named member of PutFieldsInfo
// is bound to isEncoded.
GetFieldsInfo::GetFieldsInfo(IdLookup& l) {
  static constexpr FieldRow<GetFieldsInfo> kRows[] = {
      {&GetFieldsInfo::FID_GETrowConstraint, "rowConstraint",
       "Lcom/vekt/fs/jni/VektRowConstraint;"},
      {&GetFieldsInfo::FID_GETresult, "result", "Lcom/vekt/fs/jni/VektResult;"},
      {&GetFieldsInfo::FID_GETarenaAddr, "arenaAddr", "J"},
      {&GetFieldsInfo::FID_GETfilter, "filter", "[B"},
      {&GetFieldsInfo::FID_GETisEncoded, "isEncodedResult", "Z"},
      {&GetFieldsInfo::FID_GETkey, "key", "[B"},
  };
  LookUpFields(l, *this, "GetFieldsInfo: Unable to retrieve the VektGet class", "GetFieldsInfo",
               "VektGet", kRows);
}

// The rowConstraint id here is not interchangeable with the one in GetFieldsInfo: a field id
// belongs to the class it was looked up in, even when name and signature agree.
ScanFieldsInfo::ScanFieldsInfo(IdLookup& l) {
  static constexpr FieldRow<ScanFieldsInfo> kRows[] = {
      {&ScanFieldsInfo::FID_SCANrowConstraint, "rowConstraint",
       "Lcom/vekt/fs/jni/VektRowConstraint;"},
      {&ScanFieldsInfo::FID_SCANbatch, "batch", "I"},
      {&ScanFieldsInfo::FID_SCANcaching, "caching", "I"},
      {&ScanFieldsInfo::FID_SCANstopRow, "stopRow", "[B"},
      {&ScanFieldsInfo::FID_SCANfilter, "filter", "[B"},
      {&ScanFieldsInfo::FID_SCANshouldFlush, "shouldFlush", "Z"},
      {&ScanFieldsInfo::FID_SCANshouldDecompress, "shouldDecompress", "Z"},
      {&ScanFieldsInfo::FID_SCANstartRow, "startRow", "[B"},
  };
  LookUpFields(l, *this, "ScanFieldsInfo: Unable to retrieve the VektScan class", "ScanFieldsInfo",
               "VektScan", kRows);
}

RCFieldsInfo::RCFieldsInfo(IdLookup& l) {
  // "[[B" is an array of byte arrays, so columns is read as an object array whose elements are
  // byte arrays.
  static constexpr FieldRow<RCFieldsInfo> kRows[] = {
      {&RCFieldsInfo::FID_RCfamilies, "families", "[I"},
      {&RCFieldsInfo::FID_RCcolumnsPerFamily, "columnsPerFamily", "[I"},
      {&RCFieldsInfo::FID_RCcolumns, "columns", "[[B"},
      {&RCFieldsInfo::FID_RCnumFamilies, "numFamilies", "I"},
      {&RCFieldsInfo::FID_RCnumColumns, "numColumns", "I"},
      {&RCFieldsInfo::FID_RCminStamp, "minStamp", "J"},
      {&RCFieldsInfo::FID_RCmaxStamp, "maxStamp", "J"},
      {&RCFieldsInfo::FID_RCmaxVersions, "maxVersions", "I"},
      {&RCFieldsInfo::FID_RCgetDeletes, "getDeletes", "Z"},
      {&RCFieldsInfo::FID_RCidOnlyProjection, "idOnlyProjection", "Z"},
      {&RCFieldsInfo::FID_RCreadAllCfs, "readAllCfs", "Z"},
      {&RCFieldsInfo::FID_RCcomponentsOrdinalProjected, "componentsOrdinalProjected", "[I"},
      {&RCFieldsInfo::FID_RCnumComponentsOrdinalProjected, "numComponentsOrdinalProjected", "I"},
      {&RCFieldsInfo::FID_RCreadAllComponents, "readAllComponents", "Z"},
  };
  LookUpFields(l, *this, "RCFieldsInfo: Unable to retrieve the VektRowConstraint class",
               "RCFieldsInfo", "VektRowConstraint", kRows);
}

IncFieldsInfo::IncFieldsInfo(IdLookup& l) {
  // deltas and newValues are arrays of long, whereas timestamp is a single long.
  static constexpr FieldRow<IncFieldsInfo> kRows[] = {
      {&IncFieldsInfo::FID_INCRrowConstraint, "rowConstraint",
       "Lcom/vekt/fs/jni/VektRowConstraint;"},
      {&IncFieldsInfo::FID_INCRdeltas, "deltas", "[J"},
      {&IncFieldsInfo::FID_INCRnewValues, "newValues", "[J"},
      {&IncFieldsInfo::FID_INCRtimestamp, "timestamp", "J"},
      {&IncFieldsInfo::FID_INCRkey, "key", "[B"},
  };
  LookUpFields(l, *this, "IncFieldsInfo: Unable to retrieve the VektIncrement class",
               "IncFieldsInfo", "VektIncrement", kRows);
}

UpdateAndGetFieldsInfo::UpdateAndGetFieldsInfo(IdLookup& l) {
  static constexpr FieldRow<UpdateAndGetFieldsInfo> kRows[] = {
      {&UpdateAndGetFieldsInfo::FID_UAGstatus, "status", "I"},
      {&UpdateAndGetFieldsInfo::FID_UAGnumSuccess, "numSuccess", "I"},
      {&UpdateAndGetFieldsInfo::FID_UAGnumFailed, "numFailed", "I"},
      {&UpdateAndGetFieldsInfo::FID_UAGopType, "opType", "B"},
      {&UpdateAndGetFieldsInfo::FID_UAGconditionSuccess, "conditionSuccess", "Z"},
  };
  // A class failure says "the update result class", but a field failure says VektUpdateAndGet, so
  // a log search needs both.
  LookUpFields(l, *this, "UpdateAndGetFieldsInfo: Unable to retrieve the update result class",
               "UpdateAndGetFieldsInfo", "VektUpdateAndGet", kRows);
}

// Natives must use the accessor matching the row's signature, GetLongField for "J" and
// GetBooleanField for "Z"; JNI does not convert between them.
IndexSyncStateTrackerFieldsInfo::IndexSyncStateTrackerFieldsInfo(IdLookup& l) {
  static constexpr FieldRow<IndexSyncStateTrackerFieldsInfo> kRows[] = {
      {&IndexSyncStateTrackerFieldsInfo::JFID_estimatedWaitMs, "estimatedWaitMs", "J"},
      {&IndexSyncStateTrackerFieldsInfo::JFID_jniPtr, "jniPtr", "J"},
      {&IndexSyncStateTrackerFieldsInfo::JFID_haveIndexesSynced, "haveIndexesSynced", "Z"},
  };
  LookUpFields(
      l, *this,
      "IndexSyncStateTrackerFieldsInfo: Unable to retrieve the IndexSyncStateTracker class",
      "IndexSyncStateTrackerFieldsInfo", "IndexSyncStateTracker", kRows);
}

// FID_RESULTisRowDel is bound to the Java field isDelete. bbuf is a ByteBuffer object and bufBytes
// a plain byte array, so the two need different JNI calls.
ResultFieldsInfo::ResultFieldsInfo(IdLookup& l) {
  static constexpr FieldRow<ResultFieldsInfo> kRows[] = {
      {&ResultFieldsInfo::FID_RESULTbufSize, "bufSize", "I"},
      {&ResultFieldsInfo::FID_RESULTisRowDel, "isDelete", "Z"},
      {&ResultFieldsInfo::FID_RESULTkeyLength, "keyLength", "I"},
      {&ResultFieldsInfo::FID_RESULTfamilyOffsets, "familyOffsets", "[I"},
      {&ResultFieldsInfo::FID_RESULTcfIds, "cfIds", "[I"},
      {&ResultFieldsInfo::FID_RESULTbbuf, "bbuf", "Ljava/nio/ByteBuffer;"},
      {&ResultFieldsInfo::FID_RESULTbufBytes, "bufBytes", "[B"},
  };
  LookUpFields(l, *this, "ResultFieldsInfo: Unable to retrieve the VektResult class",
               "ResultFieldsInfo", "VektResult", kRows);
}

namespace {

// One cache per kind, each with its own mutex.
template <typename Info>
IdCache<Info>& CacheOf() {
  // Each Info type instantiates its own static, constructed on first use; C++ makes that
  // construction safe when threads race to it.
  static IdCache<Info> cache;
  return cache;
}

}  // namespace

// Defines the static GetInfo that the header declares, with the struct's name standing in for the
// return type, the scope and the cache type.
#define VEKT_INFO(Info)                                    \
  const Info* Info::GetInfo(JNIEnv* env, jobject object) { \
    return CacheOf<Info>().Get(env, object);               \
  }
// A struct that declares GetInfo needs a line here, or its callers fail to link.
VEKT_INFO(KVFieldsInfo)
VEKT_INFO(PutFieldsInfo)
VEKT_INFO(GetFieldsInfo)
VEKT_INFO(ScanFieldsInfo)
VEKT_INFO(RCFieldsInfo)
VEKT_INFO(IncFieldsInfo)
VEKT_INFO(UpdateAndGetFieldsInfo)
VEKT_INFO(IndexSyncStateTrackerFieldsInfo)
VEKT_INFO(ResultFieldsInfo)
#undef VEKT_INFO

const PutFieldsInfo* PutFieldsInfo::GetInfoForElements(JNIEnv* env, jobjectArray puts) {
  // Uses the same cache object as PutFieldsInfo::GetInfo, so single puts and arrays of puts share
  // one set of ids.
  return CacheOf<PutFieldsInfo>().GetForElements(env, puts);
}

const KVFieldsInfo* KVFieldsInfo::GetInfoForElements(JNIEnv* env, jobjectArray cells) {
  return CacheOf<KVFieldsInfo>().GetForElements(env, cells);
}

const GetFieldsInfo* GetFieldsInfo::GetInfoForElements(JNIEnv* env, jobjectArray gets) {
  return CacheOf<GetFieldsInfo>().GetForElements(env, gets);
}

const ResultFieldsInfo* ResultFieldsInfo::GetInfoForElements(JNIEnv* env, jobjectArray results) {
  return CacheOf<ResultFieldsInfo>().GetForElements(env, results);
}

}  // namespace vekt::fs
