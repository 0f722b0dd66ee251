package com.vekt.fs.jni;

// Tier operations through the native, one result and error per line. Lines for the test start
// with "> ".
final class TierScenarios {
  private TierScenarios() {}

  private static String line(JNIFileTierStatus status, JNIErrorValue e) {
    return (status == null ? "null" : status.toString()) + " | " + AdminScenarios.err(e);
  }

  // Arguments as the client scenario's first five.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = AdminScenarios.open(fs, args);
    // Operation, path, and the transfer asked about.
    Object[][] cases = {{0, "/cold/f"}, {1, "/cold/f"}, {4, "/cold/f", 0x1234L, 0x5678L, 9L},
        {2, "/cold/f"}, {7, "/cold/f"}, {0, "/plain"}, {0, ""}, {0, null}};
    for (Object[] c : cases) {
      JNIErrorValue e = AdminScenarios.untouched();
      long high = c.length > 2 ? (Long) c[2] : 0;
      long low = c.length > 2 ? (Long) c[3] : 0;
      long uniq = c.length > 2 ? (Long) c[4] : 0;
      System.out.println("> " + line(fs.tierOp(client, (Integer) c[0], (String) c[1], false,
          false, high, low, uniq, e, null), e));
    }
    fs.CloseClient(client);
  }
}
