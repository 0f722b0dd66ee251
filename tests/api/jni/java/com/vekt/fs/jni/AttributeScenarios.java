package com.vekt.fs.jni;

// Attributes read and changed by path or fid. Lines for the test start with "> ".
final class AttributeScenarios {
  private AttributeScenarios() {}

  private static String status(JNIFileStatus s, JNIErrorValue e) {
    if (s == null) return "null " + e.error;
    // Size, regular file, mode, link target, path.
    return s.values[0] + " " + s.values[3] + " " + Integer.toOctalString((Short) s.values[8])
        + " " + s.values[12] + " " + s.values[13];
  }

  // Arguments as the client scenario's first four, then the fid text of /g.
  static void run(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);

    StringBuilder line = new StringBuilder("getattr");
    for (String path : new String[] {"/f", "/l", "/missing", ""}) {
      e = new JNIErrorValue();
      line.append(" | ").append(status(fs.getattr(client, path, false, null, e, null), e));
    }
    System.out.println("> " + line);

    // Path, mask, mode, mtime, compression name.
    Object[][] cases = {
        {"/l", 0x10, 0600, 0L, null}, {"/l", 0x4, -1, 1234000L, null},
        {args[6], 0x410, 0640, 0L, null}, {"1.2", 0x410, 0640, 0L, null},
        {"/f", 0x200, -1, 0L, "lz4"}, {"/f", 0x200, -1, 0L, "lz4x"},
        {"/f", 0x100, -1, 0L, null}, {"/f", 0x10, -1, 0L, null}, {"", 0x10, 0600, 0L, null},
        {"/missing", 0x10, 0600, 0L, null}, {"/stale", 0x10, 0600, 0L, null},
        {"/gone", 0x10, 0600, 0L, null},
    };
    line = new StringBuilder("setattr");
    for (Object[] c : cases) {
      e = new JNIErrorValue();
      int result = fs.setattr(client, (String) c[0], (Integer) c[1], null, null, (Long) c[3], 0,
          (Integer) c[2], (short) 0, true, (String) c[4], 0, false, false, false, e, null);
      line.append(" | ").append(result).append(' ').append(e.error);
    }
    System.out.println("> " + line);
    // The mode just changed is what a later read sees, through the client's caches.
    e = new JNIErrorValue();
    System.out.println("> after " + status(fs.getattr(client, "/f", false, null, e, null), e));

    // Path and new size; /h is held open while it is cut.
    Object[][] cuts = {{"/t", 100L}, {"/t", 101L}, {"/t", -1L}, {"/tl", 40L}, {"/d", 0L},
        {"/h", 0L}, {"", 0L}, {null, 0L}, {"/missing", 0L}};
    InodeAttributes held = fs.open(client, "/h", 1, new JNIErrorValue(), null);
    line = new StringBuilder("truncate");
    for (Object[] c : cuts) {
      e = new JNIErrorValue();
      int result = fs.truncate(client, (String) c[0], (Long) c[1], e, null);
      line.append(" | ").append(result).append(' ').append(e.error);
    }
    System.out.println("> " + line);
    ZazeRavent.closeFile(client, held.filePtr, false);

    // Path, start, length, whole: the pieces as offset+length, each with servers or not.
    Object[][] ranges = {{"/chunks", 0L, 300000L, false}, {"/chunks", 0L, 300000L, true},
        {"/chunks", 140000L, 10L, false}, {"/small", 0L, 1000L, false},
        {"/small", 1000L, 5L, false}, {"/small", 1001L, 5L, false}, {"", 0L, 1L, false},
        {"/missing", 0L, 1L, false}};
    line = new StringBuilder("blocks");
    for (Object[] r : ranges) {
      e = new JNIErrorValue();
      JNIBlockLocation[] pieces = fs.getBlockInfo(client, (String) r[0], (Long) r[1],
          (Long) r[2], false, true, (Boolean) r[3], e);
      line.append(" |");
      if (pieces == null) line.append(" null");
      else {
        for (JNIBlockLocation p : pieces) {
          line.append(' ').append(p.offset).append('+').append(p.len)
              .append(p.hosts.length > 0 && p.master.contains(":") ? "" : "-nohost");
        }
      }
      line.append(' ').append(e.error);
    }
    System.out.println("> " + line);

    String[][] links = {{"/f", "/lnk"}, {"/f", "/d"}, {"/d", "/x2"}, {"/f", "/g"},
        {"/f", "/f/sub"}, {"/f", "/nodir/x"}, {"", "/y"}, {"/f", ""}, {null, "/y"},
        {"/missing", "/y"}};
    line = new StringBuilder("links");
    for (String[] l : links) {
      e = new JNIErrorValue();
      fs.createHardlink(client, l[0], l[1], e, null);
      line.append(' ').append(e.error);
    }
    System.out.println("> " + line);
    fs.CloseClient(client);
  }
}
