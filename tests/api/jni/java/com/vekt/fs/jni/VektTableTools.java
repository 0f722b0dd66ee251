package com.vekt.fs.jni;

// The table natives that the Java table client calls.
public final class VektTableTools {
  private VektTableTools() {}

  public static native int GetRPC(long clntPtr, long filePtr, VektGet[] gets, boolean shouldFlush,
      boolean doMultiGet, VektUserInfo userInfo);

  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);
}
