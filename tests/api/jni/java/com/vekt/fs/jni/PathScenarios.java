package com.vekt.fs.jni;

// Directories and symbolic links made and read by path. Lines for the test start with "> ".
final class PathScenarios {
  private PathScenarios() {}

  private static String made(int result, JNIErrorValue e) {
    return result + " " + e.error + (e.fid != null ? " " + e.fid : "");
  }

  // Arguments as the client scenario's first four.
  static void run(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);

    StringBuilder line = new StringBuilder("mkdirs");
    Object[][] cases = {
        {"/a/b/", false, false}, {"/a/b/", true, true}, {"/a/b", false, true}, {"/d", false, false},
        {"/stale", false, false}, {"", false, false}, {null, false, false}, {"rel", false, false},
        {"/" + "p".repeat(5000), true, false}, {"/a/" + "p".repeat(4092) + "/", true, false},
    };
    for (Object[] c : cases) {
      e = new JNIErrorValue();
      int result = fs.mkdirs(client, (String) c[0], 0, 0755, false, 0, e, (Boolean) c[2],
          (Boolean) c[1], null);
      line.append(" | ").append(made(result, e));
    }
    System.out.println("> " + line);

    line = new StringBuilder("symlinks");
    String[][] links = {{"../x", "/a/l"}, {"t", "/n/m/l"}, {"t", "/n/m/l2"}, {"s", "/sl"},
        {"x".repeat(5000), "/long2"}, {"t", ""}, {null, "/z"}, {"t", "nodir"}};
    for (int i = 0; i < links.length; ++i) {
      e = new JNIErrorValue();
      fs.createSymlink(client, links[i][0], links[i][1], i == 2, 0, 0755, 0, e, null);
      line.append(' ').append(e.error);
    }
    System.out.println("> " + line);

    line = new StringBuilder("readlink");
    for (String path : new String[] {"/a/l", "/n/m/l2", "/sl", "/missing", "", "/a"}) {
      e = new JNIErrorValue();
      line.append(" | ").append(fs.readlink(client, path, e)).append(' ').append(e.error);
    }
    System.out.println("> " + line);
    e = new JNIErrorValue();
    String longTarget = fs.readlink(client, "/long", e);
    System.out.println("> long " + (longTarget == null ? "null " + e.error : longTarget.length()));
    // A thread that never set a user reads as the client's own.
    Thread fresh = new Thread(() -> {
      JNIErrorValue f = new JNIErrorValue();
      System.out.println("> fresh " + fs.readlink(client, "/a/l", f) + " " + f.error);
    });
    fresh.start();
    fresh.join();
    fs.CloseClient(client);
  }
}
