package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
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
      case "careless-sends" -> sends();
      case "careless-requests" -> requests();
      default -> throw new IllegalArgumentException(name);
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
}
