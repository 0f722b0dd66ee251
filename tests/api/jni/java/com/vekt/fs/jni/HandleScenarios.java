package com.vekt.fs.jni;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.function.LongConsumer;
import java.util.function.LongSupplier;
import java.util.function.ToIntFunction;

// Handles that a careless caller passes back: closed, closed twice, of another kind, made up, and
// used while 8 threads close them. Each use must get the native's refusal. Lines for the test start
// with "> "; a broken expectation ends the process with status 3.
final class HandleScenarios {
  private HandleScenarios() {}

  private static final int THREADS = 8;
  private static final int ROUNDS = 4;

  private static void out(String line) {
    System.out.println("> " + line);
  }

  private static void check(boolean holds, String what) {
    if (holds) return;
    System.out.println("FAILED " + what);
    System.exit(3);
  }

  // Opens a handle `ROUNDS` times; each time THREADS threads start together, each using it
  // `uses` times through `use` and then closing it, half of them halfway through. "ok" when every
  // use answered one of `allowed` and some were refused with `refused` (as each thread that closed
  // halfway is for the rest of its uses), else the codes seen.
  static String race(LongSupplier open, ToIntFunction<Long> use, LongConsumer close, int uses,
      int refused, Integer... allowed) throws InterruptedException {
    Set<Integer> codes = new TreeSet<>();
    for (int round = 0; round < ROUNDS; ++round) {
      long h = open.getAsLong();
      check(h != 0, "open for a race");
      CountDownLatch start = new CountDownLatch(1);
      List<Thread> threads = new ArrayList<>();
      List<Integer> seen = new ArrayList<>();
      for (int t = 0; t < THREADS; ++t) {
        final int me = t;
        Thread thread = new Thread(() -> {
          try {
            start.await();
          } catch (InterruptedException e) {
            return;
          }
          for (int i = 0; i < uses; ++i) {
            int code = use.applyAsInt(h);
            synchronized (seen) {
              seen.add(code);
            }
            // Half the threads close early, while the others still use the handle.
            if (me % 2 == 0 && i == uses / 2) close.accept(h);
          }
          close.accept(h);
        });
        thread.start();
        threads.add(thread);
      }
      start.countDown();
      for (Thread thread : threads) thread.join();
      codes.addAll(seen);
    }
    Set<Integer> expected = new TreeSet<>(List.of(allowed));
    expected.add(refused);
    return expected.containsAll(codes) && codes.contains(refused) ? "ok" : codes.toString();
  }

  private static JNIErrorValue holder() {
    JNIErrorValue e = new JNIErrorValue();
    e.error = -1;
    return e;
  }

  // A topic's metadata: 0 when read, else the code in the holder.
  private static int meta(RunnelJniAdmin admin, long a) {
    JNIErrorValue e = holder();
    return admin.GetTopicMetaEntry(a, "/h:t", e) != null ? 0 : e.error;
  }

  private static long producer(RunnelJniProducer p, VektUserInfo user) {
    return p.OpenProducer("jhandles", 30000, true, false, false, 32L << 20, 60000, 300000, null,
        user);
  }

  private static long listener(RunnelJniListener l, VektUserInfo user) {
    long h = l.OpenListener("jhandles", null, 30000, true, false, 1000, null, 300000, 1 << 20,
        50 << 20, 1, 10, "earliest", null, 64L << 20, false, user, 0, -1);
    check(h != 0 && l.AssignFeeds(h, TOPIC, FEED) == 0, "listener");
    return h;
  }

  private static final String[] TOPIC = {"/h:t"};
  private static final int[] FEED = {0};

  private static int poll(RunnelJniListener l, long h) {
    return l.Poll(h, 0, new NativeData());
  }

  private static int commit(RunnelJniListener l, long h) {
    return l.Commit(h, TOPIC, FEED, new long[] {1}, new String[] {"m"}, true, null);
  }

  private static int seek(RunnelJniListener l, long h) {
    return l.Seek(h, TOPIC, FEED, new long[] {0});
  }

  // Arguments: the stream descriptor's encoding in hex, the name of the process's user.
  static void streams(String[] args) throws Exception {
    VektUserInfo user = new VektUserInfo(args[2], false, -1, null, null);
    RunnelJniAdmin admin = new RunnelJniAdmin();
    long a = admin.OpenAdmin(user);
    check(a != 0 && admin.CreateStream(a, "/h", HexFormat.of().parseHex(args[1]), user) == 0
        && admin.CreateTopic(a, "/h:t", 1, 2) == 0, "stream");
    RunnelJniProducer p = new RunnelJniProducer();
    long ph = producer(p, user);
    check(ph != 0, "producer");
    StreamScenarios.Pack one = new StreamScenarios.Pack().add("/h:t", "k", "v", 0, -1);
    check(one.send(p, ph, 1) == 0 && p.Flush(ph) == 0, "produce");
    RunnelJniListener l = new RunnelJniListener();
    long lh = listener(l, user);
    out("open " + meta(admin, a) + " " + p.GetTopicInfo(ph, "/h:t") + " " + poll(l, lh) + " "
        + commit(l, lh) + " " + seek(l, lh));

    // Each handle where another kind belongs, and values no open gave out.
    out("other kind " + admin.CreateTopic(ph, "/h:x", 1, 2) + " " + meta(admin, lh) + " "
        + p.GetTopicInfo(a, "/h:t") + " " + p.GetTopicInfo(lh, "/h:t") + " " + poll(l, ph) + " "
        + commit(l, a) + " " + seek(l, ph));
    out("made up " + meta(admin, a + 1) + " " + p.GetTopicInfo(ph ^ (1L << 40), "/h:t") + " "
        + poll(l, 4096) + " " + commit(l, -lh));

    // Closed, then closed again, then used.
    admin.CloseAdmin(a);
    admin.CloseAdmin(a);
    p.CloseProducer(ph);
    p.CloseProducer(ph);
    l.CloseListener(lh, 100);
    l.CloseListener(lh, 100);
    StreamScenarios.Pack late = new StreamScenarios.Pack().add("/h:t", "k", "v", 0, -1);
    out("closed " + meta(admin, a) + " " + admin.CreateTopic(a, "/h:y", 1, 2) + " "
        + p.GetTopicInfo(ph, "/h:t") + " " + p.Flush(ph) + " " + late.send(p, ph, 2) + " "
        + late.results.get(0).calls + " " + p.GetDefaultClusterPath(ph) + " " + poll(l, lh) + " "
        + commit(l, lh) + " " + seek(l, lh));

    // A record refused during Send (its topic is missing and not made) is completed on the
    // caller's thread, whose completion closes the producer: the close ends the handle at once
    // and the producer closes as Send returns, rather than the close waiting for that Send.
    long own = producer(p, user);
    check(own != 0, "producer closed by its completion");
    p.closeInCompletion = own;
    StreamScenarios.Pack missing = new StreamScenarios.Pack().add("/h:missing", "k", "v", 0, -1)
        .add("/h:missing", "k2", "v", 0, -1);
    out("closed in completion " + missing.send(p, own, 4) + " " + missing.results.get(0).calls
        + " " + (missing.results.get(0).error != 0) + " " + p.GetTopicInfo(own, "/h:t") + " "
        + p.Flush(own));

    // Uses racing closes on 8 threads. A poll that a close wakes answers 4.
    out("race admin " + race(() -> admin.OpenAdmin(user), h -> meta(admin, h), admin::CloseAdmin,
        6, 22, 0));
    out("race producer " + race(() -> producer(p, user), h -> p.GetTopicInfo(h, "/h:t"),
        p::CloseProducer, 20, -22, 1));
    out("race send " + race(() -> producer(p, user),
        h -> new StreamScenarios.Pack().add("/h:t", "k", "v", 0, -1).send(p, h, 3),
        p::CloseProducer, 20, 22, 0));
    out("race poll " + race(() -> listener(l, user), h -> poll(l, h), h -> l.CloseListener(h, 100),
        20, 22, 0, 4));
    out("race commit " + race(() -> listener(l, user), h -> commit(l, h),
        h -> l.CloseListener(h, 100), 6, 22, 0));
    out("race seek " + race(() -> listener(l, user), h -> seek(l, h),
        h -> l.CloseListener(h, 100), 20, 22, 0));
  }

  private static Page[] page(byte fill) {
    Page page = new Page();
    page.bbuf = ByteBuffer.allocateDirect(8192);
    for (int i = 0; i < 8192; ++i) page.bbuf.put(i, fill);
    page.pageId = 0;
    page.validStart = 0;
    page.validLen = 8192;
    return new Page[] {page};
  }

  private static int write(long client, long f) {
    return ZazeRavent.writeRPC(client, f, page((byte) 7), 0, false, null);
  }

  // The bytes read, or their complement at the end of the file; the largest int when refused.
  private static int read(ZazeRavent fs, long client, long f) {
    return fs.readRPC(client, f, page((byte) 0), 8192, null, null, null, null, null, null, null,
        null);
  }

  private static int put(long client, long table, boolean block) {
    VektPut put = new VektPut("r", 2).family(1, VektKeyValue.sync("x", "v", 5));
    return VektTableTools.PutOrDeleteRPC(client, table, new VektPut[] {put}, block, block, false,
        null);
  }

  private static int get(long client, long table, VektGet[] gets) {
    gets[0] = new VektGet("r", VektRowConstraint.of(1000, new Object[] {1}, new Object[] {2}));
    return VektTableTools.GetRPC(client, table, gets, true, false, null);
  }

  // Arguments: the cluster's name, its server's address and port, the two build versions, the
  // path of a table with families 1 and 2.
  static void files(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    check(client != 0, "client " + e.error);
    long f = fs.create(client, "/hf", 0, 0644, true, false, true, (short) 1, 0, true, e, null);
    check(f != 0, "create " + e.error);
    long table = fs.opentable(client, args[6], e = new JNIErrorValue(), null);
    check(table != 0, "table " + e.error);
    VektGet[] gets = new VektGet[1];
    out("open " + write(client, f) + " " + ZazeRavent.flushJniBuffers(client, f, 0) + " "
        + read(fs, client, f) + " " + put(client, table, true) + " " + get(client, table, gets)
        + " " + (gets[0].arenaAddr != 0));

    // An open of what Java holds already gives its handle again; each open has its close.
    InodeAttributes again = fs.open(client, "/hf", 1, e = new JNIErrorValue(), null);
    long table2 = fs.opentable(client, args[6], e = new JNIErrorValue(), null);
    out("again " + (again.filePtr == f) + " " + (table2 == table) + " "
        + ZazeRavent.closeFile(client, again.filePtr, false) + " "
        + ZazeRavent.closeFile(client, table2, false) + " " + write(client, f) + " "
        + put(client, table, true));

    // Each handle where another kind belongs, and values no open gave out.
    long arena = gets[0].arenaAddr;
    out("other kind " + write(client, arena) + " " + ZazeRavent.flushJniBuffers(client, arena, 0)
        + " " + VektTableTools.FreeArena(client, table, f) + " "
        + VektTableTools.FreeArena(client, arena, arena) + " " + put(client, arena, true) + " "
        + ZazeRavent.closeFile(client, arena, false) + " "
        + ZazeRavent.getAttrs(client, arena, new InodeAttributes()));
    out("made up " + write(client, f + 1) + " " + read(fs, client, 1L << 33) + " "
        + put(client, table ^ (1L << 40), true) + " " + VektTableTools.FreeArena(client, table, 8)
        + " " + ZazeRavent.closeFile(client, 4096, false));

    // Freed twice; closed, then closed again, then used; a put buffered on the closed table.
    out("freed " + VektTableTools.FreeArena(client, table, arena) + " "
        + VektTableTools.FreeArena(client, table, arena));
    out("close " + ZazeRavent.closeFile(client, f, true) + " "
        + ZazeRavent.closeFile(client, f, true) + " " + ZazeRavent.closeFile(client, table, true)
        + " " + ZazeRavent.closeFile(client, table, true));
    out("closed " + write(client, f) + " " + ZazeRavent.flushJniBuffers(client, f, 0) + " "
        + ZazeRavent.adviseFile(client, f, 0, 0, 8192, null) + " " + read(fs, client, f) + " "
        + ZazeRavent.getAttrs(client, f, new InodeAttributes()) + " " + put(client, table, true)
        + " " + put(client, table, false) + " " + VektTableTools.FlushPuts(client, table) + " "
        + get(client, table, gets) + " " + VektTableTools.FreeArena(client, table, 0));

    // 8 threads close one file handle: one close is given it.
    long once = fs.create(client, "/hf", 0, 0644, true, false, true, (short) 1, 0, true, e, null);
    int[] codes = new int[THREADS];
    CountDownLatch start = new CountDownLatch(1);
    List<Thread> closers = new ArrayList<>();
    for (int t = 0; t < THREADS; ++t) {
      final int me = t;
      Thread thread = new Thread(() -> {
        try {
          start.await();
        } catch (InterruptedException x) {
          return;
        }
        codes[me] = ZazeRavent.closeFile(client, once, true);
      });
      thread.start();
      closers.add(thread);
    }
    start.countDown();
    for (Thread thread : closers) thread.join();
    int given = 0;
    int refused = 0;
    for (int code : codes) {
      given += code == 0 ? 1 : 0;
      refused += code == -22 ? 1 : 0;
    }
    out("closers " + given + " " + refused);

    // Uses racing closes on 8 threads.
    out("race write " + race(
        () -> fs.create(client, "/hf", 0, 0644, true, false, true, (short) 1, 0, true,
            new JNIErrorValue(), null),
        h -> write(client, h), h -> ZazeRavent.closeFile(client, h, true), 20, -22, 0));
    out("race read " + race(
        () -> fs.open(client, "/hf", 0, new JNIErrorValue(), null).filePtr,
        h -> read(fs, client, h) == Integer.MAX_VALUE ? -1 : 0, h -> ZazeRavent.closeFile(client, h, false), 20,
        -1, 0));
    out("race put " + race(() -> fs.opentable(client, args[6], new JNIErrorValue(), null),
        h -> put(client, h, false), h -> ZazeRavent.closeFile(client, h, true), 20, 22, 0));
    out("race get " + race(() -> fs.opentable(client, args[6], new JNIErrorValue(), null),
        h -> {
          VektGet[] g = new VektGet[1];
          int code = get(client, h, g);
          if (code == 0) VektTableTools.FreeArena(client, h, g[0].arenaAddr);
          return code;
        }, h -> ZazeRavent.closeFile(client, h, true), 20, -22, 0));
    fs.CloseClient(client);
  }
}
