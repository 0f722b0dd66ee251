package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.function.IntSupplier;

// Table natives called with arguments they refuse, each just after a background flush of its table
// failed, and a row of an update-and-get missing from its array. Lines for the test start with
// "> ".
final class FailedFlushScenarios {
  private FailedFlushScenarios() {}

  private static void check(boolean holds, String what) {
    if (!holds) throw new IllegalStateException(what);
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  // Puts left to the background flush of `failing`, whose puts all fail: one that has no
  // completion, whose failure the table keeps for its next native, and a buffered one whose
  // completion says when the flush has ended.
  private static void failBackgroundFlush(long client, long failing) {
    VektPut left = new VektPut("left", 0).family(1, VektKeyValue.sync("x", "v", 5));
    VektPut told = new VektPut("told", 2).family(1, VektKeyValue.sync("x", "v", 5));
    check(VektTableTools.PutOrDeleteRPC(client, failing, new VektPut[] {left, told}, false, false,
        false, null) == 0, "buffered puts");
    for (int waited = 0; !VektPut.completed.contains(told); ++waited) {
      check(waited < 600, "the background flush never ended");
      try {
        Thread.sleep(50);
      } catch (InterruptedException ex) {
        throw new IllegalStateException(ex);
      }
    }
    VektPut.completed.clear();
  }

  // Arguments as the client scenario's first four, then the path of a table whose puts fail and
  // that of an ordinary table.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    // Background flushes each second.
    VekClientInitParams params = new VekClientInitParams();
    params.dbPutThresholdSec = 1;
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false, params, args[4],
        args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long failing = TableSupport.openTable(client, args[6]);
    long table = TableSupport.openTable(client, args[7]);
    check(failing > 0 && table > 0, "open tables " + failing + " " + table);
    TestSupport.traceTableNatives();

    VektRowConstraint q = VektRowConstraint.of(1, new Object[] {1, "q"});
    VektPut[] one = {new VektPut("ug", 0).family(1, VektKeyValue.sync("q", "v", 5))};
    VektResult[] results = {new VektResult()};
    // Each refused twice after a failed flush: the first answers the flush, the second the
    // arguments; the flush after them finds nothing left to report.
    Object[][] cases = {
        {"update nokey", (IntSupplier) () -> VektTableTools.UpdateAndGetRPC(client, failing, null,
            false, true, q, null, one, false, null)},
        {"update filter", (IntSupplier) () -> VektTableTools.UpdateAndGetRPC(client, failing,
            bytes("ug"), false, true, q, new byte[] {1}, one, false, null)},
        {"update norc", (IntSupplier) () -> VektTableTools.UpdateAndGetRPC(client, failing,
            bytes("ug"), false, true, null, null, one, false, null)},
        {"scanner noscan", (IntSupplier) () -> (int) VektTableTools.GetScanner(client, failing,
            null, null)},
        {"next noscanner", (IntSupplier) () -> VektTableTools.ScanNext(client, failing, 0, 1,
            results, null)},
        {"next closed", (IntSupplier) () -> VektTableTools.ScanNext(client, failing, 977, 1,
            results, null)},
        // Refused before the flush is looked at, which the next call reports.
        {"check nokey", (IntSupplier) () -> VektTableTools.CheckAndPutOrDeleteRPC(client, failing,
            null, false, 1, null, null, one[0], false, null)},
    };
    List<String> lines = new ArrayList<>();
    for (Object[] c : cases) {
      IntSupplier call = (IntSupplier) c[1];
      failBackgroundFlush(client, failing);
      int first = call.getAsInt();
      int second = call.getAsInt();
      lines.add(c[0] + " " + first + " " + second + " "
          + VektTableTools.FlushPuts(client, failing));
    }
    System.out.println("> refused " + String.join(" | ", lines));

    // A row missing from an update-and-get's array ends the call with no exit line.
    int hole = VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false, true, q, null,
        new VektPut[] {one[0], null}, false, null);
    System.out.println("> hole " + hole);
    fs.CloseClient(client);
    TestSupport.printTrace();
  }
}
