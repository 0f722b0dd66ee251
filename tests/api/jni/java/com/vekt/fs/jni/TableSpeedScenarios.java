package com.vekt.fs.jni;

import java.io.BufferedReader;
import java.io.InputStreamReader;

// The Java side of the table speed comparisons. Each line read, "NAME COUNT", runs COUNT rounds
// of one loop, after as many rounds to warm it up, and answers the nanoseconds that they took.
final class TableSpeedScenarios {
  private TableSpeedScenarios() {}

  static final int GET_KEYS = 100;
  static final int PUT_ROWS = 100000;
  static final int PUT_CELLS = 10;
  static final int SCAN_ROWS = 32768;

  private static long client;
  private static long gets;
  private static long puts;
  private static long scans;
  private static VektGet[] getBatch;
  private static VektPut[] putBatch;
  private static VektResult[] scanResults;

  static String key(String prefix, int i) {
    return String.format("%s%06d", prefix, i);
  }

  private static VektPut row(String key, int type, int cells, int valueBytes) {
    VektKeyValue[] kvs = new VektKeyValue[cells];
    String value = "v".repeat(valueBytes);
    for (int c = 0; c < cells; ++c) kvs[c] = VektKeyValue.sync("c" + c, value, 5);
    return new VektPut(key, type).family(1, kvs);
  }

  // Fills a table through buffered puts.
  private static void fill(long table, String prefix, int rows, int cells, int valueBytes) {
    for (int from = 0; from < rows; from += 10000) {
      VektPut[] batch = new VektPut[Math.min(10000, rows - from)];
      for (int i = 0; i < batch.length; ++i) batch[i] = row(key(prefix, from + i), 2, cells,
          valueBytes);
      int code = VektTableTools.PutOrDeleteRPC(client, table, batch, true, true, false, null);
      if (code != 0) throw new IllegalStateException("fill " + code);
    }
  }

  // Arguments: the cluster's name, its ZIVU address and port, the library's build and patch
  // versions, and the paths of the tables that gets, puts and scans use.
  static void run(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    gets = TableSupport.openTable(client, args[6]);
    puts = TableSupport.openTable(client, args[7]);
    scans = TableSupport.openTable(client, args[8]);
    fill(gets, "g", GET_KEYS, PUT_CELLS, 10);
    fill(scans, "s", SCAN_ROWS, 1, 100);
    // The newest version of every family, as the C gets of the comparison ask.
    VektRowConstraint all = VektRowConstraint.of(1);
    getBatch = new VektGet[GET_KEYS];
    for (int i = 0; i < GET_KEYS; ++i) getBatch[i] = new VektGet(key("g", i), all);
    putBatch = new VektPut[PUT_ROWS];
    for (int i = 0; i < PUT_ROWS; ++i) putBatch[i] = row(key("p", i), 2, PUT_CELLS, 10);
    scanResults = new VektResult[SCAN_ROWS];
    System.out.println("ready");
    BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
    for (String line = input.readLine(); line != null; line = input.readLine()) {
      String[] words = line.split(" ");
      int count = Integer.parseInt(words[1]);
      once(words[0], count);
      long start = System.nanoTime();
      once(words[0], count);
      System.out.println(System.nanoTime() - start);
    }
  }

  private static void once(String loop, int count) {
    for (int round = 0; round < count; ++round) {
      switch (loop) {
        case "get" -> {
          int code = VektTableTools.GetRPC(client, gets, getBatch, false, false, null);
          if (code != 0 || getBatch[GET_KEYS - 1].result.bufBytes == null) {
            throw new IllegalStateException("get " + code);
          }
          VektTableTools.FreeArena(client, gets, getBatch[0].arenaAddr);
        }
        case "put" -> {
          int code = VektTableTools.PutOrDeleteRPC(client, puts, putBatch, true, true, false, null);
          if (code != 0) throw new IllegalStateException("put " + code);
        }
        case "scan" -> {
          long scanner = VektTableTools.GetScanner(client, scans,
              new VektScan("", "", VektRowConstraint.of(1, new Object[] {1})), null);
          if (scanner <= 0) throw new IllegalStateException("scanner " + scanner);
          int seen = 0;
          for (int i = 0; i < SCAN_ROWS; ++i) scanResults[i] = new VektResult();
          while (seen < SCAN_ROWS) {
            int code = VektTableTools.ScanNext(client, scans, scanner, SCAN_ROWS, scanResults,
                null);
            int rows = 0;
            while (rows < SCAN_ROWS && scanResults[rows].bufBytes != null) ++rows;
            if (code != 0 || rows == 0) throw new IllegalStateException("scan " + code);
            seen += rows;
            // The filled ones are the caller's now; the others are filled by the next call.
            for (int i = 0; i < rows; ++i) scanResults[i] = new VektResult();
          }
          VektTableTools.ScannerClose(client, scans, scanner);
        }
        default -> throw new IllegalArgumentException(loop);
      }
    }
  }
}
