package org.apache.hadoop.conf;

import java.util.HashMap;

// A configuration that starts with a few fixed values.
public class Configuration {
  private final HashMap<String, String> map = new HashMap<>();

  public Configuration() {
    map.put("test.name", "zero copy");
    map.put("test.size", "4096");
    map.put("test.bad", "four");
  }

  public void set(String key, String value) {
    map.put(key, value);
  }

  public String get(String key) {
    return map.get(key);
  }

  public int getInt(String key, int otherwise) {
    return map.containsKey(key) ? Integer.parseInt(map.get(key)) : otherwise;
  }
}
