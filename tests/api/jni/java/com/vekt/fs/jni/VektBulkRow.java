package com.vekt.fs.jni;

import java.nio.ByteBuffer;

// A row to bulk-load whose families are already encoded: record i holds family familyIdList[i].
public class VektBulkRow {
  public byte[] key;
  public int[] familyIdList;
  public ByteBuffer[] recordList;
  public int nFamilies;

  VektBulkRow(String key, int[] ids, ByteBuffer[] records) {
    this.key = key.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    this.familyIdList = ids;
    this.recordList = records;
    this.nFamilies = ids.length;
  }
}
