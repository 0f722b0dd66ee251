#include "api/jni/table/table_fields.h"

#include "api/jni/runtime/id_cache.h"

namespace vekt::fs {

// The failure line of a field of one cache, naming the cache, the field and the class.
#define VEKT_FIELD(cache, javaClass, name, signature) \
  l.Field(name, signature,                            \
          cache ": Unable to obtain " name " field ID of the " javaClass " class from Java")

KVFieldsInfo::KVFieldsInfo(IdLookup& l) {
  l.Class("KVFieldsInfo: Unable to retrieve the VektKeyValue class");
#define KV(name, signature) VEKT_FIELD("KVFieldsInfo", "VektKeyValue", name, signature)
  FID_KVbytebuf = KV("serializedKeyValue", "[B");
  FID_KVcoffset = KV("columnOff", "I");
  FID_KVvoffset = KV("valueOff", "I");
  FID_KVclength = KV("columnLen", "I");
  FID_KVvlength = KV("valueLen", "I");
  FID_KVvalue = KV("value", "[B");
  FID_KVqualifier = KV("qualifier", "[B");
  FID_KVfirstCell = KV("firstCell", "Z");
  FID_KVlastCell = KV("lastCell", "Z");
  FID_KVdeleteColumn = KV("deleteColumn", "Z");
  FID_KVtimestamp = KV("timestamp", "J");
#undef KV
}

PutFieldsInfo::PutFieldsInfo(IdLookup& l) {
  l.Class("PutFieldsInfo: Unable to retrieve the VektPut class");
#define PUT(name, signature) VEKT_FIELD("PutFieldsInfo", "VektPut", name, signature)
  FID_PUTkey = PUT("key", "[B");
  FID_PUTfamilies = PUT("families", "[I");
  FID_PUTcellsPerFamily = PUT("cellsPerFamily", "[I");
  FID_PUTrowTotalBytes = PUT("rowTotalBytes", "J");
  FID_PUTnumFamilies = PUT("numFamilies", "I");
  FID_PUTnumCells = PUT("numCells", "I");
  FID_PUTstatus = PUT("status", "I");
  FID_PUTtype = PUT("type", "B");
  FID_PUTrowTimeStamp = PUT("rowTimeStamp", "J");
  FID_PUTnext = PUT("next", "Lcom/vekt/fs/jni/VektPut;");
  FID_PUTtableUuid = PUT("tableUuid", "[B");
  FID_PUTisEncoded = PUT("isEncoded", "Z");
  FID_PUTencBuffers = PUT("encBuffers", "[Ljava/nio/ByteBuffer;");
  FID_PUTencPositions = PUT("encPositions", "[I");
  FID_PUTencLimits = PUT("encLimits", "[I");
  FID_PUTkeyvals = PUT("keyvals", "[Lcom/vekt/fs/jni/VektKeyValue;");
#undef PUT
}

GetFieldsInfo::GetFieldsInfo(IdLookup& l) {
  l.Class("GetFieldsInfo: Unable to retrieve the VektGet class");
#define GET(name, signature) VEKT_FIELD("GetFieldsInfo", "VektGet", name, signature)
  FID_GETrowConstraint = GET("rowConstraint", "Lcom/vekt/fs/jni/VektRowConstraint;");
  FID_GETresult = GET("result", "Lcom/vekt/fs/jni/VektResult;");
  FID_GETarenaAddr = GET("arenaAddr", "J");
  FID_GETfilter = GET("filter", "[B");
  FID_GETisEncoded = GET("isEncodedResult", "Z");
  FID_GETkey = GET("key", "[B");
#undef GET
}

ScanFieldsInfo::ScanFieldsInfo(IdLookup& l) {
  l.Class("ScanFieldsInfo: Unable to retrieve the VektScan class");
#define SCAN(name, signature) VEKT_FIELD("ScanFieldsInfo", "VektScan", name, signature)
  FID_SCANrowConstraint = SCAN("rowConstraint", "Lcom/vekt/fs/jni/VektRowConstraint;");
  FID_SCANbatch = SCAN("batch", "I");
  FID_SCANcaching = SCAN("caching", "I");
  FID_SCANstopRow = SCAN("stopRow", "[B");
  FID_SCANfilter = SCAN("filter", "[B");
  FID_SCANshouldFlush = SCAN("shouldFlush", "Z");
  FID_SCANshouldDecompress = SCAN("shouldDecompress", "Z");
  FID_SCANstartRow = SCAN("startRow", "[B");
#undef SCAN
}

RCFieldsInfo::RCFieldsInfo(IdLookup& l) {
  l.Class("RCFieldsInfo: Unable to retrieve the VektRowConstraint class");
#define RC(name, signature) VEKT_FIELD("RCFieldsInfo", "VektRowConstraint", name, signature)
  FID_RCfamilies = RC("families", "[I");
  FID_RCcolumnsPerFamily = RC("columnsPerFamily", "[I");
  FID_RCcolumns = RC("columns", "[[B");
  FID_RCnumFamilies = RC("numFamilies", "I");
  FID_RCnumColumns = RC("numColumns", "I");
  FID_RCminStamp = RC("minStamp", "J");
  FID_RCmaxStamp = RC("maxStamp", "J");
  FID_RCmaxVersions = RC("maxVersions", "I");
  FID_RCgetDeletes = RC("getDeletes", "Z");
  FID_RCidOnlyProjection = RC("idOnlyProjection", "Z");
  FID_RCreadAllCfs = RC("readAllCfs", "Z");
  FID_RCcomponentsOrdinalProjected = RC("componentsOrdinalProjected", "[I");
  FID_RCnumComponentsOrdinalProjected = RC("numComponentsOrdinalProjected", "I");
  FID_RCreadAllComponents = RC("readAllComponents", "Z");
#undef RC
}

IncFieldsInfo::IncFieldsInfo(IdLookup& l) {
  l.Class("IncFieldsInfo: Unable to retrieve the VektIncrement class");
#define INC(name, signature) VEKT_FIELD("IncFieldsInfo", "VektIncrement", name, signature)
  FID_INCRrowConstraint = INC("rowConstraint", "Lcom/vekt/fs/jni/VektRowConstraint;");
  FID_INCRdeltas = INC("deltas", "[J");
  FID_INCRnewValues = INC("newValues", "[J");
  FID_INCRtimestamp = INC("timestamp", "J");
  FID_INCRkey = INC("key", "[B");
#undef INC
}

UpdateAndGetFieldsInfo::UpdateAndGetFieldsInfo(IdLookup& l) {
  l.Class("UpdateAndGetFieldsInfo: Unable to retrieve the update result class");
#define UAG(name, signature) \
  VEKT_FIELD("UpdateAndGetFieldsInfo", "VektUpdateAndGet", name, signature)
  FID_UAGstatus = UAG("status", "I");
  FID_UAGnumSuccess = UAG("numSuccess", "I");
  FID_UAGnumFailed = UAG("numFailed", "I");
  FID_UAGopType = UAG("opType", "B");
  FID_UAGconditionSuccess = UAG("conditionSuccess", "Z");
#undef UAG
}

IndexSyncStateTrackerFieldsInfo::IndexSyncStateTrackerFieldsInfo(IdLookup& l) {
  l.Class("IndexSyncStateTrackerFieldsInfo: Unable to retrieve the IndexSyncStateTracker class");
#define ISST(name, signature) \
  VEKT_FIELD("IndexSyncStateTrackerFieldsInfo", "IndexSyncStateTracker", name, signature)
  JFID_estimatedWaitMs = ISST("estimatedWaitMs", "J");
  JFID_jniPtr = ISST("jniPtr", "J");
  JFID_haveIndexesSynced = ISST("haveIndexesSynced", "Z");
#undef ISST
}

ResultFieldsInfo::ResultFieldsInfo(IdLookup& l) {
  l.Class("ResultFieldsInfo: Unable to retrieve the VektResult class");
#define RESULT(name, signature) VEKT_FIELD("ResultFieldsInfo", "VektResult", name, signature)
  FID_RESULTbufSize = RESULT("bufSize", "I");
  FID_RESULTisRowDel = RESULT("isDelete", "Z");
  FID_RESULTkeyLength = RESULT("keyLength", "I");
  FID_RESULTfamilyOffsets = RESULT("familyOffsets", "[I");
  FID_RESULTcfIds = RESULT("cfIds", "[I");
  FID_RESULTbbuf = RESULT("bbuf", "Ljava/nio/ByteBuffer;");
  FID_RESULTbufBytes = RESULT("bufBytes", "[B");
#undef RESULT
}

#undef VEKT_FIELD

// One cache per kind, each with its own mutex.
#define VEKT_INFO(Info)                                    \
  const Info* Info::GetInfo(JNIEnv* env, jobject object) { \
    static IdCache<Info> cache;                            \
    return cache.Get(env, object);                         \
  }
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

}  // namespace vekt::fs
