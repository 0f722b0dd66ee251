package com.vekt.fs.jni;

// A scan of the rows in [startRow, stopRow), an empty key no bound.
public class VektScan {
  public VektRowConstraint rowConstraint;
  public int batch;
  public int caching;
  public byte[] startRow = new byte[0];
  public byte[] stopRow = new byte[0];
  public byte[] filter;
  public boolean shouldFlush;
  public boolean shouldDecompress;

  VektScan(String start, String stop, VektRowConstraint rc) {
    startRow = start.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    stopRow = stop.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    rowConstraint = rc;
  }
}
