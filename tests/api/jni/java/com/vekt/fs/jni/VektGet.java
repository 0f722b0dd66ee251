package com.vekt.fs.jni;

// One row to read: its key, what of it to return, an optional serialized filter, and the object
// that receives it.
public class VektGet {
  public byte[] key;
  public VektRowConstraint rowConstraint;
  public VektResult result = new VektResult();
  public long arenaAddr;
  public byte[] filter;
  public boolean isEncodedResult;

  VektGet(String key, VektRowConstraint rc) {
    this.key = key.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    this.rowConstraint = rc;
  }
}
