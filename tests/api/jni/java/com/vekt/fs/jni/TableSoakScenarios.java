package com.vekt.fs.jni;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.Random;

// The Java side of the soak's round of Java puts and C gets on one table: blocking puts, one row
// at a time, of keys of its own, each value naming its key and its sequence number, which is also
// its time, so that the newest version of a row is the last put that reached it. Lines for the
// soak start with "> ": "try KEY SEQ" before each put and "done KEY SEQ CODE" after it. Before the
// puts and after them it waits on its input, where the soak counts what the process holds: each
// line "count" has the library's pools told as "pools heap=N segment=M lost=L", and "go" starts
// the puts; the end of the input ends the process.
final class TableSoakScenarios {
  private TableSoakScenarios() {}

  // Answers the soak's lines until "go" (true) or the end of the input (false).
  private static boolean answer(BufferedReader in) throws IOException {
    for (String line; (line = in.readLine()) != null; ) {
      if (line.equals("go")) return true;
      if (line.equals("count")) System.out.println("> pools " + RuntimeProbe.poolCounts());
    }
    return false;
  }

  // The value of the put of `key` with `seq`, as the soak's reader also builds it.
  static String value(String key, long seq) {
    String pad = String.valueOf((char) ('a' + seq % 26));
    return key + ":" + seq + ":" + pad.repeat((int) (seq * 37 % 200));
  }

  private static int put(long client, long table, String key, long seq, String value) {
    System.out.println("> try " + key + " " + seq);
    VektPut row = new VektPut(key, 0).family(1, VektKeyValue.sync("c", value, seq));
    int code = VektTableTools.PutOrDeleteRPC(client, table, new VektPut[] {row}, true, true, false,
        null);
    System.out.println("> done " + key + " " + seq + " " + code);
    return code;
  }

  // Arguments as the client scenario's first four, then the table's path, the seed, the
  // milliseconds to go on for, the keys' prefix, how many keys, and the value of one more put
  // made first under the key PREFIX "plant", or "-" for none.
  static void puts(String[] args) throws IOException {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    if (table <= 0) throw new IllegalStateException("open table " + table);
    Random random = new Random(Long.parseLong(args[7]));
    String prefix = args[9];
    int keys = Integer.parseInt(args[10]);
    long seq = 0;
    if (!args[11].equals("-")) put(client, table, prefix + "plant", ++seq, args[11]);
    System.out.println("> started");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    if (!answer(in)) return;
    long until = System.nanoTime() + Long.parseLong(args[8]) * 1_000_000L;
    while (System.nanoTime() < until) {
      String key = prefix + random.nextInt(keys);
      ++seq;
      put(client, table, key, seq, value(key, seq));
    }
    System.out.println("> ended " + seq);
    answer(in);
  }
}
