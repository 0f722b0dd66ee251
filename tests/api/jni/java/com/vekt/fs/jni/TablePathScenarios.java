package com.vekt.fs.jni;

// Tables opened by paths that name a cluster, through a client of one cluster: each path's
// handle, error and trail path, and the trail of one that leads to the other cluster followed
// through that cluster's own client.
final class TablePathScenarios {
  private TablePathScenarios() {}

  private static long connect(ZazeRavent fs, String name, String address, String port,
      String version, String versionId) {
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(name, new byte[][] {ClientScenarios.address(address)},
        new int[] {Integer.parseInt(port)}, new long[] {1}, null, false,
        new VekClientInitParams(), version, versionId, true, e);
    if (client == 0) {
      System.out.println("FAILED client of " + name + " " + e.error);
      System.exit(3);
    }
    return client;
  }

  // Arguments: the two build versions; the name, server address and port of the cluster whose
  // client opens the paths, then of the other cluster; then the paths.
  static void run(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    long client = connect(fs, args[3], args[4], args[5], args[1], args[2]);
    long other = connect(fs, args[6], args[7], args[8], args[1], args[2]);
    long first = 0;
    java.util.List<Long> held = new java.util.ArrayList<>();
    for (int i = 9; i < args.length; ++i) {
      JNIErrorValue e = new JNIErrorValue();
      long table = fs.opentable(client, args[i], e, null);
      if (first == 0) first = table;
      String line = args[i] + " " + (table == 0 ? "none" : table == first ? "first" : "another")
          + " " + e.error + " " + e.trailpath;
      if (table != 0) held.add(table);
      if (e.error == 136) {
        JNIErrorValue there = new JNIErrorValue();
        long followed = fs.opentable(other, e.trailpath, there, null);
        line += " then " + (followed != 0) + " " + there.error;
        if (followed != 0) ZazeRavent.closeFile(other, followed, false);
      }
      System.out.println("> " + line);
    }
    for (long table : held) ZazeRavent.closeFile(client, table, false);
  }
}
