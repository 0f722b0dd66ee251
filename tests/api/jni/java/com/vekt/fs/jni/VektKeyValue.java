package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;

// One cell of a put: in the sync layout the column name and the value are slices of
// `serializedKeyValue`; in the async layout they are `qualifier` and `value`.
public class VektKeyValue {
  public byte[] serializedKeyValue;
  public int columnOff;
  public int columnLen;
  public int valueOff;
  public int valueLen;
  public byte[] qualifier;
  public byte[] value;
  public boolean firstCell = true;
  public boolean lastCell = true;
  public boolean deleteColumn;
  public long timestamp = Long.MAX_VALUE;

  // The column and value behind a few bytes of padding in one array.
  static VektKeyValue sync(String column, String value, long time) {
    VektKeyValue kv = new VektKeyValue();
    byte[] c = column.getBytes(StandardCharsets.UTF_8);
    byte[] v = value.getBytes(StandardCharsets.UTF_8);
    kv.serializedKeyValue = new byte[3 + c.length + v.length + 2];
    System.arraycopy(c, 0, kv.serializedKeyValue, 3, c.length);
    System.arraycopy(v, 0, kv.serializedKeyValue, 3 + c.length, v.length);
    kv.columnOff = 3;
    kv.columnLen = c.length;
    kv.valueOff = 3 + c.length;
    kv.valueLen = v.length;
    kv.timestamp = time;
    return kv;
  }

  static VektKeyValue async(String column, String value, long time) {
    VektKeyValue kv = new VektKeyValue();
    kv.qualifier = column.getBytes(StandardCharsets.UTF_8);
    kv.value = value == null ? null : value.getBytes(StandardCharsets.UTF_8);
    kv.timestamp = time;
    return kv;
  }
}
