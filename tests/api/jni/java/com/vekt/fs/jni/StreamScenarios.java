package com.vekt.fs.jni;

import java.io.ByteArrayOutputStream;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;

// The streams natives: administration, and a producer whose records are read back by the test.
// Lines for the test start with "> "; a broken expectation ends the process with status 3.
final class StreamScenarios {
  private StreamScenarios() {}

  private static final int CREATE_TIME = 2;
  private static final int LOG_APPEND_TIME = 3;

  private static void out(String line) {
    System.out.println("> " + line);
  }

  private static void check(boolean holds, String what) {
    if (holds) return;
    System.out.println("FAILED " + what);
    System.exit(3);
  }

  private static String hex(byte[] bytes) {
    return bytes == null ? "null" : bytes.length == 0 ? "empty" : HexFormat.of().formatHex(bytes);
  }

  // The process's own user, by name.
  private static VektUserInfo creator(String name) {
    return new VektUserInfo(name, false, -1, null, null);
  }

  private static JNIErrorValue holder(int error) {
    JNIErrorValue e = new JNIErrorValue();
    e.error = error;
    return e;
  }

  // Until the object is collected; false if it stays reachable.
  private static boolean collected(WeakReference<?> ref) throws InterruptedException {
    for (int i = 0; i < 20 && ref.get() != null; ++i) {
      System.gc();
      Thread.sleep(20);
    }
    return ref.get() == null;
  }

  // Arguments: the stream descriptor's encoding in hex, the name of the process's user.
  static void admin(String[] args) throws Exception {
    byte[] desc = HexFormat.of().parseHex(args[1]);
    byte[] kept = desc.clone();
    VektUserInfo user = creator(args[2]);
    RunnelJniAdmin admin = new RunnelJniAdmin();
    long a = admin.OpenAdmin(user);
    check(a != 0, "open");

    out("stream " + admin.CreateStream(a, "/s", desc, user) + " "
        + admin.CreateStream(a, "/s", desc, user) + " " + admin.CreateStream(0, "/z", desc, user)
        + " " + admin.CreateStream(a, null, desc, user) + " "
        + admin.CreateStream(a, "/z", null, user) + " " + admin.CreateStream(a, "/z", desc, null)
        + " " + admin.CreateStream(a, "/z", new byte[] {(byte) 0xff}, user) + " "
        + admin.CreateStream(a, "/e", new byte[0], user) + " "
        + Arrays.equals(desc, kept));

    out("create " + admin.CreateTopic(a, "/s:t1", 4, CREATE_TIME) + " "
        + admin.CreateTopic(a, "/s:t1", 4, CREATE_TIME) + " "
        + admin.CreateTopic(a, "/s:t0", 0, CREATE_TIME) + " " + admin.CreateTopic(a, "", 1, 2)
        + " " + admin.CreateTopic(a, null, 1, 2) + " " + admin.CreateTopic(0, "/s:t9", 1, 2) + " "
        + admin.CreateTopic(a, "/s:t9", 1, 9) + " "
        + admin.CreateTopicWithDefaultFeeds(a, "/s:t2", CREATE_TIME) + " "
        + admin.CreateTopicWithDefaultFeeds(0, "/s:t3", CREATE_TIME));

    out("edit " + admin.EditTopic(a, "/s:t2", 5, 1) + " " + admin.EditTopic(a, "/s:t2", 3, 1)
        + " " + admin.EditTopic(a, "/s:t2", 0, 3) + " " + admin.EditTopic(a, "/s:none", 6, 1)
        + " " + admin.EditTopic(a, "/s:t2", 6, 0) + " " + admin.EditTopic(0, "/s:t2", 6, 1));

    JNIErrorValue e = holder(77);
    out("meta " + hex(admin.GetTopicMetaEntry(a, "/s:t2", e)) + " " + e.error);
    e = holder(0);
    byte[] none = admin.GetTopicMetaEntry(a, "/s:none", e);
    out("meta none " + hex(none) + " " + e.error + " "
        + hex(admin.GetTopicMetaEntry(a, "/s:none", null)) + " "
        + hex(admin.GetTopicMetaEntry(a, "/s:none", new Object())));
    e = holder(0);
    JNIErrorValue e2 = holder(0);
    out("meta refused " + hex(admin.GetTopicMetaEntry(0, "/s:t2", e)) + " " + e.error + " "
        + hex(admin.GetTopicMetaEntry(a, null, e2)) + " " + e2.error);

    e = holder(0);
    e2 = holder(0);
    JNIErrorValue e3 = holder(0);
    out("stat " + hex(admin.StatTopicFeed(0, "/s:t1", 0, true, e)) + " " + e.error + " "
        + hex(admin.StatTopicFeed(a, null, 0, true, e2)) + " " + e2.error + " "
        + hex(admin.StatTopicFeed(a, "/s:none", 0, false, e3)) + " " + e3.error);
    e = holder(0);
    e2 = holder(0);
    out("tablet " + hex(admin.StatFeedsOnTablet(0, "/s", 1, 2, 3, e, user)) + " " + e.error + " "
        + hex(admin.StatFeedsOnTablet(a, null, 1, 2, 3, e2, user)) + " " + e2.error);

    out("compact " + admin.CompactTopic(a, "/s:t1") + " " + admin.CompactTopic(a, "bad") + " "
        + admin.CompactTopic(0, "/s:t1"));
    out("delete " + admin.DeleteTopic(a, "/s:t2") + " " + admin.DeleteTopic(a, "/s:t2") + " "
        + admin.DeleteTopic(a, null) + " " + admin.DeleteTopic(0, "/s:t1"));
    e = holder(0);
    out("deleted " + hex(admin.GetTopicMetaEntry(a, "/s:t2", e)) + " " + e.error);

    admin.CloseAdmin(a);
    admin.CloseAdmin(0);
    WeakReference<VektUserInfo> held = new WeakReference<>(user);
    user = null;
    out("user released " + collected(held));
  }

  // The records of one Send call, packed as the natives take them.
  static final class Pack {
    final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    final List<Integer> ends = new ArrayList<>();
    final List<Integer> feeds = new ArrayList<>();
    final List<Long> times = new ArrayList<>();
    final List<Integer> headers = new ArrayList<>();
    final List<RunnelProducerResult> results = new ArrayList<>();

    Pack add(String topic, String key, String value, int feed, long time, String... hdrs) {
      piece(topic);
      piece(key);
      piece(value);
      for (String h : hdrs) piece(h);
      feeds.add(feed);
      times.add(time);
      headers.add(hdrs.length / 2);
      results.add(new RunnelProducerResult(results.size()));
      return this;
    }

    private void piece(String text) {
      bytes.writeBytes(text.getBytes(StandardCharsets.UTF_8));
      ends.add(bytes.size());
    }

    int[] ends() {
      return ends.stream().mapToInt(Integer::intValue).toArray();
    }

    int send(RunnelJniProducer p, long h, long id) {
      byte[] b = bytes.toByteArray();
      return p.Send(h, id, b, b.length, ends(), feeds.stream().mapToInt(Integer::intValue).toArray(),
          times.stream().mapToLong(Long::longValue).toArray(),
          headers.stream().mapToInt(Integer::intValue).toArray(),
          results.toArray(new RunnelProducerResult[0]), results.size());
    }
  }

  private static boolean allOnce(Pack pack) {
    for (RunnelProducerResult r : pack.results) {
      if (r.calls != 1) return false;
    }
    return true;
  }

  // The offsets, in send order, of the records of `pack` that went to `feed`.
  private static String offsets(Pack pack, int feed) {
    StringBuilder s = new StringBuilder();
    for (int i = 0; i < pack.results.size(); ++i) {
      if (pack.feeds.get(i) == feed) s.append(s.length() == 0 ? "" : ",").append(pack.results.get(i).offset);
    }
    return s.toString();
  }

  private static boolean consecutive(Pack pack, int feed, long from) {
    long next = from;
    for (int i = 0; i < pack.results.size(); ++i) {
      if (pack.feeds.get(i) != feed) continue;
      RunnelProducerResult r = pack.results.get(i);
      if (r.offset != next++ || r.error != 0 || r.partition != feed) return false;
    }
    return true;
  }

  private static List<RunnelJniProducer.Upcall> upcallsSince(RunnelJniProducer p, int from) {
    synchronized (p) {
      return new ArrayList<>(p.upcalls.subList(from, p.upcalls.size()));
    }
  }

  private static String counts(List<RunnelJniProducer.Upcall> upcalls) {
    StringBuilder s = new StringBuilder();
    for (RunnelJniProducer.Upcall u : upcalls) {
      s.append(s.length() == 0 ? "" : " ").append(u.count).append('/').append(u.length)
          .append(" p").append(u.partition).append(" e").append(u.error);
    }
    return s.toString();
  }

  private static int reports(RunnelJniProducer p, String entry) {
    int n = 0;
    for (String r : p.topicReports) n += r.equals(entry) ? 1 : 0;
    return n;
  }

  // Arguments: the stream descriptor's encoding in hex, the name of the process's user.
  static void producer(String[] args) throws Exception {
    VektUserInfo user = creator(args[2]);
    RunnelJniAdmin admin = new RunnelJniAdmin();
    long a = admin.OpenAdmin(user);
    check(a != 0, "admin");
    check(admin.CreateStream(a, "/s", HexFormat.of().parseHex(args[1]), user) == 0, "stream");
    check(admin.CreateTopic(a, "/s:t1", 4, CREATE_TIME) == 0, "topic");
    check(admin.CreateTopic(a, "/s:t3", 1, LOG_APPEND_TIME) == 0, "appended topic");
    out("meta " + hex(admin.GetTopicMetaEntry(a, "/s:t1", holder(0))));
    admin.CloseAdmin(a);

    RunnelJniProducer p = new RunnelJniProducer();
    p.topicReportsToThrow = 1;
    long h = p.OpenProducer("jclient", 30000, true, false, false, 32L << 20, 60000, 1000, null,
        user);
    check(h != 0, "open");
    out("path " + p.GetDefaultClusterPath(h) + " " + p.GetDefaultClusterPath(0));
    out("info " + p.GetTopicInfo(h, "/s:t1") + " " + (p.GetTopicInfo(h, "/s:none") < 0) + " "
        + p.GetTopicInfo(h, null) + " " + p.GetTopicInfo(0, "/s:t1"));

    // Two partitions, an empty key now and then, headers with an empty value.
    Pack main = new Pack();
    for (int i = 0; i < 150; ++i) {
      String key = i % 10 == 3 ? "" : "k" + i;
      if (i % 7 == 0) {
        main.add("/s:t1", key, "v" + i, i % 2, -1, "h" + i, "", "", "w");
      } else {
        main.add("/s:t1", key, "v" + i, i % 2, -1);
      }
    }
    int seen = p.upcalls.size();
    out("send " + main.send(p, h, 1) + " flush " + p.Flush(h));
    boolean onFlusher = true;
    for (RunnelJniProducer.Upcall u : upcallsSince(p, seen)) {
      onFlusher &= !u.thread.equals(Thread.currentThread().getName()) && u.count <= 400
          && u.length == 400;
    }
    out("sent once=" + allOnce(main) + " p0=" + consecutive(main, 0, 0) + " p1="
        + consecutive(main, 1, 0) + " flusher=" + onFlusher);

    // Two Java producers' records in one batch: an upcall at each change of id.
    Pack first = new Pack().add("/s:t1", "", "a0", 2, -1).add("/s:t1", "", "a1", 2, -1)
        .add("/s:t1", "", "a2", 2, -1);
    Pack second = new Pack().add("/s:t1", "", "b0", 2, -1).add("/s:t1", "", "b1", 2, -1);
    Pack third = new Pack().add("/s:t1", "", "a3", 2, -1);
    seen = p.upcalls.size();
    check(first.send(p, h, 7) == 0 && second.send(p, h, 8) == 0 && third.send(p, h, 7) == 0,
        "interleaved sends");
    check(p.Flush(h) == 0, "flush");
    out("interleaved " + counts(upcallsSince(p, seen)) + " | " + offsets(first, 2) + " | "
        + offsets(second, 2) + " | " + offsets(third, 2));

    // Timestamps of a CreateTime topic are the records' own.
    Pack timed = new Pack().add("/s:t1", "", "x", 3, 5000).add("/s:t1", "", "y", 3, 7000);
    check(timed.send(p, h, 1) == 0 && p.Flush(h) == 0, "timed");
    out("timed " + timed.results.get(0).timestamp + " " + timed.results.get(1).timestamp);

    // One flush of 401 records of one id: upcalls of 400 and 1, offsets running on.
    Pack big = new Pack();
    for (int i = 0; i < 401; ++i) big.add("/s:t1", "", "b" + i, 3, 9000);
    seen = p.upcalls.size();
    check(big.send(p, h, 5) == 0 && p.Flush(h) == 0, "big");
    out("big " + counts(upcallsSince(p, seen)) + " " + allOnce(big) + " " + consecutive(big, 3, 2));

    // Other timestamp types take the reply's per batch, none from a reply with too few.
    Pack appended = new Pack().add("/s:t3", "", "x", 0, 5000);
    check(appended.send(p, h, 1) == 0 && p.Flush(h) == 0, "appended");
    Pack twoRows = new Pack();
    for (int i = 0; i < 70; ++i) twoRows.add("/s:t3", "", "y", 0, 5000);
    check(twoRows.send(p, h, 1) == 0 && p.Flush(h) == 0, "two rows");
    out("appended " + appended.results.get(0).timestamp + " " + twoRows.results.get(0).timestamp
        + " " + twoRows.results.get(69).timestamp + " " + twoRows.results.get(69).offset);

    // Refused: completed before Send returns, on this thread, 400 at a time.
    Pack refused = new Pack();
    for (int i = 0; i < 401; ++i) refused.add("/s:none", "", "r" + i, -1, -1);
    seen = p.upcalls.size();
    int sent = refused.send(p, h, 3);
    List<RunnelJniProducer.Upcall> refusals = upcallsSince(p, seen);
    boolean here = true;
    for (RunnelJniProducer.Upcall u : refusals) {
      here &= u.thread.equals(Thread.currentThread().getName());
      for (long o : u.offsets) here &= o == -1;
    }
    out("refused " + sent + " " + refusals.size() + " " + refusals.get(0).count + " "
        + refusals.get(1).count + " p" + refusals.get(0).partition + " e"
        + (refusals.get(0).error != 0 && refusals.get(0).error == refusals.get(1).error) + " "
        + allOnce(refused) + " " + here);

    // A throwing completion on the caller's thread: thrown by Send once every record is done.
    p.throwing = true;
    Pack thrown = new Pack();
    for (int i = 0; i < 401; ++i) thrown.add("/s:none", "", "z", -1, -1);
    String threw = "none";
    try {
      thrown.send(p, h, 3);
    } catch (IllegalStateException ex) {
      threw = ex.getMessage();
    }
    out("refused throwing " + threw + " " + allOnce(thrown));

    // On a flusher's thread it is cleared there, and later completions still come.
    Pack early = new Pack();
    for (int j = 0; j < 5; ++j) early.add("/s:t1", "t" + j, "thrown" + j, 0, -1);
    seen = p.upcalls.size();
    boolean flushThrew = false;
    check(early.send(p, h, 1) == 0, "send early");
    try {
      check(p.Flush(h) == 0, "flush early");
    } catch (IllegalStateException ex) {
      flushThrew = true;
    }
    boolean onCaller = false;
    for (RunnelJniProducer.Upcall u : upcallsSince(p, seen)) {
      onCaller |= u.thread.equals(Thread.currentThread().getName());
    }
    check(flushThrew == onCaller, "a throw reaches only the caller's thread");
    p.throwing = false;
    Pack later = new Pack();
    for (int j = 0; j < 5; ++j) later.add("/s:t1", "l" + j, "after" + j, 0, -1);
    check(later.send(p, h, 1) == 0 && p.Flush(h) == 0, "later");
    out("throwing flush " + allOnce(early) + " " + consecutive(early, 0, 75) + " "
        + allOnce(later) + " " + consecutive(later, 0, 80));

    // Packs that do not describe their records: refused whole, nothing completed.
    seen = p.upcalls.size();
    byte[] b = "/s:t1kv".getBytes(StandardCharsets.UTF_8);
    RunnelProducerResult[] one = {new RunnelProducerResult(0)};
    int[] f = {0};
    long[] t = {-1};
    int[] n = {0};
    int[] good = {5, 6, 7};
    out("malformed " + p.Send(h, 1, b, b.length, new int[] {5, 4, 7}, f, t, n, one, 1) + " "
        + p.Send(h, 1, b, b.length + 1, good, f, t, n, one, 1) + " "
        + p.Send(h, 1, b, 6, good, f, t, n, one, 1) + " "
        + p.Send(h, 1, b, b.length, new int[] {5, 6}, f, t, n, one, 1) + " "
        + p.Send(h, 1, b, b.length, good, f, t, new int[] {1}, one, 1) + " "
        + p.Send(h, 1, b, b.length, good, null, t, n, one, 1) + " "
        + p.Send(h, 1, b, b.length, good, f, t, n, new RunnelProducerResult[0], 1) + " "
        + p.Send(h, 1, null, 0, good, f, t, n, one, 1) + " "
        + p.Send(h, 1, b, -1, good, f, t, n, one, 1) + " "
        + p.Send(h, 1, b, b.length, good, f, t, n, one, 2) + " "
        + p.Send(h, 1, b, b.length, good, f, t, n, one, 0) + " upcalls "
        + upcallsSince(p, seen).size() + " " + one[0].calls);

    // No producer: the short upcall, at once.
    RunnelProducerResult[] three = {new RunnelProducerResult(0), new RunnelProducerResult(1),
        new RunnelProducerResult(2)};
    seen = p.upcalls.size();
    int noProducer = p.Send(0, 1, b, b.length, good, f, t, n, three, 3);
    out("no producer " + noProducer + " " + counts(upcallsSince(p, seen)) + " " + three[2].calls
        + " " + three[2].offset + " " + p.Flush(0));
    p.CloseProducer(0);

    // The refresher reads the topic again and reports it, also after a report that threw.
    synchronized (p) {
      for (int i = 0; i < 600 && reports(p, "/s:t1=4") < 2; ++i) p.wait(100);
      out("topic report " + (reports(p, "/s:t1=4") >= 2) + " " + p.topicReportsToThrow);
    }

    // Read back through a Java consumer: partition 1 holds the odd records, in order.
    RunnelJniListener l = new RunnelJniListener();
    long c = l.OpenListener("jreader", null, 30000, true, false, 1000, null, 300000, 1 << 20,
        50 << 20, 1, 500, "earliest", null, 64L << 20, false, user, 0, -1);
    check(c != 0 && l.AssignFeeds(c, new String[] {"/s:t1"}, new int[] {1}) == 0, "reader");
    List<String> read = new ArrayList<>();
    for (int i = 0; i < 100 && read.size() < 75; ++i) {
      NativeData d = new NativeData();
      check(l.Poll(c, 1000, d) == 0, "poll");
      read.addAll(d.messages());
    }
    boolean same = read.size() == 75;
    for (int i = 0; same && i < 75; ++i) {
      int r = 2 * i + 1;
      same = read.get(i).equals("1:" + i + ":" + (r % 10 == 3 ? "" : "k" + r) + "=v" + r);
    }
    out("read back " + read.size() + " " + same);
    l.CloseListener(c, 1000);

    p.CloseProducer(h);
    WeakReference<RunnelJniProducer> held = new WeakReference<>(p);
    WeakReference<RunnelProducerResult> result = new WeakReference<>(main.results.get(0));
    p = null;
    main = null;
    out("released " + collected(held) + " " + collected(result));
  }
  private static RunnelJniListener.Topics topics(RunnelJniListener l, long h) {
    RunnelJniListener.Topics t = new RunnelJniListener.Topics();
    int err = l.SubscriptionList(h, t);
    java.util.Collections.sort(t.names);
    return err == 0 ? t : null;
  }

  private static String assigned(RunnelJniListener l, long h) {
    NativeData d = new NativeData();
    int err = l.AssignmentList(h, d);
    if (err != 0) return "error " + err;
    List<String> p = d.partitions();
    java.util.Collections.sort(p);
    return p.toString();
  }

  // Arguments: the stream descriptor's encoding in hex, the name of the process's user.
  static void consumer(String[] args) throws Exception {
    VektUserInfo user = creator(args[2]);
    RunnelJniAdmin admin = new RunnelJniAdmin();
    long a = admin.OpenAdmin(user);
    check(a != 0, "admin");
    check(admin.CreateStream(a, "/s1", HexFormat.of().parseHex(args[1]), user) == 0, "stream");
    check(admin.CreateTopic(a, "/s1:t", 1, CREATE_TIME) == 0, "topic t");
    check(admin.CreateTopic(a, "/s1:u2", 4, CREATE_TIME) == 0, "topic u2");
    admin.CloseAdmin(a);
    RunnelJniProducer p = new RunnelJniProducer();
    long ph = p.OpenProducer("jclient", 30000, true, false, false, 32L << 20, 60000, 300000, null,
        user);
    Pack three = new Pack().add("/s1:t", "", "m0", 0, -1).add("/s1:t", "", "m1", 0, -1)
        .add("/s1:t", "", "m2", 0, -1);
    check(three.send(p, ph, 1) == 0 && p.Flush(ph) == 0 && allOnce(three), "produce");
    p.CloseProducer(ph);

    RunnelJniListener l = new RunnelJniListener();
    long h = l.OpenListener("jconsumer", null, 30000, true, false, 1000, null, 300000, 1 << 20,
        50 << 20, 1, 500, "earliest", null, 64L << 20, false, user, 0, -1);
    check(h != 0, "open");

    String[] both = {"/s1:t", "/s1:u2"};
    int[] ids = {0, 3};
    out("assign " + l.AssignFeeds(h, both, ids) + " " + assigned(l, h));
    // The layout itself, in whichever order the consumer lists the two.
    NativeData d = new NativeData();
    l.AssignmentList(h, d);
    String layout = Arrays.toString(d.long_data) + " " + new String(d.byte_data);
    out("layout " + (layout.equals("[3, 0, 1, 3, 0, 3, 4, 2, 7, 3] /s1t/s1u2")
        || layout.equals("[3, 0, 2, 3, 3, 3, 5, 1, 8, 0] /s1u2/s1t") ? "ok" : layout));
    String longTopic = "/s1:" + "x".repeat(256);
    out("assign refused " + l.AssignFeeds(0, both, ids) + " " + l.AssignFeeds(h, both, null) + " "
        + l.AssignFeeds(h, null, ids) + " " + l.AssignFeeds(h, new String[] {"/s1:t"}, ids) + " "
        + l.AssignFeeds(h, new String[] {"/s1:t", longTopic}, ids) + " "
        + l.AssignFeeds(h, new String[] {"/s1:t", null}, ids) + " "
        + l.AssignFeeds(h, new String[] {"s1:t", "/s1:u2"}, ids) + " " + assigned(l, h));

    long[] ends = {-7, -7};
    out("end offsets " + l.EndOffsets(h, both, ids, ends, 10000) + " " + Arrays.toString(ends)
        + " " + l.EndOffsets(h, both, ids, new long[1], 10000) + " "
        + l.EndOffsets(0, both, ids, ends, 10000));
    long[] at = {0, 0};
    long[] found = {-7, -7};
    long[] times = {-7, -7};
    out("for times " + l.OffsetsForTimes(h, both, ids, 10000, at, found, times) + " "
        + Arrays.toString(found) + " " + l.OffsetsForTimes(h, both, ids, 10000, at, found, null));

    RunnelJniListener.CommitDone done = new RunnelJniListener.CommitDone();
    int committed = l.Commit(h, new String[] {"/s1:t"}, new int[] {0}, new long[] {2},
        new String[] {"meta"}, true, done);
    out("commit " + committed + " " + done.calls + " "
        + l.Commit(h, new String[] {"/s1:t"}, new int[] {0}, new long[] {2}, new String[] {null},
            true, null)
        + " " + l.Commit(h, both, ids, new long[1], new String[] {"a", "b"}, true, null) + " "
        + l.Commit(h, both, ids, new long[2], new String[1], true, null) + " "
        + l.Commit(0, both, ids, new long[2], new String[2], true, null));
    done.throwing = true;
    String threw = "none";
    try {
      l.Commit(h, new String[] {"/s1:t"}, new int[] {0}, new long[] {3}, new String[] {"x"}, true,
          done);
    } catch (IllegalStateException ex) {
      threw = ex.getMessage();
    }
    out("commit throwing " + threw + " " + done.calls.size());
    // Past the end of t's partition (3) and of u2's (0): refused whole, and not called back.
    RunnelJniListener.CommitDone past = new RunnelJniListener.CommitDone();
    out("commit past the end "
        + l.Commit(h, new String[] {"/s1:t"}, new int[] {0}, new long[] {4}, new String[] {"y"},
            true, past)
        + " "
        + l.Commit(h, both, ids, new long[] {3, 1}, new String[] {"y", "y"}, false, past) + " "
        + past.calls.size());

    // What was committed, where the next poll reads, seeks, and a topic's partition count.
    RunnelJniListener.Cursor cursor = new RunnelJniListener.Cursor();
    NativeData position = new NativeData();
    out("cursor " + l.QueryCursor(h, "/s1:t", 0, cursor) + " " + cursor.text + " "
        + l.QueryPosition(h, "/s1:t", 0, position) + " " + Arrays.toString(position.long_data)
        + " " + l.QueryCursor(0, "/s1:t", 0, cursor) + " " + l.QueryCursor(h, null, 0, cursor)
        + " " + l.QueryCursor(h, "/s1:t", 0, null) + " " + l.QueryPosition(h, "bad", 0, position)
        + " " + l.QueryPosition(h, "/s1:u2", 1, position));
    long[] toEnd = {Long.MAX_VALUE};
    NativeData atEnd = new NativeData();
    NativeData atOne = new NativeData();
    out("seek " + l.Seek(h, new String[] {"/s1:t"}, new int[] {0}, toEnd) + " "
        + (toEnd[0] == Long.MAX_VALUE) + " " + l.QueryPosition(h, "/s1:t", 0, atEnd) + " "
        + atEnd.long_data[0] + " " + l.Seek(h, new String[] {"/s1:t"}, new int[] {0}, new long[] {1})
        + " " + l.QueryPosition(h, "/s1:t", 0, atOne) + " " + atOne.long_data[0] + " "
        + l.Seek(h, new String[] {"/s1:u2"}, new int[] {1}, new long[] {0}) + " "
        + l.Seek(0, both, ids, new long[2]) + " " + l.Seek(h, both, ids, new long[1]));
    out("topic info " + l.GetTopicInfo(h, "/s1:u2") + " " + (l.GetTopicInfo(h, "/s1:none") < 0)
        + " " + l.GetTopicInfo(h, "bad") + " " + l.GetTopicInfo(h, null) + " "
        + l.GetTopicInfo(0, "/s1:u2"));
    RunnelJniListener.CommitDone all = new RunnelJniListener.CommitDone();
    out("commit all " + l.CommitAll(h, true, all) + " " + all.calls + " "
        + l.CommitAll(h, true, null) + " " + l.CommitAll(0, true, null));

    out("unsubscribe " + l.Unsubscribe(h) + " " + l.Unsubscribe(0) + " " + assigned(l, h));
    // The subscription's assignment is called back on this thread, inside the native, whose
    // caller then gets the listener's throw; the subscription stands.
    RunnelJniListener.Rebalance rebalance = new RunnelJniListener.Rebalance();
    rebalance.throwing = true;
    String subscribeThrew = "none";
    try {
      l.SubscribeTopics(h, both, rebalance);
    } catch (IllegalStateException ex) {
      subscribeThrew = ex.getMessage();
    }
    rebalance.throwing = false;
    List<String> events = new ArrayList<>(rebalance.events);
    java.util.Collections.sort(events);
    out("subscribe threw " + subscribeThrew + " " + events);
    out("subscribe " + topics(l, h).names + " " + topics(l, h).secondNull + " "
        + l.SubscribeTopics(0, both, null) + " " + l.SubscribeTopics(h, null, null) + " "
        + l.SubscribeTopics(h, new String[] {"/s1:t", null}, null) + " " + topics(l, h).names);
    List<String> polled = new ArrayList<>();
    int pollErr = 0;
    for (int i = 0; i < 100 && polled.size() < 3 && pollErr == 0; ++i) {
      NativeData batch = new NativeData();
      pollErr = l.Poll(h, 100, batch);
      polled.addAll(batch.messages());
    }
    out("poll " + pollErr + " " + polled);
    NativeData untouched = new NativeData();
    out("poll refused " + l.Poll(0, 0, untouched) + " " + l.Poll(h, 0, null) + " "
        + l.Poll(h, -1, untouched) + " " + (untouched.long_data == null));
    l.Wakeup(0);
    l.Wakeup(h);
    out("woken " + l.Poll(h, 60000, new NativeData()));
    NativeData paused = new NativeData();
    NativeData resumed = new NativeData();
    out("pause " + l.Pause(h, new String[] {"/s1:t"}, new int[] {0}) + " "
        + l.Paused(h, paused) + " " + paused.partitions() + " "
        + l.Resume(h, new String[] {"/s1:t"}, new int[] {0}) + " " + l.Paused(h, resumed) + " "
        + resumed.partitions() + " " + l.Paused(0, resumed) + " " + l.Paused(h, null) + " "
        + l.Pause(0, new String[] {"/s1:t"}, new int[] {0}) + " "
        + l.Resume(h, null, new int[] {0}));
    RunnelJniListener.Rebalance refused = new RunnelJniListener.Rebalance();
    int regex = l.SubscribeRegex(h, "/s1:.*", refused);
    out("regex " + regex + " " + l.SubscribeRegex(h, null, null) + " "
        + l.SubscribeRegex(0, "/s1:.*", null));
    out("lists refused " + l.AssignmentList(0, new NativeData()) + " "
        + l.SubscriptionList(0, new RunnelJniListener.Topics()) + " "
        + l.AssignmentList(h, null));
    WeakReference<RunnelJniListener.Rebalance> dropped = new WeakReference<>(refused);
    refused = null;
    out("refused adapter released " + collected(dropped));

    // A stream's topics with their partition counts.
    RunnelJniListener.Topics listed = new RunnelJniListener.Topics();
    int listedErr = l.GetTopicsFromStream(h, "/s1", listed);
    java.util.Collections.sort(listed.names);
    out("topics " + listedErr + " " + listed.names + " "
        + l.GetTopicsFromStream(0, "/s1", new RunnelJniListener.Topics()) + " "
        + l.GetTopicsFromStream(h, "/s1", null) + " "
        + l.GetTopicsFromStream(h, null, new RunnelJniListener.Topics()));

    // Topic watches report on the refresher's thread; a report that throws is cleared there, and
    // the next change is still reported.
    long w = l.OpenListener("jwatcher", null, 30000, true, false, 1000, null, 1000, 1 << 20,
        50 << 20, 1, 500, "latest", null, 64L << 20, false, user, 0, -1);
    check(w != 0, "open watcher");
    RunnelJniListener.Watcher byPattern = new RunnelJniListener.Watcher();
    byPattern.toThrow = 1;
    RunnelJniListener.Watcher byList = new RunnelJniListener.Watcher();
    out("watch " + l.TopicRefresherRegex(w, "/s1:.*", byPattern) + " "
        + l.TopicRefresherList(w, new String[] {"/s1:t"}, byList) + " "
        + l.TopicRefresherRegex(0, "/s1:.*", null) + " " + l.TopicRefresherList(0, both, null) + " "
        + l.TopicRefresherList(w, null, null) + " "
        + l.TopicRefresherList(w, new String[] {"/s1:t", null}, null));
    out("watched " + byPattern.awaitReports(1) + " " + byList.awaitReports(1));
    long a2 = admin.OpenAdmin(user);
    check(admin.CreateTopic(a2, "/s1:v", 1, CREATE_TIME) == 0, "topic v");
    admin.CloseAdmin(a2);
    List<String> afterChange = byPattern.awaitReports(2);
    out("watched change " + afterChange.get(afterChange.size() - 1) + " " + byPattern.toThrow);
    l.CloseListener(w, 1000);
    WeakReference<RunnelJniListener.Watcher> watcher = new WeakReference<>(byPattern);
    byPattern = null;
    byList = null;
    out("watcher closed " + collected(watcher));

    // Joins: refused by the coordinator first, then taken; the natives' own refusals.
    long g = l.OpenListener("jmember", "g", 30000, true, false, 1000, null, 300000, 1 << 20,
        50 << 20, 1, 500, "latest", "/s1", 64L << 20, false, user, 0, -1);
    check(g != 0, "open member");
    RunnelJniListener.Joined turnedAway = new RunnelJniListener.Joined();
    out("join refused " + hex(l.Join(g, new byte[0], turnedAway)));
    WeakReference<RunnelJniListener.Joined> away = new WeakReference<>(turnedAway);
    turnedAway = null;
    out("join refused released " + collected(away));
    RunnelJniListener.Joined member = new RunnelJniListener.Joined();
    out("joined " + hex(l.Join(g, new byte[0], member)));
    out("join invalid " + hex(l.Join(0, new byte[0], null)) + " "
        + hex(l.Join(g, new byte[] {(byte) 0xff}, null)) + " " + hex(l.Join(g, null, null)));
    l.CloseListener(g, 1000);
    WeakReference<RunnelJniListener.Joined> joined = new WeakReference<>(member);
    member = null;
    out("member closed " + collected(joined));

    // A group's assignment is called back in the poll that runs the group's work, on this
    // thread: the poll's caller gets the throw.
    long k = l.OpenListener("jgrouped", "g2", 30000, true, false, 1000, null, 300000, 1 << 20,
        50 << 20, 1, 500, "latest", "/s1", 64L << 20, false, user, 0, -1);
    check(k != 0, "open grouped");
    RunnelJniListener.Rebalance grouped = new RunnelJniListener.Rebalance();
    grouped.throwing = true;
    int groupSubscribed = l.SubscribeTopics(k, new String[] {"/s1:t"}, grouped);
    int calledBeforePoll = grouped.events.size();
    String pollThrew = "none";
    try {
      l.Poll(k, 0, new NativeData());
    } catch (IllegalStateException ex) {
      pollThrew = ex.getMessage();
    }
    grouped.throwing = false;
    out("group poll " + groupSubscribed + " " + calledBeforePoll + " " + pollThrew + " "
        + grouped.events);
    l.CloseListener(k, 1000);

    l.CloseListener(h, 1000);
    l.CloseListener(0, 1000);
    WeakReference<RunnelJniListener.Rebalance> kept = new WeakReference<>(rebalance);
    rebalance = null;
    out("closed " + collected(kept));
  }
}
