package com.vekt.fs.jni;

// What the tests do to the process that the natives alone cannot: join the tests' secure cluster,
// choose the ticket that the process presents, hold native memory, make the machine's functions
// fail or count the reads of fields, and print the trace.
public final class TestSupport {
  private TestSupport() {}

  public static native void joinSecureCluster();
  public static native void useTicket(int uid, boolean forged);

  // Zeroed native memory that is never freed, and a 64-bit word of it.
  public static native long allocate(int size);
  public static native long readLong(long address);

  // The calling thread's next calls of the JNI function `function` (NewStringUTF,
  // GetStringUTFChars, NewByteArray, GetByteArrayElements or GetIntArrayElements) fail once,
  // after `skip` that succeed, as they fail when memory runs out. restoreJni() gives the thread
  // the machine's functions back and says whether the failure came.
  public static native void failJni(String function, int skip);
  public static native boolean restoreJni();

  // Prints the trace records that wait in the process's buffers.
  public static native void printTrace();

  // Counts the reads of `fields` through JNI by every thread of the process, until
  // stopCountingReads(), which answers their counts in the same order.
  public static native void countReads(java.lang.reflect.Field[] fields);
  public static native long[] stopCountingReads();

  // Writes the table natives' debug lines.
  public static native void traceTableNatives();
}
