package com.vekt.fs.jni;

// The Java file-system client's natives.
public class ZazeRavent {
  public native void forceLocalResolution(long clntPtr);
  public static native int initSpoofedUser(String spoofedUser, int spoofedUid,
      String spoofedGroup, int spoofedGid);
  public static native void cleanup();
  public static native int getNumRAPages();
  public static native int getNumAvailRAPages();
}
