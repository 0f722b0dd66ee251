package com.vekt.fs.jni;

// The gateways of a file's cluster as getGatewayIps builds them. Lines for the test start with
// "> ".
final class GatewayScenarios {
  private GatewayScenarios() {}

  private static String address(byte[] bytes) {
    if (bytes == null) return "null";
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < bytes.length; ++i) {
      if (i > 0) text.append(bytes.length == 4 ? "." : ":");
      text.append(bytes.length == 4 ? Integer.toString(bytes[i] & 255)
                                    : Integer.toHexString(bytes[i] & 255));
    }
    return text.toString();
  }

  private static String gateways(IPPort[] found, JNIErrorValue e, GatewaySource source) {
    StringBuilder text = new StringBuilder();
    if (found == null) text.append("null");
    else {
      for (IPPort gateway : found) {
        text.append('[');
        for (int i = 0; i < gateway.ips.length; ++i) {
          text.append(i > 0 ? "," : "").append(address(gateway.ips[i]));
        }
        text.append("]:").append(gateway.port).append(' ');
      }
    }
    return text + " " + e.error + " " + (source != null ? source.source : "-");
  }

  // Arguments as the client scenario's first four.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    // File, destination cluster, with a source object.
    Object[][] cases = {{"/file", "far", true}, {"/file", null, false}, {"/file", "none", true},
        {"/missing", "far", true}, {null, "far", true}};
    for (Object[] c : cases) {
      e = new JNIErrorValue();
      GatewaySource source = (Boolean) c[2] ? new GatewaySource() : null;
      IPPort[] found = ZazeRavent.getGatewayIps(client, (String) c[0], (String) c[1], true,
          source, e, null);
      System.out.println("> gateways " + gateways(found, e, source));
    }
    fs.CloseClient(client);
  }
}
