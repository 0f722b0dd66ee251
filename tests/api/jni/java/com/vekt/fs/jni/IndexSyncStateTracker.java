package com.vekt.fs.jni;

// A wait for a table's secondary indexes: the native tracker's handle and what its last poll said.
public class IndexSyncStateTracker {
  public long jniPtr;
  public boolean haveIndexesSynced;
  public long estimatedWaitMs = -7;
}
