package com.vekt.fs.jni;

// Files opened and trees removed by fid. Lines for the test start with "> ".
final class FidScenarios {
  private FidScenarios() {}

  private static String opened(InodeAttributes attributes, JNIErrorValue e) {
    return attributes + " " + e.error;
  }

  private static JNIErrorValue result() {
    JNIErrorValue e = new JNIErrorValue();
    e.error = 99;
    return e;
  }

  // Arguments as the client scenario's first four, then the fid texts of /dir/f, /dir, /t and /t2,
  // and the address and port of the master of /dir's container.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    String file = args[6], dir = args[7], tree = args[8], emptied = args[9];
    byte[][] server = {ClientScenarios.address(args[10])};
    int[] serverPort = {Integer.parseInt(args[11])};

    // Before any open seeds the container cache with the caller's servers.
    StringBuilder servers = new StringBuilder("servers");
    // In the cache's order, which the test does not know: sorted.
    long[] packedServers = ZazeRavent.getFidServers(client, Integer.parseInt(dir.split("\\.")[0]));
    java.util.Arrays.sort(packedServers);
    for (long packed : packedServers) {
      servers.append(' ').append(packed >>> 56).append('.').append((packed >>> 48) & 255)
          .append('.').append((packed >>> 40) & 255).append('.').append((packed >>> 32) & 255)
          .append(':').append(packed & 0xffffffffL);
    }
    System.out.println("> " + servers + " | " + ZazeRavent.getFidServers(client, 999999));
    StringBuilder line = new StringBuilder("params");
    Object[][] cases = {{file, null, null}, {"", null, null}, {"abc", null, null},
        {"1.2", null, null}, {file, new byte[][] {server[0], null, new byte[3]}, serverPort},
        {file, server, serverPort}};
    for (Object[] c : cases) {
      e = result();
      InodeAttributes a = fs.openFidWithParams(client, (String) c[0], (byte[][]) c[1],
          (int[]) c[2], 268435456L, 300, e, null);
      line.append(" | ").append(opened(a, e));
      if (a != null) ZazeRavent.closeFile(client, a.filePtr, false);
    }
    System.out.println("> " + line);

    e = result();
    InodeAttributes held = fs.openFidWithParams(client, file, null, null, 1 << 20, 77, e, null);
    InodeAttributes filled = new InodeAttributes();
    System.out.println("> attrs " + ZazeRavent.getAttrs(client, held.filePtr, filled) + " "
        + filled + " " + (filled.filePtr == held.filePtr) + " "
        + ZazeRavent.getAttrs(client, held.filePtr, null) + " "
        + ZazeRavent.getAttrs(client, 0, filled));
    ZazeRavent.closeFile(client, held.filePtr, false);
    GatewaySource source = new GatewaySource();
    e = result();
    System.out.println("> gateways " + ZazeRavent.getGatewayIps(client, "/dir/f", null, false,
        source, e, null) + " " + e.error);

    line = new StringBuilder("open");
    String[][] names = {{dir, "f"}, {dir, "sub"}, {dir, ""}, {"", "f"}, {dir, "none"}};
    for (String[] n : names) {
      e = result();
      InodeAttributes a = fs.openFid(client, n[0], n[1], server, serverPort, e, null);
      line.append(" | ").append(opened(a, e));
      if (a != null) ZazeRavent.closeFile(client, a.filePtr, false);
    }
    System.out.println("> " + line);

    line = new StringBuilder("remove");
    String[][] removals = {{tree, "sub"}, {emptied, null}, {"", null}, {tree, ""}, {"x.y", null}};
    for (String[] r : removals) {
      e = result();
      line.append(' ').append(fs.removeFid(client, r[0], r[1], e, null)).append(':')
          .append(e.error);
    }
    System.out.println("> " + line);
    fs.CloseClient(client);
  }
}
