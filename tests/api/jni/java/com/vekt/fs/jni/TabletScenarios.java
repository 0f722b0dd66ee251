package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;

// The tablet listings and statistics of the test's tables. Each line is a tag and results, each
// result the message in hexadecimal and the error; a listing also gives how many descriptors the
// process counted for it. Lines for the test start with "> ".
final class TabletScenarios {
  private TabletScenarios() {}

  private static byte[] key(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  private static String result(byte[] bytes, JNIErrorValue e) {
    return AdminScenarios.hex(bytes) + " " + AdminScenarios.err(e);
  }

  private static ZazeRavent fs;
  private static long client;

  private static String tablets(String path, String start, String end, boolean usage,
      boolean map) {
    JNIErrorValue e = new JNIErrorValue();
    long before = TableSupport.tabletEntriesFetched();
    byte[] bytes = fs.gettablets(client, path, start == null ? null : key(start),
        end == null ? null : key(end), usage, map, e, null);
    return result(bytes, e) + " +" + (TableSupport.tabletEntriesFetched() - before);
  }

  private static String tabletsWithFid(String fid, String start, String end, boolean usage,
      boolean map) {
    JNIErrorValue e = new JNIErrorValue();
    long before = TableSupport.tabletEntriesFetched();
    byte[] bytes = fs.gettabletswithfid(client, fid, start == null ? null : key(start),
        end == null ? null : key(end), usage, map, e, null);
    return result(bytes, e) + " +" + (TableSupport.tabletEntriesFetched() - before);
  }

  private static String stats(String path, String index) {
    JNIErrorValue e = new JNIErrorValue();
    return result(fs.gettablestats(client, path, index, e, null), e);
  }

  private static String rangeStats(String path, String index, String start, String end) {
    JNIErrorValue e = new JNIErrorValue();
    return result(fs.getscanrangestats(client, path, index, start == null ? null : key(start),
        end == null ? null : key(end), e, null), e);
  }

  // Arguments as the client scenario's first five, then the fid text of /t/small.
  static void run(String[] args) {
    fs = new ZazeRavent();
    client = AdminScenarios.open(fs, args);
    String small = args[6];
    System.out.println("> big | " + tablets("/t/big", "", "", false, false) + " | "
        + tablets("/t/big", "k0100", "k0199", true, true));
    System.out.println("> usage | " + tablets("/t/small", "", "", true, false) + " | "
        + tablets("/t/small", "", "b\0b", true, false) + " | "
        + tablets("/t/small", "", "c", true, false) + " | "
        + tablets("/t/small", "", "", false, false) + " | "
        + tabletsWithFid(small, "", "", true, true) + " | "
        + tablets("/t/nomap", "b", "", false, true) + " | "
        + tablets("/t/sick", "", "", true, false));
    System.out.println("> refused | " + tablets(null, "", "", false, false) + " | "
        + tablets("/t/small", null, "", false, false) + " | "
        + tablets("/t/small", "", null, false, false) + " | "
        + tabletsWithFid(null, "", "", false, false) + " | "
        + tabletsWithFid("1.2", "", "", false, false) + " | "
        + tabletsWithFid(small, "", null, false, false) + " | "
        + tablets("/out/x", "", "", false, false));
    System.out.println("> stats | " + stats("/t/big", null) + " | " + stats("/t/big", small)
        + " | " + stats(null, small) + " | " + stats("/t/big", "1.2") + " | "
        + stats("/out/x", null));
    System.out.println("> range | " + rangeStats("/t/big", null, "", "") + " | "
        + rangeStats("/t/big", null, "k0100", "k0199") + " | "
        + rangeStats("/t/big", null, "k2400", "") + " | "
        + rangeStats("/t/nomap", null, "b", "c") + " | "
        + rangeStats("/t/big", small, "", "") + " | "
        + rangeStats("/t/big", null, null, "") + " | "
        + rangeStats("/t/big", null, "", null) + " | "
        + rangeStats(null, null, "", ""));
    fs.CloseClient(client);
  }
}
