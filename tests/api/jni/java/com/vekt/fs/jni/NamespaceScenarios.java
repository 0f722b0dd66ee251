package com.vekt.fs.jni;

// Files made by path and by fid, removed and renamed, and fids tied to paths. Lines for the test
// start with "> ".
final class NamespaceScenarios {
  private NamespaceScenarios() {}

  private static final int CHUNK_SIZE_BIT = 0x80;

  // Whether a handle came back, the error, and the trail path when there is one.
  private static String outcome(long handle, JNIErrorValue e) {
    return (handle != 0 ? "h" : "0") + " " + e.error + (e.trailpath != null ? " " + e.trailpath : "");
  }

  private static String outcome(int result, JNIErrorValue e) {
    return result + " " + e.error + (e.trailpath != null ? " " + e.trailpath : "");
  }

  private static int[] fid(String text) {
    String[] parts = text.split("\\.");
    return new int[] {Integer.parseUnsignedInt(parts[0]), Integer.parseUnsignedInt(parts[1]),
        Integer.parseUnsignedInt(parts[2])};
  }

  // Arguments as the client scenario's first four. A second link to /keep is made at /t/s/h and
  // opened, then /t is removed with everything below it; the test keeps /t/k from going. The
  // line holds the removal's code, then the getattr code of each path after it.
  static void partialRemoval(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    fs.createHardlink(client, "/keep", "/t/s/h", e, null);
    InodeAttributes opened = e.error == 0 ? fs.open(client, "/t/s/h", 0, e, null) : null;
    if (opened == null) throw new IllegalStateException("link " + e.error);
    ZazeRavent.closeFile(client, opened.filePtr, false);
    StringBuilder line = new StringBuilder("remove ");
    line.append(fs.remove(client, "/t", true, true, new JNIErrorValue(), null));
    for (String path : new String[] {"/t/s/h", "/t/s", "/t/k", "/t", "/keep"}) {
      e = new JNIErrorValue();
      line.append(" | ").append(fs.getattr(client, path, false, null, e, null) == null ? e.error : 0);
    }
    System.out.println("> " + line);
    fs.CloseClient(client);
  }

  // Arguments as the client scenario's first four, then the fid texts of /p, /q/file, /q/link,
  // a tablet of the table /q/table and /q/other.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    String p = args[6];

    // Path, append, overwrite, create parents.
    Object[][] creates = {{"/n/new", false, false, false}, {"/m/a/b/f", false, false, false},
        {"/m/a/b/f", false, false, true}, {"/f0", false, false, false},
        {"/old", false, true, false}, {"/old2", true, false, false},
        {"/old3", false, false, false}, {"/dir", true, true, false}, {"", false, false, false},
        {null, false, false, false}, {"/out/x", false, false, true},
        {"/refused", false, true, false}, {"/stalec", false, false, false},
        {"rel", false, false, false}, {"/n/", false, false, false}};
    StringBuilder line = new StringBuilder("create");
    for (Object[] c : creates) {
      e = new JNIErrorValue();
      long handle = fs.create(client, (String) c[0], CHUNK_SIZE_BIT, 0640, true, (Boolean) c[1],
          (Boolean) c[2], (short) 3, 1 << 20, (Boolean) c[3], e, null);
      line.append(" | ").append(outcome(handle, e));
      if (handle != 0) ZazeRavent.closeFile(client, handle, true);
    }
    System.out.println("> " + line);

    // Native, name, overwrite.
    Object[][] byFid = {{2, "a/b/f", false}, {2, "a/b/f", true}, {2, "a/b/f", false},
        {1, "a/b/f", false}, {2, "a", true}, {2, "a/b/f/g", false}, {2, "a/b/", false},
        {2, "", false}, {1, "c", false}};
    line = new StringBuilder("createFid");
    for (Object[] c : byFid) {
      e = new JNIErrorValue();
      long handle = (Integer) c[0] == 2
          ? fs.createFid2(client, p, (String) c[1], 0, 0644, 0, (Boolean) c[2], e, null)
          : fs.createFid(client, p, (String) c[1], 0, 0644, 0, e, null);
      line.append(" | ").append(outcome(handle, e));
      if (handle != 0) ZazeRavent.closeFile(client, handle, true);
    }
    for (String bad : new String[] {"2049.16", ""}) {
      e = new JNIErrorValue();
      line.append(" | ").append(outcome(fs.createFid2(client, bad, "z", 0, 0644, 0, false, e,
          null), e));
    }
    System.out.println("> " + line);

    line = new StringBuilder("mkdirsFid");
    String[][] dirs = {{p, "x/y"}, {p, "x/y"}, {p, "x/y/"}, {p, ""}, {"2049.16", "x"},
        {p, "a/b/f/d"}};
    for (String[] d : dirs) {
      e = new JNIErrorValue();
      line.append(" | ").append(fs.mkdirsFid(client, d[0], d[1], 0, 0755, false, 0, e, null))
          .append(' ').append(e.error);
    }
    System.out.println("> " + line);

    // Path, recursive.
    Object[][] removals = {{"/r/file", false}, {"/r/link", false}, {"/r/empty", false},
        {"/r/full", false}, {"/r/full2", true}, {"", false}, {"/r/missing", false},
        {"/out/x", false}, {"/r/ghost", false}, {"/r/kept", false}, {"/r/", false},
        {null, false}};
    line = new StringBuilder("remove");
    for (Object[] r : removals) {
      e = new JNIErrorValue();
      line.append(" | ").append(outcome(fs.remove(client, (String) r[0], (Boolean) r[1], true, e,
          null), e));
    }
    System.out.println("> " + line);

    String[][] renames = {{"/s/a", "/s/d"}, {"/s/b", "/s/c"}, {"/s/g", "/s/ld"},
        {"/s/h", "/s/i"}, {"/s/j", "/s/k"}, {"", "/x"}, {"/x", ""}, {null, "/x"},
        {"/out/x", "/s/z"}, {"/s/missing", "/s/z"}, {"/s/l", "/out/z"}};
    line = new StringBuilder("rename");
    for (String[] r : renames) {
      e = new JNIErrorValue();
      line.append(" | ").append(outcome(fs.rename(client, r[0], r[1], e, null), e));
    }
    System.out.println("> " + line);

    int[] file = fid(args[7]);
    int[] link = fid(args[8]);
    int[] tablet = fid(args[9]);
    int[] other = fid(args[10]);
    line = new StringBuilder("fidpath");
    line.append(' ').append(fs.getPathFromFid(client, null, file[0], file[1], file[2], null,
        true, true));
    line.append(' ').append(fs.NewFidPath(client, "u", file[0], file[1], file[2], null,
        "/recorded", false));
    line.append(' ').append(fs.getPathFromFid(client, null, file[0], file[1], file[2], null,
        true, true));
    line.append(' ').append(fs.NewFidPath(client, null, file[0], file[1], file[2], null,
        "/second", false));
    line.append(' ').append(fs.getPathFromFid(client, null, file[0], file[1], file[2], null,
        true, true));
    line.append(' ').append(fs.NewFidPath(client, null, file[0], file[1], file[2], null,
        "/third", true));
    line.append(' ').append(fs.getPathFromFid(client, null, file[0], file[1], file[2], null,
        true, true));
    line.append(' ').append(fs.NewFidPath(client, null, file[0], file[1], file[2], null, null,
        true));
    line.append(" | ").append(fs.getPathFromFid(client, null, other[0], other[1], other[2], null,
        false, false));
    line.append(' ').append(fs.getPathFromFid(client, null, tablet[0], tablet[1], tablet[2],
        null, true, false));
    line.append(' ').append(fs.getPathFromFid(client, null, link[0], link[1], link[2], null,
        true, false));
    line.append(' ').append(fs.getPathFromFid(client, null, other[0], other[1] + 1000, other[2],
        null, true, false));
    System.out.println("> " + line);
    fs.CloseClient(client);
  }
}
