package com.vekt.fs.jni;

// Reaches the natives' runtime directly: the result-object reporter, the thread user and the
// class cache.
public final class RuntimeProbe {
  private RuntimeProbe() {}

  // A fid is written when `cid` is not negative.
  public static native void fillError(int error, Object result, String trailPath, long cid,
      long cinum, long uniq, int securityPolicyId);
  public static native void setFilePtr(Object result, long fileptr);

  // As a client of a secure cluster, which may impersonate, or of one that is not.
  public static native int setThreadUser(boolean secure, Object userInfo);
  public static native int setThreadUserFromCreds(int uid, int[] gids);
  // "none", or "uid=U gids=G,.. msg=N" with the message's length.
  public static native String threadUser();
  // Fills a user-info object for a name, as the user-info native does.
  public static native int getUserInfo(Object userInfo);

  // Makes the process's shared segment; "pages=N ra=M" of it, and whether a buffer lies in it.
  public static native int initShmem(int pages, int raPages);
  public static native String shmemCounts();
  public static native boolean inShmem(java.nio.ByteBuffer buffer);
  // "heap=N segment=M lost=L": the pages of the heap pool in use, the free pages of the segment and
  // those of its pages kept from reuse for good.
  public static native String poolCounts();

  // The type's name for a negative subtype, else the subtype's.
  public static native String typeName(int type, int subType);
  // "error:id" of a user or group name, and the name of an id.
  public static native String idOf(String name, boolean user);
  public static native String nameOf(int id, boolean user);

  // A tier status with fixed values, with or without its two strings.
  public static native Object tierStatus(boolean withStrings);

  // One digit per value-class cache, 1 when complete.
  public static native String valueCaches();

  // The status of an entry with fixed attributes: a table when `table`, else a directory
  // reached through a volume link. `client` is a client handle.
  public static native JNIFileStatus fileStatus(long client, boolean table, String path,
      boolean needSlashVekt, String pathname, String auth);
  public static native JNIBlockLocation blockLocation(String[] hosts, int[] ports, String master);
  // "result:type".
  public static native String compressionId(String name);
  public static native String compressionName(int type);
  // Fills the object from an open file's handle; returns the file's size.
  public static native long fillInodeAttributes(InodeAttributes attributes, long filePtr);
  // The eight figures of a count of entries of these types; a negative type is no record.
  public static native long[] fileCounts(int[] types);

  public static native int cacheClasses();
  public static native void unRefClasses();
  public static native void classesInUse();
  // One letter per class entry: 1 when set.
  public static native String cachedClasses();
}
