package com.vekt.fs.jni;

// What a conditional change of a document row reports: its status, whether its condition held,
// and how many rows of the last reply were applied and how many failed.
public class VektUpdateAndGet {
  public int status = -7;
  public int numSuccess = -7;
  public int numFailed = -7;
  public byte opType;
  public boolean conditionSuccess = true;

  public String toString() {
    return status + "/" + conditionSuccess + "/" + numSuccess + "/" + numFailed;
  }
}
