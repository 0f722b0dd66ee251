package com.vekt.fs.jni;

// The table natives that the Java table client calls.
public final class VektTableTools {
  private VektTableTools() {}

  public static native int GetRPC(long clntPtr, long filePtr, VektGet[] gets, boolean shouldFlush,
      boolean doMultiGet, VektUserInfo userInfo);

  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);

  public static native long GetLastUpdateTime(long filePtr);

  public static native long GetScanner(long clntPtr, long filePtr, VektScan scan,
      VektUserInfo userInfo);

  public static native int ScanNext(long clntPtr, long filePtr, long scannerPtr, int numRows,
      VektResult[] results, VektUserInfo userInfo);

  public static native int ScannerClose(long clntPtr, long filePtr, long scannerPtr);

  public static native byte[] GetSchema(long clntPtr, long filePtr, long version);

  public static native String GetColumnFamilyName(long clntPtr, long filePtr, int id,
      JNIErrorValue errorValue);

  public static native int GetColumnFamilyId(long clntPtr, long filePtr, String name,
      JNIErrorValue errorValue);

  public static native int PutOrDeleteRPC(long clntPtr, long filePtr, VektPut[] puts,
      boolean shouldBlock, boolean shouldFlush, boolean isRowMut, VektUserInfo userInfo);

  public static native int FlushPuts(long clntPtr, long filePtr);

  public static native int IncrementRPC(long clntPtr, long filePtr, VektIncrement inc,
      boolean shouldFlush, VektUserInfo userInfo);

  public static native int AppendRPC(long clntPtr, long filePtr, VektPut put, boolean needResult,
      boolean shouldFlush, VektUserInfo userInfo);

  public static native int CheckAndPutOrDeleteRPC(long clntPtr, long filePtr, byte[] key,
      boolean useCf, int familyId, byte[] column, byte[] value, VektPut put, boolean shouldFlush,
      VektUserInfo userInfo);

  public static native int UpdateAndGetRPC(long clntPtr, long filePtr, byte[] key, boolean useCf,
      boolean checkForNonExist, VektRowConstraint checkConstraint, byte[] filter, VektPut[] puts,
      boolean shouldFlush, VektUserInfo userInfo);

  public static native long GetBulkLoader(long clntPtr, long filePtr, byte[] tableUuid,
      VektUserInfo userInfo);

  public static native int BulkLoaderAppend(long clntPtr, long filePtr, long loader,
      VektPut[] puts, VektUserInfo userInfo);

  public static native int BulkLoaderAppendEncoded(long clntPtr, long filePtr, long loader,
      Object[] rows);

  public static native int BulkLoaderClose(long clntPtr, long filePtr, long loader);

  public static native int CreateJNISyncStateTracker(long clntPtr, long filePtr,
      IndexSyncStateTracker tracker, byte[][] startKeys, byte[][] endKeys, long maxTs);

  public static native int CheckIndexSyncState(IndexSyncStateTracker tracker, long jniPtr);

  public static native int ReleaseJNISyncStateTracker(long jniPtr);

  public static native boolean HasSecondaryIndex(long clntPtr, long filePtr);

  public static native int CheckAndReplaceOrDeleteRPC(long clntPtr, long filePtr,
      java.nio.ByteBuffer key, java.nio.ByteBuffer[] records, int[] familyIds,
      byte[] rowConstraint, java.nio.ByteBuffer condition, boolean shouldFlush, boolean isDelete,
      VektUpdateAndGet uag, VektUserInfo userInfo);

  public static native int CheckAndMutateRPC(long clntPtr, long filePtr, java.nio.ByteBuffer key,
      java.nio.ByteBuffer[] mutations, int[] familyIds, byte[] rowConstraint,
      java.nio.ByteBuffer condition, boolean shouldFlush, VektUpdateAndGet uag,
      VektUserInfo userInfo);

  public static native int UpdateRecordRPC(long clntPtr, long filePtr, java.nio.ByteBuffer key,
      java.nio.ByteBuffer[] mutations, int[] familyIds, byte[] rowConstraint, boolean shouldFlush,
      VektUpdateAndGet uag, VektUserInfo userInfo);
}
