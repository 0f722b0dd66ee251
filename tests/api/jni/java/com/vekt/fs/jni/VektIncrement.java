package com.vekt.fs.jni;

// Counter increments of one row: the columns in the row constraint, one delta each, and what the
// natives write back: the new values and the row's time.
public class VektIncrement {
  public VektRowConstraint rowConstraint;
  public byte[] key;
  public long[] deltas;
  public long[] newValues;
  public long timestamp = -7;

  VektIncrement(String key, VektRowConstraint rc, long... deltas) {
    this.key = key.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    this.rowConstraint = rc;
    this.deltas = deltas;
  }
}
