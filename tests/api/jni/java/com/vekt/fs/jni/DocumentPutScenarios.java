package com.vekt.fs.jni;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

// Rows of a document table put through PutOrDeleteRPC as encoded family records, one buffer per
// family. Lines for the test start with "> ".
final class DocumentPutScenarios {
  private DocumentPutScenarios() {}

  // A heap buffer over `text` inside a larger array, bytes of its own on either side, its
  // position at the text and its limit at the text's end.
  private static ByteBuffer sliced(String text) {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    byte[] room = new byte[bytes.length + 9];
    java.util.Arrays.fill(room, (byte) '#');
    System.arraycopy(bytes, 0, room, 4, bytes.length);
    ByteBuffer b = ByteBuffer.wrap(room);
    b.position(4);
    b.limit(4 + bytes.length);
    return b;
  }

  // A sync put of `key` with one record per family of `ids`, each record's bounds as its
  // buffer's position and limit; a null buffer has both 0.
  private static VektPut put(String key, int[] ids, ByteBuffer... records) {
    VektPut put = new VektPut(key, 0);
    put.families = ids;
    put.cellsPerFamily = new int[ids.length];
    put.numFamilies = ids.length;
    // The Java client counts a document put's records as its cells.
    put.numCells = ids.length;
    put.encBuffers = records;
    put.encPositions = new int[records.length];
    put.encLimits = new int[records.length];
    for (int i = 0; i < records.length; ++i) {
      if (records[i] == null) continue;
      put.encPositions[i] = records[i].position();
      put.encLimits[i] = records[i].limit();
      put.rowTotalBytes += records[i].remaining();
    }
    put.rowTotalBytes += put.key.length;
    return put;
  }

  private static int submit(long client, long table, VektPut put) {
    return VektTableTools.PutOrDeleteRPC(client, table, new VektPut[] {put}, true, true, false,
        null);
  }

  // Arguments as the client scenario's first four, then the document table's path.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    if (table <= 0) throw new IllegalStateException("open table " + table);
    int[] both = {1, 2};

    List<String> codes = new ArrayList<>();
    codes.add("sliced " + submit(client, table, put("sliced", both, sliced("first family"),
        sliced("second family"))));
    // No buffer: the family's delete record; a buffer whose position has reached its limit is
    // left out.
    codes.add("deleted " + submit(client, table, put("deleted", both, null, sliced("kept"))));
    ByteBuffer spent = sliced("spent");
    spent.position(spent.limit());
    VektPut partial = put("partial", both, spent, sliced("only"));
    partial.encPositions[0] = spent.limit();
    codes.add("partial " + submit(client, table, partial));
    // More families than buffers: those past the buffers are left out.
    codes.add("short " + submit(client, table, put("short", both, sliced("alone"))));
    System.out.println("> puts " + String.join(" | ", codes));

    // A put reads its buffers, positions and limits from Java once, however many families.
    java.lang.reflect.Field[] bounds;
    try {
      bounds = new java.lang.reflect.Field[] {VektPut.class.getDeclaredField("encBuffers"),
          VektPut.class.getDeclaredField("encPositions"),
          VektPut.class.getDeclaredField("encLimits")};
    } catch (NoSuchFieldException ex) {
      throw new IllegalStateException(ex);
    }
    TestSupport.countReads(bounds);
    int counted = submit(client, table, put("counted", both, sliced("one"), sliced("two")));
    long[] reads = TestSupport.stopCountingReads();
    System.out.println("> reads " + counted + " " + reads[0] + " " + reads[1] + " " + reads[2]);

    // Positions or limits that do not cover the buffers, and a slice past its array, are refused
    // and store nothing.
    List<String> refused = new ArrayList<>();
    VektPut noLimits = put("nolimits", both, sliced("a"), sliced("b"));
    noLimits.encLimits = new int[1];
    refused.add("limits " + submit(client, table, noLimits));
    VektPut noPositions = put("nopositions", both, sliced("a"), sliced("b"));
    noPositions.encPositions = null;
    refused.add("positions " + submit(client, table, noPositions));
    VektPut past = put("past", both, sliced("a"), sliced("b"));
    past.encLimits[1] = 4096;
    refused.add("past " + submit(client, table, past));
    System.out.println("> refused " + String.join(" | ", refused));
    fs.CloseClient(client);
  }
}
