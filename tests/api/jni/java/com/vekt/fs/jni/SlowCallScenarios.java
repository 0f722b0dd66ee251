package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

// One call of each table native that times itself, on a client whose slow-call threshold the
// test chooses. Lines for the test start with "> ".
final class SlowCallScenarios {
  private SlowCallScenarios() {}

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  // Arguments as the client scenario's first four, then the table's path and the threshold in
  // milliseconds.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    VekClientInitParams params = new VekClientInitParams();
    params.slowOpsThreshold = Integer.parseInt(args[7]);
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false, params, args[4],
        args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    if (table <= 0) throw new IllegalStateException("open table " + table);

    List<String> codes = new ArrayList<>();
    codes.add("put " + VektTableTools.PutOrDeleteRPC(client, table,
        new VektPut[] {new VektPut("r", 0).family(1, VektKeyValue.sync("x", "1", 5))}, true, true,
        false, null));
    VektGet get = new VektGet("r", VektRowConstraint.of(1, new Object[] {1}));
    codes.add("get " + VektTableTools.GetRPC(client, table, new VektGet[] {get}, false, false,
        null));
    VektTableTools.FreeArena(client, table, get.arenaAddr);
    long scanner = VektTableTools.GetScanner(client, table,
        new VektScan("", "", VektRowConstraint.of(1, new Object[] {1})), null);
    VektResult[] results = {new VektResult(), new VektResult()};
    codes.add("scan " + VektTableTools.ScanNext(client, table, scanner, 2, results, null) + " "
        + VektTableTools.ScannerClose(client, table, scanner));
    VektPut[] puts = {new VektPut("r", 0).family(1, VektKeyValue.sync("y", "2", 5))};
    codes.add("update " + VektTableTools.UpdateAndGetRPC(client, table, bytes("r"), false, true,
        VektRowConstraint.of(1, new Object[] {1, "y"}), null, puts, false, null));
    System.out.println("> " + String.join(" | ", codes));
    fs.CloseClient(client);
    TestSupport.printTrace();
  }
}
