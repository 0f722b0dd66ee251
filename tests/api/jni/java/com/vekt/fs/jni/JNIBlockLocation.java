package com.vekt.fs.jni;

import java.util.Arrays;

// Where one chunk of a file lies.
public class JNIBlockLocation {
  public final String[] names;
  public final String[] hosts;
  public final String master;
  public final long offset;
  public final long len;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final long nDiskBlocks;

  public JNIBlockLocation(String[] names, String[] hosts, String master, long offset, long len,
      int cid, int cinum, int uniq, long nDiskBlocks) {
    this.names = names;
    this.hosts = hosts;
    this.master = master;
    this.offset = offset;
    this.len = len;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.nDiskBlocks = nDiskBlocks;
  }

  @Override
  public String toString() {
    return Arrays.toString(names) + " " + Arrays.toString(hosts) + " " + master + " " + offset
        + " " + len + " " + Integer.toUnsignedString(cid) + "." + cinum + "." + uniq + " "
        + nDiskBlocks;
  }
}
