package com.vekt.fs.jni;

// What the tests do to the process that the natives alone cannot: join the tests' secure cluster
// and choose the ticket that the process presents.
public final class TestSupport {
  private TestSupport() {}

  public static native void joinSecureCluster();
  public static native void useTicket(int uid, boolean forged);
}
