package com.vekt.fs.jni;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;

// Natives given what a careless caller gives them: null objects, and objects of another class
// where the declaration says Object. Each scenario runs in a virtual machine of its own, since
// the natives keep the ids of a class for the process: the object seen first matters.
final class CarelessScenarios {
  private CarelessScenarios() {}

  static void run(String name) throws Exception {
    switch (name) {
      case "careless-nulls" -> nulls();
      case "careless-users" -> users();
      case "careless-results" -> results();
      case "careless-first-result" -> firstResult();
      case "careless-sends" -> sends();
      case "careless-requests" -> requests();
      default -> throw new IllegalArgumentException(name);
    }
  }

  static void run(String[] args) throws Exception {
    switch (args[0]) {
      case "careless-files" -> files(args);
      case "careless-streams" -> streams(args);
      case "careless-names" -> names(args);
      default -> run(args[0]);
    }
  }

  // Null objects once the ids of their class exist: no user-info object to fill, and for the
  // thread the default user; no result object to write.
  private static void nulls() {
    List<String> out = new ArrayList<>();
    out.add("user " + RuntimeProbe.setThreadUser(true, RuntimeScenarios.impersonated(5050, null,
        null)));
    out.add("info " + RuntimeProbe.getUserInfo(null));
    out.add("default " + RuntimeProbe.setThreadUser(true, null) + " "
        + RuntimeProbe.threadUser().equals(RuntimeScenarios.defaultUser()));
    JNIErrorValue e = new JNIErrorValue();
    RuntimeProbe.fillError(2, e, null, -1, 0, 0, 0);
    RuntimeProbe.fillError(2, null, "rest", 1, 2, 3, 0);
    RuntimeProbe.setFilePtr(null, 7);
    out.add("result " + e.error);
    System.out.println("> " + String.join(" | ", out));
  }

  // A String comes first where a user-info object belongs: only that call fails.
  private static void users() {
    List<String> out = new ArrayList<>();
    out.add("string " + RuntimeProbe.setThreadUser(true, "x"));
    out.add("user " + RuntimeProbe.setThreadUser(true, RuntimeScenarios.impersonated(5040, null,
        null)) + " " + RuntimeProbe.threadUser());
    out.add("info " + RuntimeProbe.getUserInfo(RuntimeScenarios.impersonated(5041, null, null)));
    out.add("string again " + RuntimeProbe.setThreadUser(true, "x"));
    out.add("int[] " + RuntimeProbe.setThreadUser(true, new int[] {1}));
    out.add("user again " + RuntimeProbe.setThreadUser(true, RuntimeScenarios.impersonated(5042,
        null, null)) + " " + RuntimeProbe.threadUser());
    // Null after the ids exist: no user to fill, and for the thread the default user.
    out.add("null info " + RuntimeProbe.getUserInfo(null));
    out.add("null user " + RuntimeProbe.setThreadUser(true, null));
    System.out.println("> " + String.join(" | ", out));
  }

  // Result objects: the first is of a subclass, whose ids serve a plain one after it; objects of
  // another class are not written, whichever came first.
  private static void results() {
    List<String> out = new ArrayList<>();
    JNIErrorValue sub = new JNIErrorValue() {};
    RuntimeProbe.fillError(2, sub, null, -1, 0, 0, 0);
    RuntimeProbe.setFilePtr(sub, 5);
    out.add("sub " + sub.error + " " + sub.fileptr);
    JNIErrorValue plain = new JNIErrorValue();
    RuntimeProbe.fillError(13, plain, null, 7, 8, 9, 0);
    RuntimeProbe.setFilePtr(plain, 6);
    out.add("plain " + plain.error + " " + plain.fileptr + " " + plain.fid);
    int[] ints = {0, 0, 0, 0};
    RuntimeProbe.fillError(22, ints, "rest", 7, 8, 9, 0);
    RuntimeProbe.setFilePtr(ints, 0x7fffffffffffffffL);
    out.add("int[] " + ints[0] + ints[1] + ints[2] + ints[3]);
    Look look = new Look();
    RuntimeProbe.fillError(136, look, "rest", 7, 8, 9, 3);
    RuntimeProbe.setFilePtr(look, 7);
    out.add("lookalike " + look.error + " " + look.fileptr + " " + look.fid + " " + look.trailpath);
    RuntimeProbe.fillError(22, "x", null, -1, 0, 0, 0);
    RuntimeProbe.setFilePtr("x", 7);
    JNIErrorValue after = new JNIErrorValue();
    RuntimeProbe.fillError(136, after, "rest", -1, 0, 0, 4);
    out.add("after " + after.error + " " + after.securityPolicyId + " " + after.trailpath);
    System.gc();
    System.out.println("> " + String.join(" | ", out));
  }

  // A send's result, which has an error field and no other of a result object's, comes first
  // where a result object belongs: it is not written, and the result objects after it are.
  private static void firstResult() {
    List<String> out = new ArrayList<>();
    RunnelProducerResult sent = new RunnelProducerResult(0);
    RuntimeProbe.fillError(2, sent, null, -1, 0, 0, 0);
    out.add("sent " + sent.error);
    JNIErrorValue after = new JNIErrorValue();
    RuntimeProbe.fillError(13, after, null, 7, 8, 9, 3);
    RuntimeProbe.setFilePtr(after, 6);
    out.add("after " + after.error + " " + after.securityPolicyId + " " + after.fileptr + " "
        + after.fid);
    System.out.println("> " + String.join(" | ", out));
  }

  // Fields of the same names as a result object's, in a class of its own.
  static final class Look {
    public int error;
    public int securityPolicyId;
    public long fileptr;
    public String fid;
    public String trailpath;
  }

  // A send without a producer completes its records through the upcall, whose array is typed to
  // hold result objects: other objects get the refusal and no upcall.
  private static void sends() {
    RunnelJniProducer p = new RunnelJniProducer();
    byte[] b = {1};
    int[] one = {1};
    List<String> out = new ArrayList<>();
    Object[][] foreign = {{"x"}, {new int[] {1, 2}}, {new RunnelProducerResult(0), "x"}};
    for (Object[] ctxs : foreign) {
      out.add(p.Send(0, 1, b, 1, one, one, new long[ctxs.length], new int[ctxs.length], ctxs,
          ctxs.length) + " " + p.upcalls.size());
    }
    System.gc();
    RunnelProducerResult held = new RunnelProducerResult(0);
    RunnelProducerResult typed = new RunnelProducerResult(1);
    out.add("object[] " + p.Send(0, 1, b, 1, one, one, new long[1], new int[1],
        new Object[] {held}, 1) + " " + p.upcalls.size() + " " + held.calls + " " + held.error);
    out.add("typed " + p.Send(0, 1, b, 1, one, one, new long[1], new int[1],
        new RunnelProducerResult[] {typed}, 1) + " " + p.upcalls.size() + " " + typed.calls);
    System.gc();
    System.out.println("> " + String.join(" | ", out));
  }

  private static final int ECHO_PROGRAM = 667;

  // Fields of the same names as a request object's, in a class of its own.
  static final class LookalikeRequest {
    public long binding;
    public long context;
    public int programId;
    public int procedureId;
    public int bindingEpoch;
    public boolean allowsImpersonation;
    public boolean isCrossClusterCall;
    public boolean isLocal;
    public long seqNum;
    public int serverIdx;
    public byte[] peerIp;
    public int peerPort;
    public byte[] credsArray;
  }

  // A call of this process to its own echo program, answered on another thread, which prints
  // what came back.
  private static Thread call(long binding, String text, List<String> replies) {
    Thread t = new Thread(() -> {
      byte[] reply;
      try {
        reply = RpcNative.sendRequest(binding, ECHO_PROGRAM, 1, JniHarness.key(text));
      } catch (com.vekt.security.VektSecurityException e) {
        reply = null;
      }
      synchronized (replies) {
        replies.add(reply == null ? "null" : new String(reply, 2, reply.length - 2,
            StandardCharsets.UTF_8));
      }
    });
    t.setDaemon(true);
    t.start();
    return t;
  }

  // Served requests: once a request object has given the ids, an object of another class takes no
  // call and is not written; the call waiting meanwhile goes to the next request object.
  private static void requests() throws Exception {
    int port = RpcNative.initAndExport(0, null, new int[] {ECHO_PROGRAM});
    long self = RpcNative.createBindingFor(new byte[] {127, 0, 0, 1}, port, "local", 1);
    List<String> replies = new ArrayList<>();
    List<String> out = new ArrayList<>();
    Thread first = call(self, "one", replies);
    RpcRequest r = new RpcRequest();
    byte[] m = RpcNative.waitForRequest(r, 0);
    RpcNative.sendReply(r.binding, r.context, m);
    first.join();
    out.add("first " + replies);
    Thread second = call(self, "two", replies);
    LookalikeRequest look = new LookalikeRequest();
    Object[] foreign = {"x", new int[] {1, 2}, look, new Object()};
    for (Object f : foreign) {
      out.add(f.getClass().getSimpleName() + " " + (RpcNative.waitForRequest(f, 0) == null));
    }
    out.add("untouched " + (look.binding == 0 && look.context == 0 && look.procedureId == 0));
    r = new RpcRequest();
    m = RpcNative.waitForRequest(r, 0);
    RpcNative.sendReply(r.binding, r.context, m);
    second.join();
    out.add("next " + r.procedureId + " " + replies);
    System.out.println("> " + String.join(" | ", out));
  }

  // A client of the cluster that the first five arguments after the scenario's name describe.
  private static long client(ZazeRavent fs, String[] args) {
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    return client;
  }

  private static Page page(long pageId) {
    Page page = new Page();
    page.bbuf = ByteBuffer.allocateDirect(8192);
    page.pageId = pageId;
    page.validStart = 0;
    page.validLen = 8192;
    return page;
  }

  private static byte[][] keys(String... keys) {
    byte[][] out = new byte[keys.length][];
    for (int i = 0; i < keys.length; ++i) out[i] = keys[i].getBytes(StandardCharsets.UTF_8);
    return out;
  }

  // The slot of a handle, without its generation.
  private static long slot(long handle) {
    return handle & 0xffffffffL;
  }

  // The file-system and table natives on a mini cluster, given what a careless caller gives. The
  // first user-info object of the machine is a String. Arguments as the client scenario's first
  // five, then the name of the process's user, the fid text of /cf, and the table /cf/t.
  private static void files(String[] args) throws Exception {
    ZazeRavent fs = new ZazeRavent();
    long client = client(fs, args);
    VektUserInfo me = new VektUserInfo(args[6], false, -1, null, null);
    List<String> users = new ArrayList<>();
    RunnelJniAdmin admin = new RunnelJniAdmin();
    users.add("string " + admin.OpenAdmin("x"));
    long a = admin.OpenAdmin(me);
    users.add("admin " + (a != 0));
    if (a != 0) admin.CloseAdmin(a);
    JNIErrorValue e = new JNIErrorValue();
    JNIFileStatus status = fs.getattr(client, "/cf/data", false, null, e, me);
    users.add("getattr " + (status != null) + " " + e.error);
    e = new JNIErrorValue();
    users.add("mkdirs " + fs.mkdirs(client, "/cf/made", 0, 0755, false, 0, e, false, true, me)
        + " " + e.error);
    System.out.println("> users " + String.join(" | ", users));

    // Read by name with a real result object first, then holders of other classes: each read is
    // refused before it reads, and nothing is written into them.
    List<String> reads = new ArrayList<>();
    String dir = args[7];
    e = new JNIErrorValue();
    int result = fs.readRPC(client, 0, new Page[] {page(0)}, 0, null, dir, null, null, "data", e,
        null, null);
    reads.add("real " + result + " " + (e.fileptr != 0));
    if (e.fileptr != 0) ZazeRavent.closeFile(client, e.fileptr, false);
    int[] ints = {0, 0, 0, 0};
    Look look = new Look();
    Object[] holders = {"x", ints, look};
    for (Object holder : holders) {
      reads.add(holder.getClass().getSimpleName() + " " + fs.readRPC(client, 0,
          new Page[] {page(0)}, 0, null, dir, null, null, "data", holder, null, null));
    }
    reads.add("untouched " + (ints[0] | ints[1] | ints[2] | ints[3]) + " " + look.error + " "
        + look.fileptr);
    e = new JNIErrorValue();
    result = fs.readRPC(client, 0, new Page[] {page(0)}, 0, null, dir, null, null, "data", e,
        null, null);
    reads.add("real again " + result + " " + (e.fileptr != 0));
    if (e.fileptr != 0) ZazeRavent.closeFile(client, e.fileptr, false);
    // Hints of other classes first: refused, and a real hint after them is written.
    long file = fs.open(client, "/cf/data", 0, new JNIErrorValue(), null).filePtr;
    Object[] hints = {"x", new int[] {1}, new Object()};
    for (Object hint : hints) {
      reads.add("hint " + hint.getClass().getSimpleName() + " " + fs.readRPC(client, file,
          new Page[] {page(0)}, 0, hint, null, null, null, null, null, null, null));
    }
    SecondaryFid hint = new SecondaryFid();
    hint.offset = 12345;
    result = fs.readRPC(client, file, new Page[] {page(20)}, 0, hint, null, null, null, null,
        null, null, null);
    reads.add("hint " + result + " " + hint.offset + " " + (hint.cid != 0));
    ZazeRavent.closeFile(client, file, false);
    System.out.println("> reads " + String.join(" | ", reads));

    // Index-sync trackers: a null tracker object once the ids of its class exist.
    List<String> trackers = new ArrayList<>();
    long table = TableSupport.openTable(client, args[8]);
    IndexSyncStateTracker t = new IndexSyncStateTracker();
    int code = VektTableTools.CreateJNISyncStateTracker(client, table, t, keys("a"), keys("b"),
        1);
    trackers.add("create " + code + " check " + VektTableTools.CheckIndexSyncState(t, t.jniPtr)
        + " null " + VektTableTools.CheckIndexSyncState(null, t.jniPtr) + " again "
        + VektTableTools.CheckIndexSyncState(t, t.jniPtr));
    long released = t.jniPtr;
    VektTableTools.ReleaseJNISyncStateTracker(t.jniPtr);
    trackers.add("null create " + VektTableTools.CreateJNISyncStateTracker(client, table, null,
        keys("a"), keys("b"), 1));
    // The freed slot is still the first free one: the refused create took none.
    t = new IndexSyncStateTracker();
    code = VektTableTools.CreateJNISyncStateTracker(client, table, t, keys("a"), keys("b"), 1);
    trackers.add("next " + code + " " + (slot(t.jniPtr) == slot(released)) + " "
        + (t.jniPtr != released) + " " + VektTableTools.CheckIndexSyncState(t, t.jniPtr));
    VektTableTools.ReleaseJNISyncStateTracker(t.jniPtr);
    System.out.println("> trackers " + String.join(" | ", trackers));
    System.gc();
    fs.CloseClient(client);
  }

  private static void send(RunnelJniProducer p, long h, Object[] ctxs, List<String> out,
      String label) {
    byte[] b = "/cs:tkv".getBytes(StandardCharsets.UTF_8);
    int n = ctxs.length;
    int[] ends = new int[3 * n];
    byte[] all = new byte[b.length * n];
    for (int i = 0; i < n; ++i) {
      System.arraycopy(b, 0, all, i * b.length, b.length);
      ends[3 * i] = i * b.length + 5;
      ends[3 * i + 1] = i * b.length + 6;
      ends[3 * i + 2] = i * b.length + 7;
    }
    int seen = p.upcalls.size();
    int code = p.Send(h, 1, all, all.length, ends, new int[n], new long[n], new int[n], ctxs, n);
    int flushed = p.Flush(h);
    synchronized (p) {
      out.add(label + " " + code + " " + flushed + " " + (p.upcalls.size() - seen));
    }
  }

  // The stream natives on a mini cluster with results of other classes, each before a right one;
  // a null user-info object once a real one gave the ids. Arguments as the client scenario's
  // first five, then the stream descriptor's encoding in hex and the name of the process's user.
  private static void streams(String[] args) throws Exception {
    VektUserInfo user = new VektUserInfo(args[7], false, -1, null, null);
    RunnelJniAdmin admin = new RunnelJniAdmin();
    long a = admin.OpenAdmin(user);
    if (a == 0) throw new IllegalStateException("admin");
    ZazeRavent fs = new ZazeRavent();
    long client = client(fs, args);
    VektUserInfo filled = new VektUserInfo(args[7], false, -1, null, null);
    int info = fs.GetUserInfo(client, filled);
    int nullInfo = fs.GetUserInfo(client, null);
    long own = admin.OpenAdmin(null);  // for the process's own user
    System.out.println("> users info " + info + " " + (filled.GetUserID() >= 0) + " | null info "
        + nullInfo + " | admin null " + (own != 0));
    if (own != 0) admin.CloseAdmin(own);
    fs.CloseClient(client);
    admin.CreateStream(a, "/cs", HexFormat.of().parseHex(args[6]), user);
    admin.CreateTopic(a, "/cs:t", 1, 2);
    admin.CloseAdmin(a);

    // A producer's results: other classes are refused before any record is made; a plain
    // Object[] of result objects is sent and completed.
    List<String> sends = new ArrayList<>();
    RunnelJniProducer p = new RunnelJniProducer();
    long h = p.OpenProducer("jcareless", 30000, true, false, false, 32L << 20, 60000, 300000,
        null, user);
    if (h == 0) throw new IllegalStateException("producer");
    send(p, h, new Object[] {"x"}, sends, "String");
    send(p, h, new Object[] {new int[] {1, 2}}, sends, "int[]");
    RunnelProducerResult mixed = new RunnelProducerResult(0);
    send(p, h, new Object[] {mixed, "x"}, sends, "mixed");
    RunnelProducerResult r0 = new RunnelProducerResult(0);
    RunnelProducerResult r1 = new RunnelProducerResult(1);
    send(p, h, new Object[] {r0, r1}, sends, "Object[]");
    sends.add("completed " + mixed.calls + " " + r0.calls + " " + r0.offset + " " + r1.calls + " "
        + r1.offset + " " + r1.error);
    System.gc();
    p.CloseProducer(h);
    System.out.println("> sends " + String.join(" | ", sends));

    // A cursor and a topic list into an object of another class first, then into the right one.
    List<String> lists = new ArrayList<>();
    RunnelJniListener l = new RunnelJniListener();
    long c = l.OpenListener("jcareless", null, 30000, true, false, 1000, null, 300000, 1 << 20,
        50 << 20, 1, 500, "earliest", null, 64L << 20, false, user, 0, -1);
    if (c == 0 || l.AssignFeeds(c, new String[] {"/cs:t"}, new int[] {0}) != 0) {
      throw new IllegalStateException("listener");
    }
    lists.add("commit " + l.Commit(c, new String[] {"/cs:t"}, new int[] {0}, new long[] {2},
        new String[] {"m"}, true, null));
    Object[] foreign = {"x", new int[] {1}, new RunnelJniListener.Topics()};
    for (Object f : foreign) {
      lists.add("cursor " + f.getClass().getSimpleName() + " " + l.QueryCursor(c, "/cs:t", 0, f));
    }
    RunnelJniListener.Cursor cursor = new RunnelJniListener.Cursor();
    lists.add("cursor " + l.QueryCursor(c, "/cs:t", 0, cursor) + " " + cursor.text);
    Object[] notLists = {"x", new int[] {1}, new RunnelJniListener.Cursor()};
    for (Object f : notLists) {
      lists.add("topics " + f.getClass().getSimpleName() + " " + l.GetTopicsFromStream(c, "/cs",
          f));
    }
    RunnelJniListener.Topics topics = new RunnelJniListener.Topics();
    lists.add("topics " + l.GetTopicsFromStream(c, "/cs", topics) + " " + topics.names);
    l.CloseListener(c, 1000);
    System.out.println("> lists " + String.join(" | ", lists));
  }

  // A name's UTF-16 code units, four hexadecimal digits each.
  private static String units(String name) {
    StringBuilder s = new StringBuilder();
    for (char ch : name.toCharArray()) s.append(String.format("%04x", (int) ch));
    return s.toString();
  }

  // Names with NUL, a character past U+FFFF and a lone surrogate made through the natives; the names of /cn as the listing
  // gives them, and whether each finds its entry again. Arguments as the client scenario's first
  // five.
  private static void names(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = client(fs, args);
    List<String> made = new ArrayList<>();
    for (String name : new String[] {"a\u0000b", "\uD83D\uDE00", "\uD800"}) {
      JNIErrorValue e = new JNIErrorValue();
      made.add(fs.mkdirs(client, "/jn/" + name, 0, 0755, false, 0, e, false, true, null) + " "
          + e.error);
    }
    System.out.println("> made " + String.join(" | ", made));
    for (String dir : new String[] {"/jn", "/cn"}) {
      JNIErrorValue e = new JNIErrorValue();
      JNIFileStatus[] listed = fs.readdirplus(client, dir, false, false, false, null, e, null);
      List<String> names = new ArrayList<>();
      for (JNIFileStatus s : listed) {
        String path = (String) s.values[13];
        JNIErrorValue found = new JNIErrorValue();
        names.add(units(path.substring(dir.length() + 1)) + " "
            + (fs.getattr(client, path, false, null, found, null) != null) + " " + found.error);
      }
      Collections.sort(names);
      System.out.println("> listed " + dir + " " + e.error + " " + names);
    }
    fs.CloseClient(client);
  }
}
