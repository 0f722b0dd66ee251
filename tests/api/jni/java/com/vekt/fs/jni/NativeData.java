package com.vekt.fs.jni;

// Numbers and bytes that the consumer natives hand back.
public class NativeData {
  public long[] long_data;
  public byte[] byte_data;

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
