package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

// Rows of a table read through GetRPC, printed cell by cell as this file's own reader of the cell
// format finds them, for the test to compare with its model. Lines for the test start with "> ".
final class TableScenarios {
  private TableScenarios() {}

  private static final int LAST = 0x80;
  private static final int MAP = 4;
  private static final int EXTERNAL = 8;
  private static final int BINARY8 = 16;
  private static final int BINARY16 = 17;
  private static final int BINARY32 = 18;
  private static final int BASE_TIME = 22;

  // Reads the cell format of one family block: the row-level values, then columns, each a
  // 16-bit length, the name, and its values; times full, or against a base-time record.
  private static final class Reader {
    private final byte[] b;
    private int at;
    private final int end;
    private long base;

    Reader(byte[] bytes, int from, int to) {
      b = bytes;
      at = from;
      end = to;
    }

    private long number(int width) {
      if (at + width > end) throw new IllegalStateException("cut short at " + at);
      long v = 0;
      for (int i = 0; i < width; ++i) v |= (b[at + i] & 0xffL) << (8 * i);
      at += width;
      return v;
    }

    private long signed(int width) {
      long v = number(width);
      int shift = 64 - 8 * width;
      return (v << shift) >> shift;
    }

    private long compressedTime() {
      int d = (int) number(1);
      long entry = switch ((d >> 4) & 3) {
        case 0 -> 0;
        case 1 -> base;
        case 2 -> base - signed(4);
        default -> number(8);
      };
      long time = switch ((d >> 2) & 3) {
        case 0 -> entry;
        case 1 -> base - signed(2);
        case 2 -> base - signed(4);
        default -> number(8);
      };
      switch (d & 3) {
        case 0 -> {}
        case 1 -> number(1);
        case 2 -> number(2);
        default -> number(4);
      }
      return time;
    }

    // One value as "time=payload" or "time:type", into `out`; whether it was its list's last.
    private boolean value(StringBuilder out) {
      for (;;) {
        int header = (int) number(1);
        int type = header & ~LAST;
        if (type == BASE_TIME) {
          base = number(8);
          continue;
        }
        boolean last = (header & LAST) != 0;
        if (type == MAP) return last;
        long time = base > 0 ? compressedTime() : number(8);
        int length = switch (type) {
          case EXTERNAL -> 12;
          case BINARY8 -> (int) number(1);
          case BINARY16 -> (int) number(2);
          case BINARY32 -> (int) number(4);
          default -> -1;
        };
        out.append(' ').append(time);
        if (length < 0) {
          out.append(':').append(type);
        } else {
          if (at + length > end) throw new IllegalStateException("value cut short");
          out.append('=').append(new String(b, at, length, StandardCharsets.UTF_8));
          at += length;
        }
        return last;
      }
    }

    void read(int family, StringBuilder out) {
      StringBuilder rowLevel = new StringBuilder();
      while (!value(rowLevel)) {}
      if (rowLevel.length() > 0) out.append(' ').append(family).append(":*").append(rowLevel);
      while (at < end) {
        int length = (int) number(2);
        if (at + length > end) throw new IllegalStateException("name cut short");
        out.append(' ').append(family).append(':')
            .append(new String(b, at, length, StandardCharsets.UTF_8));
        at += length;
        while (!value(out)) {}
      }
    }
  }

  // "key" then each family's cells, as the result object holds them.
  static String cells(String key, VektResult r) {
    StringBuilder out = new StringBuilder(key);
    if (r.bufBytes == null) return out.append(" unfilled ").append(r.bufSize).toString();
    if (r.bufSize != r.bufBytes.length || r.familyOffsets.length != r.cfIds.length) {
      return out.append(" inconsistent").toString();
    }
    for (int f = 0; f < r.cfIds.length; ++f) {
      int to = f + 1 < r.cfIds.length ? r.familyOffsets[f + 1] : r.bufSize;
      new Reader(r.bufBytes, r.familyOffsets[f], to).read(r.cfIds[f], out);
    }
    return out.toString();
  }

  private static VektRowConstraint everything() {
    return VektRowConstraint.of(3, new Object[] {1}, new Object[] {2});
  }

  private static VektGet[] gets(String[] keys, VektRowConstraint rc) {
    VektGet[] gets = new VektGet[keys.length];
    for (int i = 0; i < keys.length; ++i) gets[i] = new VektGet(keys[i], rc);
    return gets;
  }

  // Reads `gets` in one call and prints the code and every row under `label`; frees the arena.
  private static void read(String label, long client, long table, VektGet[] gets, boolean multi) {
    int code = VektTableTools.GetRPC(client, table, gets, true, multi, null);
    System.out.println("> " + label + " " + code);
    for (VektGet g : gets) {
      System.out.println("> " + cells(new String(g.key, StandardCharsets.UTF_8), g.result));
    }
    if (gets[0].arenaAddr != 0) {
      check(VektTableTools.FreeArena(client, table, gets[0].arenaAddr) == 0, "free arena");
    }
  }

  private static void check(boolean holds, String what) {
    if (holds) return;
    System.out.println("FAILED " + what);
    System.exit(3);
  }

  // More gets in one call than one local frame of the virtual machine has room for, batched and
  // across tablets, with two constraints taking turns: each row as a call of the keys alone reads
  // it. Arguments as run's.
  static void huge(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    check(table > 0, "open table " + table);
    String[] keys = args[8].split(",");
    VektRowConstraint some = VektRowConstraint.of(1, new Object[] {2, "b", "a"}, new Object[] {1});
    some.minStamp = 2;
    VektRowConstraint whole = everything();
    VektGet[] plain = gets(keys, some);
    VektGet[] wholly = gets(keys, whole);
    check(VektTableTools.GetRPC(client, table, plain, false, false, null) == 0, "plain rows");
    check(VektTableTools.GetRPC(client, table, wholly, false, false, null) == 0, "whole rows");
    VektTableTools.FreeArena(client, table, plain[0].arenaAddr);
    VektTableTools.FreeArena(client, table, wholly[0].arenaAddr);
    List<String> huge = new ArrayList<>();
    for (boolean multi : new boolean[] {false, true}) {
      String[] hugeKeys = new String[40000];
      for (int i = 0; i < hugeKeys.length; ++i) hugeKeys[i] = keys[i % keys.length];
      VektGet[] hugeGets = gets(hugeKeys, some);
      for (int i = 0; i < hugeGets.length; i += 3) hugeGets[i].rowConstraint = whole;
      int code = VektTableTools.GetRPC(client, table, hugeGets, false, multi, null);
      if (hugeGets[0].arenaAddr != 0) {
        VektTableTools.FreeArena(client, table, hugeGets[0].arenaAddr);
      }
      int alike = 0;
      for (int i = 0; i < hugeGets.length; ++i) {
        VektGet model = (i % 3 == 0 ? wholly : plain)[i % keys.length];
        if (cells(hugeKeys[i], hugeGets[i].result).equals(cells(hugeKeys[i], model.result))) {
          ++alike;
        }
      }
      huge.add(code + " " + alike);
    }
    System.out.println("> huge " + String.join(" | ", huge));
  }

  // Arguments as the client scenario's first four, then the table's path, a plain file's path,
  // the keys to read (comma-separated, some absent) and the key whose reply the test spoils.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    check(table > 0, "open table " + table);
    long file = fs.open(client, args[7], 0, e, null).filePtr;
    String[] keys = args[8].split(",");
    String spoiled = args[9];

    for (String key : keys) read("single", client, table, gets(new String[] {key}, everything()),
        false);
    read("batch", client, table, gets(keys, everything()), false);
    read("multi", client, table, gets(keys, everything()), true);
    // Family 2's columns "b" and "a", the newest version from time 2 up, family 1 whole.
    VektRowConstraint some = VektRowConstraint.of(1, new Object[] {2, "b", "a"}, new Object[] {1});
    some.minStamp = 2;
    read("some", client, table, gets(keys, some), false);
    // Two constraints taking turns in one call: each get is read by its own.
    for (boolean multi : new boolean[] {false, true}) {
      VektGet[] mixed = gets(keys, some);
      VektRowConstraint whole = everything();
      for (int i = 1; i < mixed.length; i += 2) mixed[i].rowConstraint = whole;
      read(multi ? "mixedmulti" : "mixed", client, table, mixed, multi);
    }
    // Calls of many rows, whose fills free their references a few dozen rows at a time, with
    // the constraints changing in between.
    for (boolean multi : new boolean[] {false, true}) {
      String[] many = new String[150];
      for (int i = 0; i < many.length; ++i) many[i] = keys[i % keys.length];
      VektGet[] longer = gets(many, some);
      VektRowConstraint whole = everything();
      for (int i = 0; i < longer.length; i += 3) longer[i].rowConstraint = whole;
      read(multi ? "longmulti" : "long", client, table, longer, multi);
    }
    VektRowConstraint old = VektRowConstraint.of(5, new Object[] {1});
    old.minStamp = Long.MIN_VALUE;
    old.maxStamp = 3;
    old.getDeletes = true;
    read("old", client, table, gets(new String[] {keys[0]}, old), true);

    // A null element ends the collection: rows before it are read, those after it untouched.
    VektGet[] cut = gets(new String[] {keys[0], keys[1], keys[2], keys[3]}, everything());
    cut[2] = null;
    int code = VektTableTools.GetRPC(client, table, cut, false, false, null);
    System.out.println("> cut " + code + " " + cells(keys[0], cut[0].result) + " | "
        + cells(keys[3], cut[3].result));
    VektTableTools.FreeArena(client, table, cut[0].arenaAddr);

    // Each refused before any request.
    List<String> refused = new ArrayList<>();
    refused.add("empty " + VektTableTools.GetRPC(client, table, new VektGet[0], false, false, null));
    refused.add("nullarray " + VektTableTools.GetRPC(client, table, null, false, false, null));
    refused.add("first " + VektTableTools.GetRPC(client, table, new VektGet[] {null, get(keys[0])},
        false, false, null));
    refused.add("zero " + VektTableTools.GetRPC(client, 0, new VektGet[] {get(keys[0])}, false,
        false, null));
    refused.add("negative " + VektTableTools.GetRPC(client, -8, new VektGet[] {get(keys[0])},
        false, false, null));
    refused.add("noclient " + VektTableTools.GetRPC(0, table, new VektGet[] {get(keys[0])}, false,
        false, null));
    refused.add("file " + VektTableTools.GetRPC(client, file, new VektGet[] {get(keys[0])}, false,
        false, null));
    VektGet g = get(keys[0]);
    g.rowConstraint = null;
    refused.add("norc " + one(client, table, g));
    g = get(keys[0]);
    g.key = null;
    refused.add("nokey " + one(client, table, g));
    g = get(keys[0]);
    g.result = null;
    refused.add("noresult " + one(client, table, g));
    g = get(keys[0]);
    g.rowConstraint.numFamilies = 3;
    refused.add("families " + one(client, table, g));
    g = get(keys[0]);
    g.rowConstraint = VektRowConstraint.of(1, new Object[] {1, "a"});
    g.rowConstraint.columnsPerFamily[0] = 2;
    refused.add("columns " + one(client, table, g));
    g = get(keys[0]);
    g.rowConstraint = VektRowConstraint.of(1, new Object[] {1, "a"});
    g.rowConstraint.columns[0] = null;
    refused.add("nullname " + one(client, table, g));
    g = get(keys[0]);
    g.rowConstraint = VektRowConstraint.of(1, new Object[] {1, "a"});
    g.rowConstraint.columnsPerFamily[0] = -1;
    refused.add("negcount " + one(client, table, g));
    g = get(keys[0]);
    g.rowConstraint.numComponentsOrdinalProjected = 2;
    refused.add("ordinals " + one(client, table, g));
    g = get(keys[0]);
    g.filter = new byte[] {(byte) 0xff, (byte) 0xff, 1};
    refused.add("filter " + one(client, table, g));
    g = get(keys[0]);
    g.isEncodedResult = true;
    refused.add("encoded " + one(client, table, g) + " " + g.result.bufSize);
    g = get(keys[0]);
    g.filter = new byte[0];
    refused.add("emptyfilter " + one(client, table, g));
    refused.add("free " + VektTableTools.FreeArena(client, table, 0) + " "
        + VektTableTools.FreeArena(client, table, -1));
    System.out.println("> refused " + String.join(" | ", refused));

    // What the client knows of the table: no put flushed by it, the schema when Java's is older,
    // the families both ways; handles that are no table's refused.
    List<String> meta = new ArrayList<>();
    meta.add("time " + VektTableTools.GetLastUpdateTime(table) + " "
        + VektTableTools.GetLastUpdateTime(file) + " " + VektTableTools.GetLastUpdateTime(0));
    byte[] schema = VektTableTools.GetSchema(client, table, 0);
    meta.add("schema " + (schema != null && schema.length > 0) + " "
        + (VektTableTools.GetSchema(client, table, -1) == null) + " "
        + (VektTableTools.GetSchema(client, table, Long.MAX_VALUE) == null) + " "
        + (VektTableTools.GetSchema(client, -3, 0) == null));
    StringBuilder names = new StringBuilder("names");
    for (Object[] c : new Object[][] {{table, 1}, {table, 2}, {table, 9}, {file, 1}, {-1L, 1}}) {
      JNIErrorValue err = new JNIErrorValue();
      String name = VektTableTools.GetColumnFamilyName(client, (Long) c[0], (Integer) c[1], err);
      names.append(' ').append(name).append('/').append(err.error);
    }
    meta.add(names.toString());
    StringBuilder ids = new StringBuilder("ids");
    for (Object[] c : new Object[][] {{table, "default"}, {table, "cf2"}, {table, "nope"},
             {table, null}, {file, "cf2"}, {0L, "cf2"}}) {
      JNIErrorValue err = new JNIErrorValue();
      int id = VektTableTools.GetColumnFamilyId(client, (Long) c[0], (String) c[1], err);
      ids.append(' ').append(id).append('/').append(err.error);
    }
    meta.add(ids.toString());
    meta.add("free " + VektTableTools.FreeArena(client, file, 0) + " "
        + VektTableTools.FreeArena(client, -2, 0));
    System.out.println("> meta " + String.join(" | ", meta));

    // Many gets in one call, and many results in one scan batch: each holds a reference.
    VektGet[] many = new VektGet[300];
    for (int i = 0; i < many.length; ++i) many[i] = get(keys[i % keys.length]);
    code = VektTableTools.GetRPC(client, table, many, false, true, null);
    int batched = VektTableTools.GetRPC(client, table, many, false, false, null);
    VektTableTools.FreeArena(client, table, many[0].arenaAddr);
    boolean same = true;
    for (int i = 0; i < many.length; ++i) {
      same &= cells(keys[i % keys.length], many[i].result)
          .equals(cells(keys[i % keys.length], many[i % keys.length].result));
    }
    System.out.println("> many " + code + " " + batched + " " + same);
    // Scans in batches of 5: the whole table, then a range that starts and ends within tablets.
    scan("scan", client, table, new VektScan("", "", everything()), 5);
    scan("wide", client, table, new VektScan("", "", everything()), 300);
    scan("range", client, table, new VektScan(args[10], args[11], everything()), 5);
    List<String> scans = new ArrayList<>();
    scans.add("noscan " + VektTableTools.GetScanner(client, table, null, null));
    VektScan noRc = new VektScan("", "", everything());
    noRc.rowConstraint = null;
    scans.add("norc " + VektTableTools.GetScanner(client, table, noRc, null));
    VektScan noStart = new VektScan("", "", everything());
    noStart.startRow = null;
    scans.add("nostart " + VektTableTools.GetScanner(client, table, noStart, null));
    scans.add("file " + VektTableTools.GetScanner(client, file, new VektScan("", "", everything()),
        null));
    long scanner = VektTableTools.GetScanner(client, table, new VektScan("", "", everything()),
        null);
    VektResult[] two = {new VektResult(), new VektResult()};
    scans.add("zero " + VektTableTools.ScanNext(client, table, scanner, 0, two, null) + " "
        + two[0].bufSize);
    try {
      scans.add("past " + VektTableTools.ScanNext(client, table, scanner, 3, two, null));
    } catch (ArrayIndexOutOfBoundsException expected) {
      scans.add("past thrown");
    }
    VektResult[] holed = {new VektResult(), null};
    scans.add("hole " + VektTableTools.ScanNext(client, table, scanner, 2, holed, null) + " "
        + holed[0].bufSize);
    // A hole within the rows asked for of a longer array; one before the end of a short one.
    VektResult[] inner = {new VektResult(), null, new VektResult()};
    scans.add("inner " + VektTableTools.ScanNext(client, table, scanner, 2, inner, null) + " "
        + inner[0].bufSize);
    scans.add("pastnull " + VektTableTools.ScanNext(client, table, scanner, 3, holed, null));
    scans.add("nulls " + VektTableTools.ScanNext(client, table, scanner, 1, null, null));
    // Nothing above moved the scan: the first row comes now.
    code = VektTableTools.ScanNext(client, table, scanner, 1, two, null);
    scans.add("first " + code + " " + cells(new String(two[0].bufBytes, 0, two[0].keyLength,
        StandardCharsets.UTF_8), two[0]).split(" ")[0] + " " + two[1].bufSize);
    scans.add("stranger " + VektTableTools.ScanNext(client, table, scanner + 8, 1, two, null)
        + " " + VektTableTools.ScannerClose(client, table, scanner + 8));
    scans.add("close " + VektTableTools.ScannerClose(client, file, scanner) + " "
        + VektTableTools.ScannerClose(client, table, scanner) + " "
        + VektTableTools.ScannerClose(client, table, scanner) + " "
        + VektTableTools.ScanNext(client, table, scanner, 1, two, null) + " "
        + VektTableTools.ScannerClose(client, table, 0) + " "
        + VektTableTools.ScannerClose(client, table, -13));
    System.out.println("> scans " + String.join(" | ", scans));

    // A reply row naming family 0: the call fails, the result object keeps what it had.
    g = get(spoiled);
    System.out.println("> spoiled " + one(client, table, g) + " " + cells(spoiled, g.result));
    // And it reads the next time.
    g = get(spoiled);
    System.out.println("> unspoiled " + one(client, table, g) + " " + cells(spoiled, g.result));
    fs.CloseClient(client);
  }

  // One get of a document table that names columns of family 1 out of order, one of them covered
  // by another, and projected index components. Arguments as the client scenario's first four,
  // then the table's path.
  static void document(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long table = TableSupport.openTable(client, args[6]);
    check(table > 0, "open table " + table);
    VektRowConstraint rc =
        VektRowConstraint.of(1, new Object[] {1, "b", "a.x", "c[10]", "a", "c[9]"});
    rc.readAllCfs = true;
    rc.componentsOrdinalProjected = new int[] {4, 7, 9};
    rc.numComponentsOrdinalProjected = 2;
    VektGet g = new VektGet("doc", rc);
    System.out.println("> document " + one(client, table, g));
    // A family of more names than one local frame has room for, and a family after it.
    Object[] wide = new Object[70001];
    wide[0] = 1;
    for (int i = 1; i < wide.length; ++i) wide[i] = "f" + i;
    VektRowConstraint many = VektRowConstraint.of(1, wide, new Object[] {2, "z"});
    System.out.println("> wide " + one(client, table, new VektGet("doc", many)));
    fs.CloseClient(client);
  }

  // The fields of a result object, unfilled ones as they were.
  static String fields(VektResult r) {
    return r.bufSize + " " + r.keyLength + " " + (r.bufBytes == null ? "-" : r.bufBytes.length)
        + " " + java.util.Arrays.toString(r.familyOffsets) + " "
        + java.util.Arrays.toString(r.cfIds) + " " + r.isDelete;
  }

  // Scanned and stored rows into result objects, well formed and not.
  static void results() {
    byte[] thirteen = new byte[13];
    for (int i = 0; i < thirteen.length; ++i) thirteen[i] = (byte) i;
    Object[][] scanned = {
        {3, 10, new int[] {5, 6}, new int[] {4, 6}},
        {3, 10, new int[] {5, 6}, new int[] {4, 5}},
        {3, 10, new int[] {5, 6}, new int[] {-1, 11}},
        {3, 10, new int[] {5, 0}, new int[] {4, 6}},
        {3, 10, new int[] {5}, new int[] {4, 6}},
        {13, 0, new int[0], new int[0]},
    };
    for (Object[] c : scanned) {
      VektResult r = new VektResult();
      int code = TableSupport.fillScanned(r, thirteen, (Integer) c[0], (Integer) c[1],
          (int[]) c[2], (int[]) c[3]);
      System.out.println("> scanned " + code + " " + fields(r)
          + (code == 0 && r.bufBytes[12] != 12 ? " wrong" : ""));
    }
    Object[][] stored = {
        {4, true, new int[] {5}, new int[] {3}},
        {2, false, new int[] {5, 6}, new int[] {3, 5}},
        {2, false, new int[] {5, 6}, new int[] {3, 9}},
        {2, false, new int[] {5, 0}, new int[] {3, 5}},
        {14, true, new int[0], new int[0]},
    };
    byte[] ten = java.util.Arrays.copyOf(thirteen, 10);
    for (Object[] c : stored) {
      VektResult r = new VektResult();
      int code = TableSupport.fillStored(r, ten, (Integer) c[0], (Boolean) c[1], (int[]) c[2],
          (int[]) c[3]);
      System.out.println("> stored " + code + " " + fields(r));
    }
  }

  // Every row of the scan, `batch` at a time, until a batch brings none.
  private static void scan(String label, long client, long table, VektScan scan, int batch) {
    long scanner = VektTableTools.GetScanner(client, table, scan, null);
    check(scanner > 0, "scanner " + scanner);
    System.out.println("> " + label);
    for (;;) {
      VektResult[] results = new VektResult[batch];
      for (int i = 0; i < batch; ++i) results[i] = new VektResult();
      int code = VektTableTools.ScanNext(client, table, scanner, batch, results, null);
      check(code == 0, "scan " + code);
      int rows = 0;
      for (VektResult r : results) {
        if (r.bufBytes == null) break;
        ++rows;
        System.out.println("> " + cells(
            new String(r.bufBytes, 0, r.keyLength, StandardCharsets.UTF_8), r));
      }
      if (rows == 0) break;
    }
    check(VektTableTools.ScannerClose(client, table, scanner) == 0, "close");
  }

  private static VektGet get(String key) {
    return new VektGet(key, everything());
  }

  private static int one(long client, long table, VektGet g) {
    int code = VektTableTools.GetRPC(client, table, new VektGet[] {g}, false, false, null);
    if (g.arenaAddr != 0) VektTableTools.FreeArena(client, table, g.arenaAddr);
    return code;
  }
}
