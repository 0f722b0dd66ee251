package com.vekt.fs.jni;

// Listings from names, fids and types: pages continued from a cookie, and whole directories
// printed. Lines for the test start with "> ".
final class LiteListingScenarios {
  private LiteListingScenarios() {}

  private static String page(JNIFileStatus[] page, JNIErrorValue e) {
    if (page == null) return "null " + e.error;
    StringBuilder text = new StringBuilder();
    for (JNIFileStatus s : page) {
      // Path, type, directory, file, authority.
      text.append(text.length() == 0 ? "" : ",").append(s.values[3]).append(' ')
          .append(s.values[4]).append(' ').append(s.values[5]).append(' ').append(s.values[6])
          .append(' ').append(s.values[10]);
    }
    return "[" + text + "] " + e.error;
  }

  // Arguments as the client scenario's first four, then a fid's three numbers and the path of a
  // directory whose longest full path is 4095 characters.
  static void run(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, "auth", false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);

    for (String path : new String[] {"/a/b", "/a/b/", "/lb", "/empty", "/missing", "", "/stale"}) {
      e = new JNIErrorValue();
      System.out.println("> lite " + path + " "
          + page(fs.readdirlite(client, path, 0, 0, 0, 0, 0, false, "given", e, null), e));
    }
    // By fid under another path's name, with the client's own authority.
    e = new JNIErrorValue();
    System.out.println("> fid " + page(fs.readdirlite(client, "/other",
        Integer.parseInt(args[6]), Integer.parseInt(args[7]), Integer.parseInt(args[8]), 0, 0,
        false, "", e, null), e));
    // Two at a time, each page from the cookie of the last entry before it.
    StringBuilder paged = new StringBuilder("paged");
    long cookie = 0;
    for (int i = 0; i < 3; ++i) {
      e = new JNIErrorValue();
      JNIFileStatus[] part = fs.readdirlite(client, "/a/b", 0, 0, 0, 2, cookie, false, null, e,
          null);
      paged.append(" |");
      for (JNIFileStatus s : part) paged.append(' ').append(s.values[3]);
      if (part.length > 0) cookie = (Long) part[part.length - 1].values[9];
    }
    System.out.println("> " + paged);
    for (String path : new String[] {args[9], args[10]}) {
      e = new JNIErrorValue();
      JNIFileStatus[] deep = fs.readdirlite(client, path, 0, 0, 0, 0, 0, false, null, e, null);
      System.out.println("> deep " + (deep == null ? "null" : deep.length) + " " + e.error);
    }
    System.out.flush();
    for (String path : new String[] {"/a/b", "/big", "/missing", ""}) {
      e = new JNIErrorValue();
      int result = fs.listdirlite(client, path, null, e, null);
      System.out.println("> listed " + path + " " + result + " " + e.error);
    }
    for (String path : new String[] {"/a", "/a/b/x", "/empty", "/lb", "/wide", "/missing", ""}) {
      e = new JNIErrorValue();
      System.out.println("> count " + path + " " + fs.fileCount(client, path, e, null) + " "
          + e.error);
    }
    fs.CloseClient(client);
  }
}
