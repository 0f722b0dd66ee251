package com.vekt.fs.jni;

// The outcome of a tiering operation.
public class JNIFileTierStatus {
  public final int tierOpStatus;
  public final String gw;
  public final long shaHigh;
  public final long shaLow;
  public final long uniq;
  public final String message;
  public final int cf;
  public final int ff;
  public final int tf;
  public final int retOpcode;

  public JNIFileTierStatus(int tierOpStatus, String gw, long shaHigh, long shaLow, long uniq,
      String message, int cf, int ff, int tf, int retOpcode) {
    this.tierOpStatus = tierOpStatus;
    this.gw = gw;
    this.shaHigh = shaHigh;
    this.shaLow = shaLow;
    this.uniq = uniq;
    this.message = message;
    this.cf = cf;
    this.ff = ff;
    this.tf = tf;
    this.retOpcode = retOpcode;
  }

  @Override
  public String toString() {
    return tierOpStatus + " " + gw + " " + Long.toHexString(shaHigh) + " "
        + Long.toHexString(shaLow) + " " + uniq + " " + message + " " + cf + " " + ff + " " + tf
        + " " + retOpcode;
  }
}
