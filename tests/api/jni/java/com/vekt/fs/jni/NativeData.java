package com.vekt.fs.jni;

// Numbers and bytes that the consumer natives hand back.
public class NativeData {
  public long[] long_data;
  public byte[] byte_data;

  private String text(long len, long off) {
    return len == 0 ? "" : new String(byte_data, (int) off, (int) len);
  }

  // The messages of a poll's result, as "partition:offset:key=value".
  public java.util.List<String> messages() {
    java.util.List<String> out = new java.util.ArrayList<>();
    int i = 0;
    while (long_data != null && i < long_data.length) {
      long partition = long_data[i + 4];
      long count = long_data[i + 6];
      i += 7;
      for (long m = 0; m < count; ++m) {
        out.add(partition + ":" + long_data[i] + ":" + text(long_data[i + 3], long_data[i + 4])
            + "=" + text(long_data[i + 5], long_data[i + 6]));
        i += 10 + 4 * (int) long_data[i + 9];
      }
    }
    return out;
  }

  // The partitions of the partition-list layout, as "stream:topic#id".
  public java.util.List<String> partitions() {
    java.util.List<String> out = new java.util.ArrayList<>();
    for (int i = 0; i + 4 < long_data.length; i += 5) {
      String stream = new String(byte_data, (int) long_data[i + 1], (int) long_data[i]);
      String topic = new String(byte_data, (int) long_data[i + 3], (int) long_data[i + 2]);
      out.add(stream + ":" + topic + "#" + long_data[i + 4]);
    }
    return out;
  }
}
