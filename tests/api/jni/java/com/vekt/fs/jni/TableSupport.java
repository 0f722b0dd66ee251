package com.vekt.fs.jni;

// Table handles for the scenarios, as the open-table natives of the client class give them out,
// and fills of result objects from rows that no table served.
public final class TableSupport {
  private TableSupport() {}

  // The held inode of the table at `path`, or minus the error.
  public static native long openTable(long clntPtr, String path);
  // The process's count of tablet descriptors that the tablet natives obtained.
  public static native long tabletEntriesFetched();

  // A result filled from a scanned row, and from a stored row of `buf`, made from these values.
  public static native int fillScanned(VektResult r, byte[] row, int keyLength, int rowLength,
      int[] ids, int[] lengths);
  public static native int fillStored(VektResult r, byte[] buf, int keyLength, boolean isDelete,
      int[] ids, int[] lengths);
}
