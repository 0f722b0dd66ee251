package com.vekt.fs.jni;

// What the tests do to the process that the natives alone cannot: join the tests' secure cluster,
// choose the ticket that the process presents, and hold native memory.
public final class TestSupport {
  private TestSupport() {}

  public static native void joinSecureCluster();
  public static native void useTicket(int uid, boolean forged);

  // Zeroed native memory that is never freed, and a 64-bit word of it.
  public static native long allocate(int size);
  public static native long readLong(long address);
}
