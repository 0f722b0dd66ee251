// The field ids of the Java objects that the table natives read and fill: cells, puts, gets,
// scans, row constraints, increments, update results, index-sync trackers and results. Each
// Info(env, object) builds its ids from the object's class at the first call, under a mutex of its
// own, and answers them, or null: for a null object, for an object of another class once they are
// built, and for an object whose class lacks a field (one ERROR line naming it; the next object of
// another class may build them). Nothing is left pending. Any thread.
#pragma once

#include <jni.h>

namespace vekt::fs {

class IdLookup;

struct KVFieldsInfo {
  jfieldID FID_KVtimestamp, FID_KVbytebuf, FID_KVcoffset, FID_KVclength, FID_KVvoffset,
      FID_KVvlength, FID_KVvalue, FID_KVqualifier, FID_KVfirstCell, FID_KVlastCell,
      FID_KVdeleteColumn;
  explicit KVFieldsInfo(IdLookup& l);
  static const KVFieldsInfo* GetInfo(JNIEnv* env, jobject row);
  // The ids for every element of `cells` at once, or null: see IdCache::GetForElements.
  static const KVFieldsInfo* GetInfoForElements(JNIEnv* env, jobjectArray cells);
};

struct PutFieldsInfo {
  jfieldID FID_PUTkeyvals, FID_PUTnumCells, FID_PUTnumFamilies, FID_PUTkey, FID_PUTfamilies,
      FID_PUTcellsPerFamily, FID_PUTrowTotalBytes, FID_PUTstatus, FID_PUTtype, FID_PUTrowTimeStamp,
      FID_PUTnext, FID_PUTtableUuid, FID_PUTisEncoded, FID_PUTencBuffers, FID_PUTencPositions,
      FID_PUTencLimits;
  explicit PutFieldsInfo(IdLookup& l);
  static const PutFieldsInfo* GetInfo(JNIEnv* env, jobject put);
  // The ids for every element of `puts` at once, or null: see IdCache::GetForElements.
  static const PutFieldsInfo* GetInfoForElements(JNIEnv* env, jobjectArray puts);
};

struct GetFieldsInfo {
  jfieldID FID_GETrowConstraint, FID_GETkey, FID_GETresult, FID_GETarenaAddr, FID_GETfilter,
      FID_GETisEncoded;
  explicit GetFieldsInfo(IdLookup& l);
  static const GetFieldsInfo* GetInfo(JNIEnv* env, jobject get);
  // The ids for every element of `gets` at once, or null: see IdCache::GetForElements.
  static const GetFieldsInfo* GetInfoForElements(JNIEnv* env, jobjectArray gets);
};

struct ScanFieldsInfo {
  jfieldID FID_SCANrowConstraint, FID_SCANstartRow, FID_SCANstopRow, FID_SCANbatch, FID_SCANcaching,
      FID_SCANfilter, FID_SCANshouldFlush, FID_SCANshouldDecompress;
  explicit ScanFieldsInfo(IdLookup& l);
  static const ScanFieldsInfo* GetInfo(JNIEnv* env, jobject scan);
};

struct RCFieldsInfo {
  jfieldID FID_RCfamilies, FID_RCcolumnsPerFamily, FID_RCcolumns, FID_RCnumFamilies,
      FID_RCnumColumns, FID_RCmaxVersions, FID_RCminStamp, FID_RCmaxStamp, FID_RCgetDeletes,
      FID_RCidOnlyProjection, FID_RCreadAllCfs, FID_RCcomponentsOrdinalProjected,
      FID_RCnumComponentsOrdinalProjected, FID_RCreadAllComponents;
  explicit RCFieldsInfo(IdLookup& l);
  static const RCFieldsInfo* GetInfo(JNIEnv* env, jobject rc);
};

struct IncFieldsInfo {
  jfieldID FID_INCRrowConstraint, FID_INCRkey, FID_INCRdeltas, FID_INCRnewValues, FID_INCRtimestamp;
  explicit IncFieldsInfo(IdLookup& l);
  static const IncFieldsInfo* GetInfo(JNIEnv* env, jobject inc);
};

struct UpdateAndGetFieldsInfo {
  jfieldID FID_UAGstatus, FID_UAGnumSuccess, FID_UAGnumFailed, FID_UAGopType,
      FID_UAGconditionSuccess;
  explicit UpdateAndGetFieldsInfo(IdLookup& l);
  static const UpdateAndGetFieldsInfo* GetInfo(JNIEnv* env, jobject uag);
};

struct IndexSyncStateTrackerFieldsInfo {
  jfieldID JFID_estimatedWaitMs, JFID_jniPtr, JFID_haveIndexesSynced;
  explicit IndexSyncStateTrackerFieldsInfo(IdLookup& l);
  static const IndexSyncStateTrackerFieldsInfo* GetInfo(JNIEnv* env, jobject isst);
};

struct ResultFieldsInfo {
  jfieldID FID_RESULTbufBytes, FID_RESULTbufSize, FID_RESULTkeyLength, FID_RESULTfamilyOffsets,
      FID_RESULTcfIds, FID_RESULTisRowDel, FID_RESULTbbuf;
  explicit ResultFieldsInfo(IdLookup& l);
  static const ResultFieldsInfo* GetInfo(JNIEnv* env, jobject result);
  // The ids for every element of `results` at once, or null: see IdCache::GetForElements.
  static const ResultFieldsInfo* GetInfoForElements(JNIEnv* env, jobjectArray results);
};

}  // namespace vekt::fs
