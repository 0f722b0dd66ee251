package com.vekt.fs.jni;

// Whether the role library knows a role.
public final class ZazeRAVNative {
  private ZazeRAVNative() {}

  public static native boolean validateRolePresence(String role);
}
