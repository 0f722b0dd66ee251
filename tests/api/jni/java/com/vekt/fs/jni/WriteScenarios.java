package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;

// Rows written through the put natives and read back through GetRPC, against a model of what the
// table must hold; then the completions, the refusals and the flushes. Lines for the test start
// with "> ".
final class WriteScenarios {
  private WriteScenarios() {}

  private static final int[] FAMILIES = {1, 2};
  private static final String[] COLUMNS = {"a", "b", "c", "d"};
  // More than the 65,536 local references that the virtual machine lets a native hold at once.
  private static final int MANY = 70_000;
  // Those and 150 more: a family of a put over them has some hundred cells, more than the
  // natives read under one local frame.
  private static final String[] WIDE = new String[COLUMNS.length + 150];
  static {
    System.arraycopy(COLUMNS, 0, WIDE, 0, COLUMNS.length);
    for (int i = 0; i < 150; ++i) WIDE[COLUMNS.length + i] = String.format("e%03d", i);
  }

  // Per row, per family, per column, the versions newest first.
  private static final class Model {
    final TreeMap<String, TreeMap<Integer, TreeMap<String, TreeMap<Long, String>>>> rows =
        new TreeMap<>();
    // What was done to each row, for the message of a mismatch.
    final Map<String, StringBuilder> history = new TreeMap<>();

    void note(String key, String what) {
      history.computeIfAbsent(key, k -> new StringBuilder()).append(' ').append(what);
    }

    TreeMap<Long, String> column(String key, int family, String column) {
      return rows.computeIfAbsent(key, k -> new TreeMap<>())
          .computeIfAbsent(family, f -> new TreeMap<>())
          .computeIfAbsent(column, c -> new TreeMap<>(Collections.reverseOrder()));
    }

    void deleteUpTo(String key, Integer family, String column, long time) {
      var row = rows.get(key);
      if (row == null) return;
      for (var f : row.entrySet()) {
        if (family != null && !f.getKey().equals(family)) continue;
        for (var c : f.getValue().entrySet()) {
          if (column == null || c.getKey().equals(column)) {
            c.getValue().keySet().removeIf(t -> t <= time);
          }
        }
      }
    }

    // As TableScenarios.cells prints a row read with every version of both families.
    String line(String key) {
      StringBuilder out = new StringBuilder(key);
      var row = rows.get(key);
      if (row == null) return out.toString();
      for (int family : FAMILIES) {
        var columns = row.get(family);
        if (columns == null) continue;
        for (var c : columns.entrySet()) {
          if (c.getValue().isEmpty()) continue;
          out.append(' ').append(family).append(':').append(c.getKey());
          for (var v : c.getValue().entrySet()) {
            out.append(' ').append(v.getKey()).append('=').append(v.getValue());
          }
        }
      }
      return out.toString();
    }
  }

  private static void check(boolean holds, String what) {
    if (holds) return;
    System.out.println("FAILED " + what);
    System.exit(3);
  }

  private static String value(Random random) {
    StringBuilder text = new StringBuilder();
    for (int n = random.nextInt(40); n > 0; --n) text.append((char) ('a' + random.nextInt(26)));
    return text.toString();
  }

  // The cell of a put in the layout that its type takes.
  private static VektKeyValue cell(int type, String column, String value, long time) {
    boolean async = type == 1 || type == 24 || type == 28;
    return async ? VektKeyValue.async(column, value, time) : VektKeyValue.sync(column, value, time);
  }

  // A random mutation of `key` in `mode` (0 sync, 1 async, 2 buffered), applied to the model.
  private static VektPut mutation(Random random, Model model, String key, int mode) {
    int op = random.nextInt(100);
    long time = 1 + random.nextInt(30);
    if (op < 8) {
      VektPut put = new VektPut(key, new int[] {17, 18, 19}[mode]);
      put.rowTimeStamp = time;
      model.deleteUpTo(key, null, null, time);
      model.note(key, "row" + put.type + "@" + time);
      return put;
    }
    if (op < 30) {
      // Deletes of columns, all versions up to a time or exactly one, or of a whole family.
      int family = FAMILIES[random.nextInt(2)];
      boolean exact = random.nextBoolean();
      int type = mode == 1 ? (exact ? 28 : 24) : mode == 0 ? 20 : 25;
      List<VektKeyValue> cells = new ArrayList<>();
      if (!exact && random.nextInt(4) == 0) {
        cells.add(cell(type, "", "", time));
        model.deleteUpTo(key, family, null, time);
        model.note(key, "family" + type + ":" + family + "@" + time);
      } else {
        for (String column : COLUMNS) {
          if (random.nextInt(3) != 0) continue;
          long at = 1 + random.nextInt(30);
          VektKeyValue kv = cell(type, column, "", at);
          kv.deleteColumn = exact && type != 28;
          cells.add(kv);
          model.note(key, "del" + type + (exact ? "x" : "") + ":" + family + ":" + column + "@" + at);
          if (exact) {
            model.column(key, family, column).remove(at);
          } else {
            model.deleteUpTo(key, family, column, at);
          }
        }
      }
      return new VektPut(key, type).family(family, cells.toArray(new VektKeyValue[0]));
    }
    int type = mode;
    VektPut put = new VektPut(key, type);
    String[] columns = op < 36 ? WIDE : COLUMNS;
    for (int family : FAMILIES) {
      if (random.nextInt(3) == 0) continue;
      List<VektKeyValue> cells = new ArrayList<>();
      for (String column : columns) {
        if (random.nextBoolean()) continue;
        long newest = 2 + random.nextInt(29);
        int versions = 1 + random.nextInt(2);
        for (int v = 0; v < versions; ++v) {
          String bytes = value(random);
          VektKeyValue kv = cell(type, column, bytes, newest - v);
          kv.firstCell = v == 0;
          kv.lastCell = v == versions - 1;
          cells.add(kv);
          model.column(key, family, column).put(newest - v, bytes);
          model.note(key, "put" + type + ":" + family + ":" + column + "@" + (newest - v));
        }
      }
      if (!cells.isEmpty()) put.family(family, cells.toArray(new VektKeyValue[0]));
    }
    return put;
  }

  private static VektRowConstraint everything() {
    return VektRowConstraint.of(1000, new Object[] {1}, new Object[] {2});
  }

  // Reads every key of the model's universe and compares it with the model.
  private static int verify(long client, long table, List<String> keys, Model model, boolean multi,
      long seed) {
    VektGet[] gets = new VektGet[keys.size()];
    for (int i = 0; i < gets.length; ++i) gets[i] = new VektGet(keys.get(i), everything());
    int code = VektTableTools.GetRPC(client, table, gets, true, multi, null);
    check(code == 0, "read back " + code + " seed " + seed);
    for (VektGet g : gets) {
      String key = new String(g.key, StandardCharsets.UTF_8);
      String got = TableScenarios.cells(key, g.result);
      check(got.equals(model.line(key)),
          "row " + key + " seed " + seed + "\n  want " + model.line(key) + "\n  got  " + got
              + "\n  done" + model.history.get(key));
    }
    VektTableTools.FreeArena(client, table, gets[0].arenaAddr);
    return gets.length;
  }

  private static int submit(long client, long table, boolean block, boolean flush,
      VektPut... puts) {
    return VektTableTools.PutOrDeleteRPC(client, table, puts, block, flush, false, null);
  }

  // Arguments as the client scenario's first four, then the table's path, the path of a table
  // whose puts fail, a plain file's path and the seed.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    long failing = TableSupport.openTable(client, args[7]);
    check(table > 0 && failing > 0, "open tables " + table + " " + failing);
    long file = fs.open(client, args[8], 0, e, null).filePtr;
    long seed = Long.parseLong(args[9]);
    Random random = new Random(seed);

    // Keys on both sides of the split at "m".
    List<String> keys = new ArrayList<>();
    for (int i = 0; i < 14; ++i) keys.add((char) ('a' + random.nextInt(26)) + "-" + i);
    Model model = new Model();
    Map<VektPut, Boolean> completing = new IdentityHashMap<>();
    int checked = 0;
    final int rounds = 36;
    for (int round = 0; round < rounds; ++round) {
      List<String> chosen = new ArrayList<>(keys);
      Collections.shuffle(chosen, random);
      chosen = chosen.subList(0, 1 + random.nextInt(6));
      // Or one row's mutations, sent together.
      boolean rowMut = random.nextInt(4) == 0;
      if (rowMut) chosen = Collections.nCopies(2 + random.nextInt(3), chosen.get(0));
      int mode = random.nextInt(3);
      VektPut[] puts = new VektPut[chosen.size()];
      for (int i = 0; i < puts.length; ++i) {
        puts[i] = mutation(random, model, chosen.get(i), mode);
        int type = puts[i].type;
        boolean later = type == 1 || type == 2 || type == 18 || type == 19 || type == 24
            || type == 25 || type == 28;
        if (later && (puts[i].numCells > 0 || (type & 16) != 0)) completing.put(puts[i], true);
      }
      boolean block = mode == 0;
      boolean flush = mode == 0 || random.nextBoolean();
      int code = VektTableTools.PutOrDeleteRPC(client, table, puts, block, flush, rowMut, null);
      check(code == 0, "round " + round + " code " + code + " seed " + seed);
      check(VektTableTools.FlushPuts(client, table) == 0, "flush, seed " + seed);
      if (round % 4 == 3) checked += verify(client, table, keys, model, round % 8 == 7, seed);
    }
    // Each completing put is reached once, from the head of its buffer's chain, with status 0.
    int reached = 0;
    boolean statuses = true;
    synchronized (VektPut.completed) {
      for (VektPut head : VektPut.completed) {
        statuses &= head.status == 0;
        for (VektPut p = head; p != null; p = p.next) {
          check(completing.remove(p) != null, "a put completed twice or never sent, seed " + seed);
          ++reached;
        }
      }
      VektPut.completed.clear();
    }
    check(completing.isEmpty(), completing.size() + " puts never completed, seed " + seed);
    System.out.println("> model " + (checked > 0) + " " + (reached > 0) + " " + statuses);

    // Three asynchronous puts of one buffer: one done() on the first, the others behind it.
    VektPut[] three = new VektPut[3];
    for (int i = 0; i < 3; ++i) {
      three[i] = new VektPut("chain" + i, 1).family(1, VektKeyValue.async("x", "v" + i, 5));
    }
    int code = submit(client, table, true, true, three);
    check(VektTableTools.FlushPuts(client, table) == 0, "flush chain");
    List<VektPut> heads = new ArrayList<>(VektPut.completed);
    VektPut.completed.clear();
    System.out.println("> chain " + code + " " + heads.size() + " " + (heads.get(0) == three[0])
        + " " + (three[0].next == three[1]) + " " + (three[1].next == three[2]) + " "
        + (three[2].next == null) + " " + three[0].status + " " + three[1].status);

    // A flush that fails reports its code to the head and to the call that waited for it.
    VektPut lost = new VektPut("lost", 1).family(1, VektKeyValue.async("x", "v", 5));
    code = submit(client, failing, true, true, lost);
    String afterwards = VektTableTools.FlushPuts(client, failing) + " "
        + submit(client, failing, true, true, new VektPut("later", 0).family(1,
            VektKeyValue.sync("x", "v", 5)));
    System.out.println("> failed " + code + " " + lost.status + " "
        + (VektPut.completed.size() == 1) + " " + afterwards);
    VektPut.completed.clear();

    // A background flush that fails is answered by the next FlushPuts with its own code, once.
    VektPut left = new VektPut("left", 0).family(1, VektKeyValue.sync("x", "v", 5));
    VektPut told = new VektPut("told", 2).family(1, VektKeyValue.sync("x", "v", 5));
    code = submit(client, failing, false, false, left, told);
    for (int waited = 0; !VektPut.completed.contains(told) && waited < 600; ++waited) {
      try {
        Thread.sleep(50);
      } catch (InterruptedException ex) {
        throw new IllegalStateException(ex);
      }
    }
    System.out.println("> background " + code + " " + told.status + " "
        + VektTableTools.FlushPuts(client, failing) + " " + VektTableTools.FlushPuts(client, failing));
    VektPut.completed.clear();

    // A done() that throws leaves nothing pending: the next completion on that thread runs.
    VektPut.throwing = 1;
    String thrown = "";
    for (int i = 0; i < 2; ++i) {
      try {
        code = submit(client, table, true, true,
            new VektPut("throw" + i, 1).family(2, VektKeyValue.async("y", "t", 3)));
        thrown += " " + code;
      } catch (IllegalStateException expected) {
        thrown += " thrown";
      }
    }
    check(VektTableTools.FlushPuts(client, table) == 0, "flush after throws");
    System.out.println("> throwing " + VektPut.completed.size() + " " + VektPut.throwing);
    VektPut.completed.clear();

    // Refusals: each row alone in its call, flushed and waited for; none may be stored.
    List<String> refused = new ArrayList<>();
    VektPut ok = new VektPut("nul", 0).family(1, VektKeyValue.sync("x", "v", 5));
    refused.add("nullarray " + VektTableTools.PutOrDeleteRPC(client, table, null, true, true,
        false, null));
    refused.add("empty " + submit(client, table, true, true));
    refused.add("hole " + submit(client, table, true, true, ok, null));
    VektPut keyless = new VektPut("nul", 0).family(1, VektKeyValue.sync("x", "v", 5));
    keyless.key = null;
    refused.add("nokey " + submit(client, table, true, true, ok, keyless));
    refused.add("handles " + submit(client, 0, true, true, ok) + " " + submit(client, -8, true,
        true, ok) + " " + submit(0, table, true, true, ok) + " " + submit(client, file, true, true,
        ok));
    List<VektPut> bad = new ArrayList<>();
    VektPut p = new VektPut("bad-short", 0).family(1, VektKeyValue.sync("x", "v", 5));
    p.cellsPerFamily[0] = 2;
    bad.add(p);
    p = new VektPut("bad-slice", 0).family(1, VektKeyValue.sync("x", "v", 5));
    p.keyvals[0].valueLen = 1 << 30;
    bad.add(p);
    p = new VektPut("bad-offset", 2).family(1, VektKeyValue.sync("x", "v", 5));
    p.keyvals[0].columnOff = -1;
    bad.add(p);
    p = new VektPut("bad-families", 0).family(1, VektKeyValue.sync("x", "v", 5));
    p.numFamilies = 3;
    bad.add(p);
    p = new VektPut("bad-negative", 0).family(1, VektKeyValue.sync("x", "v", 5));
    p.cellsPerFamily[0] = -1;
    bad.add(p);
    bad.add(new VektPut("bad-type", 29).family(1, VektKeyValue.sync("x", "", 5)));
    bad.add(new VektPut("bad-type", 7).family(1, VektKeyValue.sync("x", "", 5)));
    bad.add(new VektPut("bad-novalue", 1).family(1, VektKeyValue.async("x", null, 5)));
    p = new VektPut("bad-noqualifier", 24).family(1, VektKeyValue.async("x", "", 5));
    p.keyvals[0].qualifier = null;
    bad.add(p);
    p = new VektPut("bad-nocells", 0).family(1, VektKeyValue.sync("x", "v", 5));
    p.keyvals = null;
    bad.add(p);
    // A family that ends in a version not flagged as its column's last: a row no reader takes.
    p = new VektPut("bad-open", 0).family(1, VektKeyValue.sync("x", "v", 5));
    p.keyvals[0].lastCell = false;
    bad.add(p);
    p = new VektPut("bad-open", 1).family(1, VektKeyValue.async("x", "v", 5));
    p.keyvals[0].lastCell = false;
    bad.add(p);
    StringBuilder cells = new StringBuilder("cells");
    for (VektPut b : bad) cells.append(' ').append(submit(client, table, true, true, b));
    refused.add(cells.toString());
    VektPut nothing = new VektPut("bad-empty", 0);
    refused.add("nothing " + submit(client, table, true, true, nothing));
    refused.add("flush " + VektTableTools.FlushPuts(client, 0) + " "
        + VektTableTools.FlushPuts(client, file) + " " + VektTableTools.FlushPuts(client, table));
    System.out.println("> refused " + String.join(" | ", refused));
    // The natives that take no user leave the thread's as the last one set it.
    long scanner = VektTableTools.GetScanner(client, table, new VektScan("", "", everything()),
        null);
    check(scanner > 0, "scanner " + scanner);
    check(RuntimeProbe.setThreadUserFromCreds(4242, new int[] {7}) == 0, "user");
    String user = RuntimeProbe.threadUser();
    int userFlush = VektTableTools.FlushPuts(client, table);
    String afterFlush = RuntimeProbe.threadUser();
    int closed = VektTableTools.ScannerClose(client, table, scanner);
    System.out.println("> user " + user + " | " + userFlush + " " + afterFlush + " | " + closed + " "
        + RuntimeProbe.threadUser());
    List<String> absent = new ArrayList<>(List.of("nul", "bad-short", "bad-slice", "bad-offset",
        "bad-families", "bad-negative", "bad-type", "bad-novalue", "bad-noqualifier",
        "bad-nocells", "bad-open", "bad-empty"));
    Model none = new Model();
    verify(client, table, absent, none, false, seed);
    System.out.println("> absent " + absent.size());

    // Rows buffered by this thread and sent by another's flush: their buffer completes once,
    // and their references go, in the environment of the thread that sends them.
    VektPut[] pending = new VektPut[2];
    for (int i = 0; i < 2; ++i) {
      pending[i] = new VektPut("elsewhere" + i, 1).family(1, VektKeyValue.async("x", "c" + i, 5));
    }
    VektPut.completed.clear();
    code = submit(client, table, false, false, pending);
    boolean waiting = VektPut.completed.isEmpty();
    final long c = client;
    final long t = table;
    final int[] flushed = {-1};
    Thread other = new Thread(() -> flushed[0] = VektTableTools.FlushPuts(c, t));
    other.start();
    try {
      other.join();
    } catch (InterruptedException x) {
      throw new IllegalStateException(x);
    }
    System.out.println("> elsewhere " + code + " " + waiting + " " + flushed[0] + " "
        + VektPut.completed.size() + " " + pending[0].status + " " + (pending[0].next == pending[1])
        + " " + stored(client, table, "elsewhere0") + " " + stored(client, table, "elsewhere1"));
    VektPut.completed.clear();

    // A row the VM cannot give a global reference fails its call, which buffers none of its
    // rows: the first row of one alone, the second of two. Nothing is stored, nothing completes.
    StringBuilder noRoom = new StringBuilder("noroom");
    for (int skip = 0; skip < 2; ++skip) {
      VektPut[] rows = new VektPut[skip + 1];
      for (int i = 0; i < rows.length; ++i) {
        rows[i] = new VektPut("noroom" + skip + i, 2).family(1, VektKeyValue.async("x", "r", 5));
      }
      TestSupport.failJni("NewGlobalRef", skip);
      code = submit(client, table, false, false, rows);
      noRoom.append(' ').append(AdminScenarios.injected()).append(code);
    }
    noRoom.append(' ').append(VektTableTools.FlushPuts(client, table));
    for (String key : new String[] {"noroom00", "noroom10", "noroom11"}) {
      noRoom.append(' ').append(stored(client, table, key));
    }
    noRoom.append(' ').append(VektPut.completed.size());
    System.out.println("> " + noRoom);
    fs.CloseClient(client);
  }

  private static String values(long[] values) {
    return values == null ? "null" : java.util.Arrays.toString(values).replace(" ", "");
  }

  private static String text(byte[] bytes) {
    return bytes == null ? "null" : new String(bytes, StandardCharsets.UTF_8);
  }

  // A completion that closes a connection of its client, and returns; then rows buffered, plain
  // and with completions, the client closed and the process ended at once, as a program ends
  // after its last put: whatever the close left unsent is lost. One buffer takes them all, so
  // the first row is the head whose status its completion writes. Arguments as the client
  // scenario's first four, then the table's path.
  static void closing(String[] args) throws InterruptedException {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long[] clients = new long[2];
    for (int i = 0; i < 2; ++i) {
      clients[i] = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
          new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
          new VekClientInitParams(), args[4], args[5], true, e);
      if (clients[i] == 0) throw new IllegalStateException("open " + e.error);
    }
    long client = clients[0];
    long table = TableSupport.openTable(client, args[6]);
    check(table > 0, "open table " + table);
    // The completion buffers a row of its own first, so that the close finds a buffer of the
    // table open while the one being completed is still in flight.
    VektPut.whenDone = () -> {
      submit(client, table, false, false,
          new VektPut("opened", 2).family(1, VektKeyValue.sync("x", "v", 5)));
      fs.CloseClient(clients[1]);
    };
    submit(client, table, false, true,
        new VektPut("closer", 1).family(1, VektKeyValue.async("x", "v", 5)));
    long until = System.nanoTime() + 20_000_000_000L;
    while (VektPut.completed.isEmpty() && System.nanoTime() < until) Thread.sleep(5);
    System.out.println("> closed in a completion " + !VektPut.completed.isEmpty());
    VektPut.completed.clear();
    VektPut[] plain = new VektPut[20];
    VektPut[] completing = new VektPut[20];
    for (int i = 0; i < 20; ++i) {
      plain[i] = new VektPut("closing" + i, 2).family(1, VektKeyValue.sync("x", "p" + i, 5));
      completing[i] =
          new VektPut("closing" + (20 + i), 1).family(1, VektKeyValue.async("x", "c" + i, 5));
    }
    int buffered = submit(client, table, false, false, plain);
    int async = submit(client, table, false, false, completing);
    fs.CloseClient(client);
    System.out.println("> closing " + buffered + " " + async + " " + !VektPut.completed.isEmpty()
        + " " + plain[0].status);
    System.out.flush();
    Runtime.getRuntime().halt(0);
  }

  // A blocking put whose row's completion, on the thread that sent its buffer, closes the table
  // that the put still holds. Arguments as the client scenario's first four, then the table's path.
  static void closingInABlockingPut(String[] args) throws InterruptedException {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    check(table > 0, "open table " + table);
    Thread caller = Thread.currentThread();
    int[] closed = {-1};
    boolean[] elsewhere = {false};
    VektPut.whenDone = () -> {
      elsewhere[0] = Thread.currentThread() != caller;
      closed[0] = ZazeRavent.closeFile(client, table, false);
    };
    // The test ends the process if the put never returns.
    int code = submit(client, table, true, true,
        new VektPut("closed-in-done", 1).family(1, VektKeyValue.async("x", "v", 5)));
    System.out.println("> put " + code + " done " + VektPut.completed.size() + " elsewhere "
        + elsewhere[0] + " closed " + closed[0]);
    VektPut.completed.clear();
    // The table ended with that put: another is refused, and so is another close.
    int after = submit(client, table, true, true,
        new VektPut("after-close", 0).family(1, VektKeyValue.sync("x", "v", 5)));
    System.out.println("> after " + (after != 0) + " close again "
        + ZazeRavent.closeFile(client, table, false));
    fs.CloseClient(client);
  }

  // Increments and appends. Arguments as the client scenario's first four, then the paths of a
  // binary table, of a document table and of a plain file.
  static void rowOps(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    long document = TableSupport.openTable(client, args[7]);
    check(table > 0 && document > 0, "open tables " + table + " " + document);
    long file = fs.open(client, args[8], 0, e, null).filePtr;

    // Two counters, twice; readAllCfs asked for and never sent.
    VektRowConstraint xy = VektRowConstraint.of(1, new Object[] {1, "x", "y"});
    xy.readAllCfs = true;
    List<String> incs = new ArrayList<>();
    for (long[] deltas : new long[][] {{5, -3}, {1, Long.MIN_VALUE + 3}}) {
      VektIncrement inc = new VektIncrement("counter", xy, deltas);
      int code = VektTableTools.IncrementRPC(client, table, inc, true, null);
      incs.add(code + " " + values(inc.newValues) + " " + (inc.timestamp > 0));
    }
    // The test edits the replies of these rows: a cell short, and two cells failing.
    VektIncrement shortReply = new VektIncrement("short", xy, 1, 1);
    incs.add("short " + VektTableTools.IncrementRPC(client, table, shortReply, false, null) + " "
        + values(shortReply.newValues) + " " + shortReply.timestamp);
    VektIncrement failing = new VektIncrement("failing", VektRowConstraint.of(1,
        new Object[] {1, "x", "y", "z"}), 1, 2, 3);
    incs.add("cells " + VektTableTools.IncrementRPC(client, table, failing, false, null) + " "
        + values(failing.newValues) + " " + (failing.timestamp > 0));
    System.out.println("> increments " + String.join(" | ", incs));

    List<String> refused = new ArrayList<>();
    refused.add("null " + VektTableTools.IncrementRPC(client, table, null, false, null));
    VektIncrement inc = new VektIncrement("counter", xy, 1, 1);
    inc.rowConstraint = null;
    refused.add("norc " + VektTableTools.IncrementRPC(client, table, inc, false, null));
    inc = new VektIncrement("counter", xy);
    refused.add("empty " + VektTableTools.IncrementRPC(client, table, inc, false, null));
    inc.deltas = null;
    refused.add("nodeltas " + VektTableTools.IncrementRPC(client, table, inc, false, null));
    VektRowConstraint holed = VektRowConstraint.of(1, new Object[] {1, "x"});
    holed.columnsPerFamily[0] = 4;
    refused.add("columns " + VektTableTools.IncrementRPC(client, table,
        new VektIncrement("counter", holed, 1), false, null));
    inc = new VektIncrement("counter", xy, 1, 1);
    refused.add("handles " + VektTableTools.IncrementRPC(client, 0, inc, false, null) + " "
        + VektTableTools.IncrementRPC(client, -5, inc, false, null) + " "
        + VektTableTools.IncrementRPC(client, file, inc, false, null) + " "
        + VektTableTools.IncrementRPC(client, document, inc, false, null));
    System.out.println("> increments refused " + String.join(" | ", refused) + " "
        + values(inc.newValues));

    // Appends: a sync-layout cell and an async-layout one, without and with the result.
    VektPut app = new VektPut("appended", 0).family(1, VektKeyValue.sync("x", "ab", 5))
        .family(2, VektKeyValue.async("y", "12", 5));
    int code = VektTableTools.AppendRPC(client, table, app, false, true, null);
    String first = code + " " + text(app.keyvals[0].value) + " " + text(app.keyvals[1].value) + " "
        + (app.rowTimeStamp == Long.MAX_VALUE);
    code = VektTableTools.AppendRPC(client, table, app, true, false, null);
    System.out.println("> appends " + first + " | " + code + " " + text(app.keyvals[0].value)
        + " " + text(app.keyvals[1].value) + " " + (app.rowTimeStamp != Long.MAX_VALUE));
    refused.clear();
    refused.add("null " + VektTableTools.AppendRPC(client, table, null, true, false, null));
    refused.add("async " + VektTableTools.AppendRPC(client, table,
        new VektPut("appended", 1).family(1, VektKeyValue.async("x", "z", 5)), true, false, null));
    VektPut bad = new VektPut("appended", 0).family(1, VektKeyValue.sync("x", "z", 5));
    bad.keyvals[0].columnLen = 100;
    refused.add("slice " + VektTableTools.AppendRPC(client, table, bad, true, false, null));
    bad = new VektPut("appended", 0).family(1, VektKeyValue.sync("x", "z", 5));
    bad.numFamilies = 2;
    refused.add("families " + VektTableTools.AppendRPC(client, table, bad, true, false, null));
    VektPut good = new VektPut("appended", 0).family(1, VektKeyValue.sync("x", "z", 5));
    refused.add("handles " + VektTableTools.AppendRPC(client, 0, good, true, false, null) + " "
        + VektTableTools.AppendRPC(client, file, good, true, false, null) + " "
        + VektTableTools.AppendRPC(client, document, good, true, false, null));
    System.out.println("> appends refused " + String.join(" | ", refused));

    // More cells than one local frame has room for, each handed back its own value.
    VektKeyValue[] cells = new VektKeyValue[MANY];
    for (int i = 0; i < MANY; ++i) cells[i] = VektKeyValue.async("c" + i, i + ",", 5);
    VektPut wide = new VektPut("wide", 0).family(1, cells);
    int made = VektTableTools.AppendRPC(client, table, wide, false, false, null);
    code = VektTableTools.AppendRPC(client, table, wide, true, false, null);
    int right = 0;
    for (int i = 0; i < MANY; ++i) {
      if (text(wide.keyvals[i].value).equals(i + "," + i + ",")) ++right;
    }
    System.out.println("> appends many " + made + " " + code + " " + right);

    // What the row holds now: the appended values as their newest versions.
    VektGet g = new VektGet("appended", VektRowConstraint.of(1, new Object[] {1}, new Object[] {2}));
    VektTableTools.GetRPC(client, table, new VektGet[] {g}, false, false, null);
    String row = TableScenarios.cells("appended", g.result).replaceAll(" [0-9]+=", " =");
    System.out.println("> appended row " + row);
    VektTableTools.FreeArena(client, table, g.arenaAddr);
    fs.CloseClient(client);
  }

  private static byte[] bytes(String text) {
    return text == null ? null : text.getBytes(StandardCharsets.UTF_8);
  }

  private static String row(long client, long table, String key) {
    VektGet g = new VektGet(key, everything());
    VektTableTools.GetRPC(client, table, new VektGet[] {g}, true, false, null);
    String cells = TableScenarios.cells(key, g.result);
    VektTableTools.FreeArena(client, table, g.arenaAddr);
    return cells;
  }

  private static int checkAndPut(long client, long table, String key, int family, String column,
      String value, VektPut put) {
    return VektTableTools.CheckAndPutOrDeleteRPC(client, table, bytes(key), true, family,
        bytes(column), bytes(value), put, false, null);
  }

  // Check-and-put and update-and-get. Arguments as the client scenario's first four, then the
  // paths of a binary table, of a document table and of a plain file.
  static void conditions(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    long document = TableSupport.openTable(client, args[7]);
    check(table > 0 && document > 0, "open tables " + table + " " + document);
    long file = fs.open(client, args[8], 0, e, null).filePtr;

    check(submit(client, table, true, true,
        new VektPut("cp", 0).family(1, VektKeyValue.sync("x", "old", 5))) == 0, "seed row");
    List<String> checks = new ArrayList<>();
    VektPut put = new VektPut("cp", 0).family(1, VektKeyValue.sync("x", "new", 6));
    checks.add("held " + checkAndPut(client, table, "cp", 1, "x", "old", put) + " " + put.status);
    put = new VektPut("cp", 0).family(1, VektKeyValue.sync("x", "newer", 7));
    checks.add("failed " + checkAndPut(client, table, "cp", 1, "x", "old", put) + " "
        + put.status);
    put = new VektPut("cp", 2).family(2, VektKeyValue.async("y", "absent", 3));
    put.type = 0;
    put.keyvals[0] = VektKeyValue.sync("y", "absent", 3);
    checks.add("absent " + checkAndPut(client, table, "cp", 2, "y", null, put) + " " + put.status);
    VektPut delete = new VektPut("cp", 20).family(1, VektKeyValue.sync("x", "", 6));
    checks.add("delete " + checkAndPut(client, table, "cp", 1, "x", "new", delete) + " "
        + delete.status);
    System.out.println("> check " + String.join(" | ", checks) + " | row " + row(client, table,
        "cp"));

    List<String> refused = new ArrayList<>();
    VektPut good = new VektPut("cp", 0).family(1, VektKeyValue.sync("x", "v", 9));
    refused.add("document " + checkAndPut(client, document, "cp", 1, "x", null, good));
    refused.add("nokey " + checkAndPut(client, table, null, 1, "x", null, good));
    refused.add("noput " + checkAndPut(client, table, "cp", 1, "x", null, null));
    refused.add("handles " + checkAndPut(client, 0, "cp", 1, "x", null, good) + " "
        + checkAndPut(client, -3, "cp", 1, "x", null, good) + " "
        + checkAndPut(client, file, "cp", 1, "x", null, good));
    refused.add("buffered " + checkAndPut(client, table, "cp", 1, "z", null,
        new VektPut("cp", 2).family(1, VektKeyValue.sync("x", "v", 9))));
    VektPut bad = new VektPut("cp", 0).family(1, VektKeyValue.sync("x", "v", 9));
    bad.keyvals[0].valueOff = 1000;
    refused.add("slice " + checkAndPut(client, table, "cp", 1, "z", null, bad));
    System.out.println("> check refused " + String.join(" | ", refused) + " | row "
        + row(client, table, "cp"));

    // Puts of one row while its column q does not exist: the first time only.
    VektRowConstraint q = VektRowConstraint.of(1, new Object[] {1, "q"});
    List<String> updates = new ArrayList<>();
    for (int round = 0; round < 2; ++round) {
      VektPut[] puts = {new VektPut("ug", 0).family(1, VektKeyValue.sync("q", "r" + round, 5)),
          new VektPut("ug", 0).family(2, VektKeyValue.sync("w", "r" + round, 5))};
      int code = VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false, true, q, null,
          puts, false, null);
      updates.add(code + " " + puts[0].status + " " + puts[1].status);
    }
    System.out.println("> update " + String.join(" | ", updates) + " | row " + row(client, table,
        "ug"));
    refused.clear();
    VektPut[] one = {new VektPut("ug", 0).family(1, VektKeyValue.sync("z", "v", 5))};
    refused.add("nokey " + VektTableTools.UpdateAndGetRPC(client, table, null, false, true, q,
        null, one, false, null));
    refused.add("filter " + VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false,
        true, q, new byte[] {1}, one, false, null));
    refused.add("norc " + VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false, true,
        null, null, one, false, null));
    VektRowConstraint holed = VektRowConstraint.of(1, new Object[] {1, "q"});
    holed.numFamilies = 2;
    refused.add("columns " + VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false,
        true, holed, null, one, false, null));
    refused.add("empty " + VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false, true,
        q, null, new VektPut[0], false, null));
    refused.add("nulls " + VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false, true,
        q, null, null, false, null));
    refused.add("hole " + VektTableTools.UpdateAndGetRPC(client, table, bytes("ug"), false, true,
        VektRowConstraint.of(1, new Object[] {1, "z"}), null, new VektPut[] {one[0], null}, false,
        null));
    refused.add("handles " + VektTableTools.UpdateAndGetRPC(client, 0, bytes("ug"), false, true,
        q, null, one, false, null) + " " + VektTableTools.UpdateAndGetRPC(client, file,
        bytes("ug"), false, true, q, null, one, false, null));
    System.out.println("> update refused " + String.join(" | ", refused) + " | row "
        + row(client, table, "ug"));

    // More puts than one local frame has room for, each a column of its own.
    VektPut[] many = new VektPut[MANY];
    for (int i = 0; i < MANY; ++i) {
      many[i] = new VektPut("ugmany", 0).family(1, VektKeyValue.sync("m" + i, "v" + i, 5));
    }
    int code = VektTableTools.UpdateAndGetRPC(client, table, bytes("ugmany"), false, true, q,
        null, many, false, null);
    VektGet g = new VektGet("ugmany", VektRowConstraint.of(1, new Object[] {1}));
    VektTableTools.GetRPC(client, table, new VektGet[] {g}, false, false, null);
    String[] stored = TableScenarios.cells("ugmany", g.result).split(" ");
    VektTableTools.FreeArena(client, table, g.arenaAddr);
    int right = 0;
    for (int k = 1; k + 1 < stored.length; k += 2) {
      if (stored[k].startsWith("1:m") && stored[k + 1].equals("5=v" + stored[k].substring(3))) {
        ++right;
      }
    }
    System.out.println("> update many " + code + " " + many[0].status + " " + right);
    fs.CloseClient(client);
  }

  // The same rows as puts, each family's cells once.
  private static List<VektPut> bulkRows(Random random, Model model, int count, String prefix,
      int type) {
    List<VektPut> rows = new ArrayList<>();
    for (int i = 0; i < count; ++i) {
      String key = String.format("%s%02d", prefix, i);
      VektPut put = new VektPut(key, type);
      for (int family : FAMILIES) {
        List<VektKeyValue> cells = new ArrayList<>();
        for (String column : COLUMNS) {
          if (random.nextInt(3) == 0) continue;
          String bytes = value(random);
          cells.add(cell(type, column, bytes, 10 + i));
          model.column(key, family, column).put(10L + i, bytes);
        }
        if (!cells.isEmpty()) put.family(family, cells.toArray(new VektKeyValue[0]));
      }
      rows.add(put);
    }
    return rows;
  }

  private static String readAll(long client, long table, List<String> keys, Model model) {
    StringBuilder mismatches = new StringBuilder();
    for (String key : keys) {
      String got = row(client, table, key);
      if (!got.equals(model.line(key))) {
        mismatches.append("\n  want ").append(model.line(key)).append("\n  got  ").append(got);
      }
    }
    return mismatches.length() == 0 ? "equal" : mismatches.toString();
  }

  // Bulk loads through both appends. Arguments as the client scenario's first four, then the
  // paths of two tables in bulk-load mode, of a document table and of a plain file, and the seed.
  static void bulk(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long cells = TableSupport.openTable(client, args[6]);
    long encoded = TableSupport.openTable(client, args[7]);
    long document = TableSupport.openTable(client, args[8]);
    check(cells > 0 && encoded > 0 && document > 0, "open tables");
    long file = fs.open(client, args[9], 0, e, null).filePtr;
    long seed = Long.parseLong(args[10]);
    Random random = new Random(seed);

    // Rows as puts of both layouts, in two calls.
    Model model = new Model();
    List<VektPut> sync = bulkRows(random, model, 8, "k", 0);
    List<VektPut> async = bulkRows(random, model, 8, "r", 1);
    List<String> keys = new ArrayList<>(model.rows.keySet());
    long loader = VektTableTools.GetBulkLoader(client, cells, null, null);
    check(loader > 0, "loader " + loader);
    int first = VektTableTools.BulkLoaderAppend(client, cells, loader,
        sync.toArray(new VektPut[0]), null);
    int second = VektTableTools.BulkLoaderAppend(client, cells, loader,
        async.toArray(new VektPut[0]), null);
    int closed = VektTableTools.BulkLoaderClose(client, cells, loader);
    System.out.println("> bulk puts " + first + " " + second + " " + closed + " "
        + readAll(client, cells, keys, model));

    // The same rows' family blocks, as the first table holds them, loaded encoded: heap records
    // at an offset of their arrays, and direct ones.
    List<Object> rows = new ArrayList<>();
    for (String key : keys) {
      VektGet g = new VektGet(key, everything());
      VektTableTools.GetRPC(client, cells, new VektGet[] {g}, false, false, null);
      VektResult r = g.result;
      java.nio.ByteBuffer[] records = new java.nio.ByteBuffer[r.cfIds.length];
      for (int f = 0; f < r.cfIds.length; ++f) {
        int from = r.familyOffsets[f];
        int to = f + 1 < r.cfIds.length ? r.familyOffsets[f + 1] : r.bufSize;
        if (rows.size() % 4 == 0) {
          records[f] = java.nio.ByteBuffer.wrap(r.bufBytes, from, to - from).slice();
        } else if (rows.size() % 4 == 2) {
          records[f] = java.nio.ByteBuffer.wrap(java.util.Arrays.copyOfRange(r.bufBytes, 0, to),
              from, to - from);
        } else {
          records[f] = java.nio.ByteBuffer.allocateDirect(to - from);
          records[f].put(r.bufBytes, from, to - from);
          records[f].position(3);
        }
      }
      rows.add(new VektBulkRow(key, r.cfIds, records));
      VektTableTools.FreeArena(client, cells, g.arenaAddr);
    }
    loader = VektTableTools.GetBulkLoader(client, encoded, new byte[] {1, 2, 3}, null);
    check(loader > 0, "loader " + loader);
    first = VektTableTools.BulkLoaderAppendEncoded(client, encoded, loader,
        rows.subList(0, 5).toArray());
    second = VektTableTools.BulkLoaderAppendEncoded(client, encoded, loader,
        rows.subList(5, rows.size()).toArray());
    String empty = VektTableTools.BulkLoaderAppendEncoded(client, encoded, loader, new Object[0])
        + " " + VektTableTools.BulkLoaderAppend(client, encoded, loader, new VektPut[0], null);
    closed = VektTableTools.BulkLoaderClose(client, encoded, loader);
    System.out.println("> bulk encoded " + first + " " + second + " " + empty + " " + closed
        + " " + readAll(client, encoded, keys, model));

    // Refusals, each on a loader of its own that is then closed.
    List<String> refused = new ArrayList<>();
    refused.add("open " + VektTableTools.GetBulkLoader(client, 0, null, null) + " "
        + VektTableTools.GetBulkLoader(client, -4, null, null) + " "
        + VektTableTools.GetBulkLoader(client, file, null, null));
    loader = VektTableTools.GetBulkLoader(client, cells, null, null);
    VektPut one = new VektPut("z1", 0).family(1, VektKeyValue.sync("a", "v", 1));
    refused.add("handles " + VektTableTools.BulkLoaderAppend(client, cells, 0, new VektPut[] {one},
        null) + " " + VektTableTools.BulkLoaderAppend(client, cells, -13, new VektPut[] {one}, null)
        + " " + VektTableTools.BulkLoaderAppend(client, cells, loader + 1, new VektPut[] {one},
        null) + " " + VektTableTools.BulkLoaderAppend(client, 0, loader, new VektPut[] {one}, null)
        + " " + VektTableTools.BulkLoaderAppendEncoded(client, cells, -1, rows.toArray()) + " "
        + VektTableTools.BulkLoaderClose(client, cells, 0) + " "
        + VektTableTools.BulkLoaderClose(client, 0, loader));
    VektPut wide = new VektPut("z2", 0);
    for (int f = 0; f < 65; ++f) wide.family(1 + f % 2, VektKeyValue.sync("c" + f, "v", 1));
    VektPut huge = new VektPut("z3", 0).family(1, VektKeyValue.sync("a", "v", 1));
    huge.rowTotalBytes = Long.MAX_VALUE;
    VektPut shortEstimate = new VektPut("z4", 0).family(1, VektKeyValue.sync("a",
        "0123456789".repeat(10000), 1));
    shortEstimate.rowTotalBytes = 1;
    VektPut slice = new VektPut("z5", 0).family(1, VektKeyValue.sync("a", "v", 1));
    slice.keyvals[0].valueLen = 99;
    StringBuilder puts = new StringBuilder("puts");
    for (VektPut p : new VektPut[] {wide, huge, shortEstimate, slice}) {
      puts.append(' ').append(VektTableTools.BulkLoaderAppend(client, cells, loader,
          new VektPut[] {p}, null));
    }
    refused.add(puts.toString());
    refused.add("hole " + VektTableTools.BulkLoaderAppend(client, cells, loader,
        new VektPut[] {one, null}, null));
    refused.add("order " + VektTableTools.BulkLoaderAppend(client, cells, loader,
        new VektPut[] {new VektPut("a0", 0).family(1, VektKeyValue.sync("a", "v", 1))}, null));
    refused.add("close " + (VektTableTools.BulkLoaderClose(client, cells, loader) != 0) + " "
        + VektTableTools.BulkLoaderClose(client, cells, loader));
    loader = VektTableTools.GetBulkLoader(client, encoded, null, null);
    StringBuilder records = new StringBuilder("records");
    java.nio.ByteBuffer used = java.nio.ByteBuffer.wrap(new byte[] {1, 2, 3});
    used.position(3);
    VektBulkRow shortIds = new VektBulkRow("z6", new int[] {1}, new java.nio.ByteBuffer[] {
        java.nio.ByteBuffer.wrap(new byte[] {1})});
    shortIds.nFamilies = 2;
    int[] many = new int[65];
    java.nio.ByteBuffer[] manyRecords = new java.nio.ByteBuffer[65];
    for (int f = 0; f < 65; ++f) {
      many[f] = 1;
      manyRecords[f] = java.nio.ByteBuffer.wrap(new byte[] {1});
    }
    for (Object row : new Object[] {
             new VektBulkRow("z7", new int[] {1}, new java.nio.ByteBuffer[] {used}), shortIds,
             new VektBulkRow("z8", many, manyRecords), "not a row"}) {
      records.append(' ').append(VektTableTools.BulkLoaderAppendEncoded(client, encoded, loader,
          new Object[] {row}));
    }
    refused.add(records.toString());
    VektTableTools.BulkLoaderClose(client, encoded, loader);
    loader = VektTableTools.GetBulkLoader(client, document, null, null);
    refused.add("document " + VektTableTools.BulkLoaderAppend(client, document, loader,
        new VektPut[] {one}, null));
    VektTableTools.BulkLoaderClose(client, document, loader);
    System.out.println("> bulk refused " + String.join(" | ", refused) + " | "
        + readAll(client, cells, keys, model));
    fs.CloseClient(client);
  }

  private static byte[][] keys(String... keys) {
    byte[][] out = new byte[keys.length][];
    for (int i = 0; i < keys.length; ++i) out[i] = bytes(keys[i]);
    return out;
  }

  // Polls until synced or `millis` have passed: "code synced wait" of the last poll.
  private static String poll(IndexSyncStateTracker t, long millis) throws InterruptedException {
    long until = System.currentTimeMillis() + millis;
    int code;
    do {
      code = VektTableTools.CheckIndexSyncState(t, t.jniPtr);
      if (code != 0 || t.haveIndexesSynced) break;
      Thread.sleep(50);
    } while (System.currentTimeMillis() < until);
    return code + " " + t.haveIndexesSynced + " " + t.estimatedWaitMs;
  }

  // Waits for the indexes of a table of two tablets split at "m", the first caught up with put
  // time 50 and the second not. Arguments as the client scenario's first four, then the
  // table's path and a plain file's path.
  static void indexSync(String[] args) throws InterruptedException {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    check(table > 0, "open table");
    long file = fs.open(client, args[7], 0, e, null).filePtr;

    List<String> waits = new ArrayList<>();
    IndexSyncStateTracker t = new IndexSyncStateTracker();
    int code = VektTableTools.CreateJNISyncStateTracker(client, table, t, keys("a", "c"),
        keys("b", "f"), 50);
    waits.add("first " + code + " " + poll(t, 5000) + " "
        + VektTableTools.ReleaseJNISyncStateTracker(t.jniPtr));
    t = new IndexSyncStateTracker();
    code = VektTableTools.CreateJNISyncStateTracker(client, table, t, keys(), keys(), 50);
    waits.add("none " + code + " " + poll(t, 0) + " "
        + VektTableTools.ReleaseJNISyncStateTracker(t.jniPtr));
    // To the table's end, which the second tablet holds.
    for (String end : new String[] {"", "z"}) {
      t = new IndexSyncStateTracker();
      code = VektTableTools.CreateJNISyncStateTracker(client, table, t, keys("a"), keys(end), 50);
      String polled = poll(t, 1500);
      waits.add("to '" + end + "' " + code + " " + polled.substring(0, polled.lastIndexOf(' '))
          + " " + (t.estimatedWaitMs > 0) + " "
          + VektTableTools.ReleaseJNISyncStateTracker(t.jniPtr));
    }
    // Released while its checks are still queued.
    t = new IndexSyncStateTracker();
    code = VektTableTools.CreateJNISyncStateTracker(client, table, t, keys("n"), keys("p"),
        Long.MAX_VALUE);
    long released = System.currentTimeMillis();
    waits.add("queued " + code + " " + VektTableTools.ReleaseJNISyncStateTracker(t.jniPtr) + " "
        + (System.currentTimeMillis() - released < 2000) + " "
        + VektTableTools.CheckIndexSyncState(t, t.jniPtr));
    System.out.println("> index sync " + String.join(" | ", waits));

    List<String> refused = new ArrayList<>();
    t = new IndexSyncStateTracker();
    refused.add("create " + VektTableTools.CreateJNISyncStateTracker(client, 0, t, keys("a"),
        keys("b"), 1) + " " + VektTableTools.CreateJNISyncStateTracker(client, -2, t, keys("a"),
        keys("b"), 1) + " " + VektTableTools.CreateJNISyncStateTracker(0, table, t, keys("a"),
        keys("b"), 1) + " " + VektTableTools.CreateJNISyncStateTracker(client, file, t, keys("a"),
        keys("b"), 1) + " " + VektTableTools.CreateJNISyncStateTracker(client, table, t,
        keys("a", "b"), keys("c"), 1) + " " + VektTableTools.CreateJNISyncStateTracker(client,
        table, t, null, keys("c"), 1) + " " + VektTableTools.CreateJNISyncStateTracker(client,
        table, t, new byte[][] {null}, keys("c"), 1) + " " + t.jniPtr);
    refused.add("handles " + VektTableTools.CheckIndexSyncState(t, 0) + " "
        + VektTableTools.CheckIndexSyncState(t, -1) + " "
        + VektTableTools.CheckIndexSyncState(t, 77) + " "
        + VektTableTools.ReleaseJNISyncStateTracker(0) + " "
        + VektTableTools.ReleaseJNISyncStateTracker(-5) + " " + t.estimatedWaitMs);
    refused.add("indexes " + VektTableTools.HasSecondaryIndex(client, table) + " "
        + VektTableTools.HasSecondaryIndex(client, file) + " "
        + VektTableTools.HasSecondaryIndex(client, 0));
    System.out.println("> index sync refused " + String.join(" | ", refused));
    fs.CloseClient(client);
  }

  private static java.nio.ByteBuffer heap(byte[] bytes) {
    // At an offset of a larger array, its position past a byte of its own.
    byte[] room = new byte[bytes.length + 5];
    System.arraycopy(bytes, 0, room, 3, bytes.length);
    java.nio.ByteBuffer b = java.nio.ByteBuffer.wrap(room, 2, bytes.length + 1).slice();
    b.position(1);
    return b;
  }

  // A heap condition is read as its whole backing array.
  private static java.nio.ByteBuffer whole(byte[] bytes) {
    return java.nio.ByteBuffer.wrap(bytes);
  }

  private static java.nio.ByteBuffer direct(byte[] bytes) {
    java.nio.ByteBuffer b = java.nio.ByteBuffer.allocateDirect(bytes.length);
    b.put(bytes);
    return b;
  }

  private static boolean stored(long client, long table, String key) {
    VektGet g = new VektGet(key, VektRowConstraint.of(1, new Object[] {1}));
    VektTableTools.GetRPC(client, table, new VektGet[] {g}, false, false, null);
    VektTableTools.FreeArena(client, table, g.arenaAddr);
    return g.result.bufBytes != null && g.result.cfIds != null && g.result.cfIds.length > 0;
  }

  private static int replace(long client, long table, java.nio.ByteBuffer key,
      java.nio.ByteBuffer[] records, int[] ids, java.nio.ByteBuffer condition, boolean delete,
      VektUpdateAndGet uag) {
    return VektTableTools.CheckAndReplaceOrDeleteRPC(client, table, key, records, ids, null,
        condition, false, delete, uag, null);
  }

  // The conditional changes of a document table's rows. Arguments as the client scenario's first
  // four, then the paths of a document table, of a binary table and of a plain file, a document
  // record, and conditions that hold for a stored row and for an absent one, in hexadecimal.
  static void documents(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    long binary = TableSupport.openTable(client, args[7]);
    check(table > 0 && binary > 0, "open tables");
    long file = fs.open(client, args[8], 0, e, null).filePtr;
    byte[] record = java.util.HexFormat.of().parseHex(args[9]);
    byte[] held = java.util.HexFormat.of().parseHex(args[10]);
    byte[] unheld = java.util.HexFormat.of().parseHex(args[11]);
    int[] one = {1};

    List<String> changes = new ArrayList<>();
    // The first reply says the tablet is stale: the layer looks again and sends again.
    VektUpdateAndGet uag = new VektUpdateAndGet();
    int code = replace(client, table, heap(bytes("doc1")), new java.nio.ByteBuffer[] {heap(record)},
        one, null, false, uag);
    changes.add("heap " + code + " " + uag + " " + stored(client, table, "doc1"));
    uag = new VektUpdateAndGet();
    code = replace(client, table, direct(bytes("doc2")),
        new java.nio.ByteBuffer[] {direct(record)}, one, null, false, uag);
    changes.add("direct " + code + " " + uag + " " + stored(client, table, "doc2"));
    // Buffers of both kinds in one call, each read by its own.
    uag = new VektUpdateAndGet();
    code = replace(client, table, direct(bytes("doc3")), new java.nio.ByteBuffer[] {heap(record)},
        one, null, false, uag);
    changes.add("mixed " + code + " " + uag + " " + stored(client, table, "doc3"));
    // A delete under a condition that holds takes the row; under one that does not, the row
    // stays and the object says so.
    uag = new VektUpdateAndGet();
    code = replace(client, table, heap(bytes("doc1")), null, one, whole(held), true, uag);
    changes.add("delete " + code + " " + uag + " " + stored(client, table, "doc1"));
    uag = new VektUpdateAndGet();
    code = replace(client, table, heap(bytes("doc3")), null, one, whole(unheld), true, uag);
    changes.add("unheld " + code + " " + uag + " " + stored(client, table, "doc3"));
    System.out.println("> documents " + String.join(" | ", changes));

    List<String> refused = new ArrayList<>();
    java.nio.ByteBuffer[] records = {heap(record)};
    uag = new VektUpdateAndGet();
    refused.add("handles " + replace(client, 0, heap(bytes("k")), records, one, null, false, uag)
        + " " + replace(client, -1, heap(bytes("k")), records, one, null, false, uag) + " "
        + replace(client, file, heap(bytes("k")), records, one, null, false, uag) + " "
        + VektTableTools.CheckAndMutateRPC(client, 0, heap(bytes("k")), records, one, null, null,
            false, uag, null) + " " + VektTableTools.UpdateRecordRPC(client, -4, heap(bytes("k")),
            records, one, null, false, uag, null));
    refused.add("binary " + replace(client, binary, heap(bytes("k")), records, one, null, false,
        uag) + " " + VektTableTools.CheckAndMutateRPC(client, binary, heap(bytes("k")), records,
        one, null, null, false, uag, null) + " " + VektTableTools.UpdateRecordRPC(client, binary,
        heap(bytes("k")), records, one, null, false, uag, null));
    refused.add("norecords " + replace(client, table, heap(bytes("k")), null, one, null, false,
        uag) + " " + VektTableTools.CheckAndMutateRPC(client, table, heap(bytes("k")), null, one,
        null, null, false, uag, null));
    refused.add("nulls " + replace(client, table, null, records, one, null, false, uag) + " "
        + replace(client, table, heap(bytes("k")), records, null, null, false, uag) + " "
        + replace(client, table, heap(bytes("k")), records, one, null, false, null));
    refused.add("keys " + replace(client, table, java.nio.ByteBuffer.wrap(new byte[0]), records,
        one, null, false, uag) + " " + replace(client, table, java.nio.ByteBuffer.allocateDirect(0),
        records, one, null, false, uag));
    refused.add("counts " + replace(client, table, heap(bytes("k")), records, new int[] {1, 2},
        null, false, uag) + " " + VektTableTools.UpdateRecordRPC(client, table, heap(bytes("k")),
        records, new int[0], null, false, uag, null));
    refused.add("empty " + replace(client, table, heap(bytes("k")),
        new java.nio.ByteBuffer[] {java.nio.ByteBuffer.wrap(new byte[0])}, one, null, false, uag)
        + " " + replace(client, table, heap(bytes("k")), records, one,
        java.nio.ByteBuffer.wrap(new byte[0]), false, uag) + " "
        + VektTableTools.CheckAndMutateRPC(client, table, heap(bytes("k")), records, one, null,
            java.nio.ByteBuffer.wrap(new byte[0]), false, uag, null));
    System.out.println("> documents refused " + String.join(" | ", refused) + " | " + uag + " "
        + stored(client, table, "k"));
    fs.CloseClient(client);
  }
}
