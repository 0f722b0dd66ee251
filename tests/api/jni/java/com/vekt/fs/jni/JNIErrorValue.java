package com.vekt.fs.jni;

// What a native reports besides its result.
public class JNIErrorValue {
  public int error;
  public int securityPolicyId;
  public long fileptr;
  public String fid;
  public String trailpath;

  @Override
  public String toString() {
    return "error=" + error + " policy=" + securityPolicyId + " fid=" + fid + " trail=" + trailpath;
  }
}
