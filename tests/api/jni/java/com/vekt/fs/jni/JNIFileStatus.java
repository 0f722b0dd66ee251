package com.vekt.fs.jni;

// The status of one entry, as the natives build it.
public class JNIFileStatus {
  public final Object[] values;

  public JNIFileStatus(long length, boolean isDir, boolean isTable, boolean isFile,
      int replication, long blockSize, long mtime, long atime, short mode, String owner,
      String group, String authority, String symlink, String path, boolean compressed,
      String compression, boolean hasAce, int cid, int cinum, int uniq, String volume,
      int volCid, int volCinum, int volUniq, int volLinkType, boolean wireSecure, boolean audit,
      int nlink, String type, String subType, int parentCid, int parentCinum, int parentUniq,
      int major, int minor, long nblocks, long ctime, long reserved, boolean diskFlush) {
    values = new Object[] {length, isDir, isTable, isFile, replication, blockSize, mtime, atime,
        mode, owner, group, authority, symlink, path, compressed, compression, hasAce, cid, cinum,
        uniq, volume, volCid, volCinum, volUniq, volLinkType, wireSecure, audit, nlink, type,
        subType, parentCid, parentCinum, parentUniq, major, minor, nblocks, ctime, reserved,
        diskFlush};
  }

  // The short form of a listed entry.
  public JNIFileStatus(int cid, int cinum, int uniq, String path, String type, boolean isDir,
      boolean isFile, long mtime, long ctime, long cookie, String authority) {
    values = new Object[] {cid, cinum, uniq, path, type, isDir, isFile, mtime, ctime, cookie,
        authority};
  }
}
