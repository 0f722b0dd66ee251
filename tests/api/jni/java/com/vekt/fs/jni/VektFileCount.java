package com.vekt.fs.jni;

// The entries of a tree by type.
public class VektFileCount {
  public final long[] counts;

  public VektFileCount(long total, long directories, long files, long symlinks, long vollinks,
      long devices, long kvstores, long size) {
    counts = new long[] {total, directories, files, symlinks, vollinks, devices, kvstores, size};
  }

  @Override
  public String toString() {
    return java.util.Arrays.toString(counts);
  }
}
