package com.vekt.fs.jni;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

// Directory listings with file statuses. Lines for the test start with "> ".
final class ListingScenarios {
  private ListingScenarios() {}

  // The entries' paths, sorted, each with "->" and its link target if it has one; or null and
  // the error.
  private static String list(ZazeRavent fs, long client, String path) {
    JNIErrorValue e = new JNIErrorValue();
    e.error = 99;
    JNIFileStatus[] statuses = fs.readdirplus(client, path, false, false, false, null, e, null);
    if (statuses == null) return "null " + e.error;
    List<String> entries = new ArrayList<>();
    for (JNIFileStatus status : statuses) {
      Object target = status.values[12];
      String entry = (String) status.values[13];
      if (entry.length() > 60) entry = entry.length() + "-char";
      entries.add(entry + (target != null ? "->" + target : ""));
    }
    Collections.sort(entries);
    return String.join(",", entries) + " " + e.error;
  }

  // Arguments as the client scenario's first four, then the paths to list.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    for (int i = 6; i < args.length; ++i) {
      String path = args[i].equals("-") ? "" : args[i];
      String shown = path.length() > 60 ? path.length() + " characters" : path;
      System.out.println("> " + shown + ": " + list(fs, client, path));
    }
    fs.CloseClient(client);
  }
}
