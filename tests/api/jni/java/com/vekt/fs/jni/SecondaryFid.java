package com.vekt.fs.jni;

// The chunk that the last read of a file ended in, which the next read starts from.
public class SecondaryFid {
  public int cid;
  public int cinum;
  public int uniq;
  public long offset;

  @Override
  public String toString() {
    return offset + ":" + Integer.toUnsignedString(cid) + "." + Integer.toUnsignedString(cinum)
        + "." + Integer.toUnsignedString(uniq);
  }
}
