package com.vekt.fs.jni;

// The capacity and use of a cluster.
public class JNIFsStatus {
  public final long capacity;
  public final long used;
  public final long remaining;

  public JNIFsStatus(long capacity, long used, long remaining) {
    this.capacity = capacity;
    this.used = used;
    this.remaining = remaining;
  }

  @Override
  public String toString() {
    return capacity + " " + used + " " + remaining;
  }
}
