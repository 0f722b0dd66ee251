package com.vekt.fs.jni;

import com.vekt.security.VektSecurityAuthException;
import com.vekt.security.VektSecurityException;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;

// The Java side of the tests of the natives. Each scenario prints what it finds, one line at a
// time, for the test to compare; a broken expectation ends the process with status 3.
public final class JniHarness {
  private static final int ECHO_PROGRAM = 667;
  private static final String CLUSTER = "secure.example";
  private static final byte[] LOOPBACK = {127, 0, 0, 1};

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("vekt.natives"));
    switch (args[0]) {
      case "serve" -> serve();
      case "badargs" -> badArguments();
      case "credentials" -> credentials();
      case "secure" -> secure(Integer.parseInt(args[1]), Integer.parseInt(args[2]),
          Integer.parseInt(args[3]));
      case "security" -> SecurityScenarios.run();
      case "security-threads" -> SecurityScenarios.threads();
      case "tickets" -> TicketScenarios.run();
      case "options" -> OptionScenarios.run();
      case "client" -> ClientScenarios.run(args);
      case "client-churn" -> ClientScenarios.churn(args);
      case "speed" -> SpeedScenarios.run(args);
      case "table-speed" -> TableSpeedScenarios.run(args);
      case "table-huge-gets" -> TableScenarios.huge(args);
      case "admin-speed" -> AdminSpeedScenarios.run(args);
      case "unix" -> UnixScenarios.run(args);
      case "identity" -> IdentityScenarios.run(args);
      case "paths" -> PathScenarios.run(args);
      case "attributes" -> AttributeScenarios.run(args);
      case "lite" -> LiteListingScenarios.run(args);
      case "volumes" -> VolumeScenarios.run(args);
      case "fids" -> FidScenarios.run(args);
      case "listing" -> ListingScenarios.run(args);
      case "namespace" -> NamespaceScenarios.run(args);
      case "partial-removal" -> NamespaceScenarios.partialRemoval(args);
      case "read" -> ReadScenarios.run(args);
      case "read-hole" -> ReadScenarios.hole(args);
      case "gateways" -> GatewayScenarios.run(args);
      case "model" -> ModelScenarios.run(args);
      case "kv" -> com.vekt.kvstore.KvScenarios.run(args);
      case "kv-churn" -> com.vekt.kvstore.KvScenarios.churn(args);
      case "table-admin" -> AdminScenarios.tables(args);
      case "table-links" -> AdminScenarios.links(args);
      case "policies" -> AdminScenarios.policies(args);
      case "policy-ids" -> AdminScenarios.policyIds(args);
      case "xattrs" -> AdminScenarios.xattrs(args);
      case "aces-off" -> AdminScenarios.acesOff(args);
      case "jni-failures" -> AdminScenarios.jniFailures(args);
      case "kv-scans" -> AdminScenarios.kvScans(args);
      case "table-lists" -> AdminScenarios.tableLists(args);
      case "tiering" -> TierScenarios.run(args);
      case "tablets" -> TabletScenarios.run(args);
      case "buckets" -> BucketScenarios.run(args);
      case "buckets-by-id" -> BucketScenarios.byId(args);
      case "admin-users" -> AdminUserScenarios.run(args);
      case "masks" -> MaskScenarios.run(args);
      case "table-gets" -> TableScenarios.run(args);
      case "table-results" -> TableScenarios.results();
      case "table-document" -> TableScenarios.document(args);
      case "table-writes" -> WriteScenarios.run(args);
      case "table-row-ops" -> WriteScenarios.rowOps(args);
      case "table-close" -> WriteScenarios.closing(args);
      case "table-close-in-blocking-put" -> WriteScenarios.closingInABlockingPut(args);
      case "table-conditions" -> WriteScenarios.conditions(args);
      case "table-bulk" -> WriteScenarios.bulk(args);
      case "table-index-sync" -> WriteScenarios.indexSync(args);
      case "table-documents" -> WriteScenarios.documents(args);
      case "table-soak-puts" -> TableSoakScenarios.puts(args);
      case "table-document-puts" -> DocumentPutScenarios.run(args);
      case "table-slow-calls" -> SlowCallScenarios.run(args);
      case "table-failed-flush" -> FailedFlushScenarios.run(args);
      case "stream-admin" -> StreamScenarios.admin(args);
      case "stream-producer" -> StreamScenarios.producer(args);
      case "stream-consumer" -> StreamScenarios.consumer(args);
      case "stream-handles" -> HandleScenarios.streams(args);
      case "file-handles" -> HandleScenarios.files(args);
      case "table-cluster-paths" -> TablePathScenarios.run(args);
      case "roles" -> System.out.println("roles " + ZazeRAVNative.validateRolePresence("staff") + " "
          + ZazeRAVNative.validateRolePresence("other") + " "
          + ZazeRAVNative.validateRolePresence(null));
      case "report", "user", "user-threads", "user-broken", "user-sub", "user-based",
          "classes", "pages",
          "names", "process" ->
          RuntimeScenarios.run(args[0]);
      case "careless-nulls", "careless-users", "careless-results", "careless-first-result",
          "careless-sends", "careless-requests", "careless-files", "careless-streams", "careless-names" ->
          CarelessScenarios.run(args);
      default -> throw new IllegalArgumentException(args[0]);
    }
  }

  private static void check(boolean holds, String what) {
    if (holds) return;
    System.out.println("FAILED " + what);
    System.exit(3);
  }

  // A message whose field 1 holds `text`.
  static byte[] key(String text) {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    byte[] message = new byte[bytes.length + 2];
    message[0] = 0x0a;
    message[1] = (byte) bytes.length;
    System.arraycopy(bytes, 0, message, 2, bytes.length);
    return message;
  }

  // Where the RPC statistics lie in the area given to initializeRpcDials, and the row of the reply
  // work areas in them.
  private static final long RPC_STATS_OFFSET = 264;
  private static final long REPLY_WA_ROW = 42912;

  // Two threads serve the echo program: 1 replies, 2 replies asynchronously, 3 rejects, 4 describes
  // the call, 5 waits until both threads hold a call of its own, 6 replies asynchronously as busy,
  // 7 reports the row of the reply work areas in the statistics, 8 answers with what 4 says of a
  // call that this process makes to itself.
  private static void serve() throws Exception {
    int port = RpcNative.initAndExport(0, null, new int[] {ECHO_PROGRAM});
    check(port > 0, "start " + port);
    final long dials = TestSupport.allocate(64 << 10);
    check(RpcNative.initializeRpcDials(dials) == 0, "statistics");
    System.out.println(port);
    CountDownLatch bothHeld = new CountDownLatch(2);
    for (int i = 0; i < 2; ++i) {
      Thread server = new Thread(() -> {
        for (;;) {
          RpcRequest call = new RpcRequest();
          byte[] message = RpcNative.waitForRequest(call, 0);
          switch (call.procedureId) {
            case 1 -> RpcNative.sendReply(call.binding, call.context, message);
            case 2 -> RpcNative.sendReplyAsync(call.binding, call.context, message, false);
            case 3 -> RpcNative.rejectCall(call.binding, call.context);
            case 4 -> RpcNative.sendReply(call.binding, call.context, key(describe(call)));
            case 5 -> {
              bothHeld.countDown();
              try {
                bothHeld.await();
              } catch (InterruptedException e) {
                return;
              }
              RpcNative.sendReply(call.binding, call.context, message);
            }
            case 6 -> RpcNative.sendReplyAsync(call.binding, call.context, message, true);
            case 7 -> {
              RpcNative.copyRpcSlabInfo();
              long row = dials + RPC_STATS_OFFSET + REPLY_WA_ROW;
              RpcNative.sendReply(call.binding, call.context, key(String.format(
                  "active=%d avail=%d unit=%b", TestSupport.readLong(row),
                  TestSupport.readLong(row + 8), TestSupport.readLong(row + 16) > 0)));
            }
            case 8 -> {
              long self = RpcNative.createBindingFor(LOOPBACK, port, "local", 1);
              byte[] answer = null;
              try {
                answer = RpcNative.sendRequest(self, ECHO_PROGRAM, 4, key(""));
              } catch (VektSecurityException e) {
                answer = key(e.getMessage());
              }
              RpcNative.sendReply(call.binding, call.context, answer != null ? answer : key("none"));
            }
            default -> RpcNative.rejectCall(call.binding, call.context);
          }
        }
      }, "server" + i);
      server.setDaemon(true);
      server.start();
    }
    while (System.in.read() >= 0) continue;
    System.exit(0);
  }

  private static String describe(RpcRequest call) {
    return String.format("prog=%d proc=%d local=%b cross=%b peer=%d creds=%b server=%d",
        call.programId, call.procedureId, call.isLocal, call.isCrossClusterCall,
        call.peerIp == null ? 0 : call.peerIp.length, call.credsArray != null, call.serverIdx);
  }

  private static void badArguments() throws Exception {
    final byte[] ip = {10, 1, 2, 3};
    check(RpcNative.getIPStatSize() == 36, "size of an entry");
    RpcNative.copyRpcSlabInfo();  // Before initializeRpcDials.
    check(RpcNative.initServer(4, 0, null) == -22, "index 4");
    check(RpcNative.initServer(-1, 0, null) == -22, "index -1");
    check(RpcNative.initAndExport(0, null, null) == -22, "no program array");
    check(RpcNative.initAndExportServer("p", 4, 0, null, new int[] {1}, 0, 0) == -22, "server 4");
    RpcNative.registerProgramId(5, 9);
    RpcNative.registerProgramId(5, 2);  // Not started.
    check(RpcNative.waitForRequest(null, 0) == null, "no request object");
    check(RpcNative.waitForRequest(new RpcRequest(), 7) == null, "index 7");
    try {
      RpcNative.waitForRequest(new Object(), 0);
      check(false, "an object without the fields");
    } catch (NoSuchFieldError expected) {
      System.out.println("no such field");
    }
    check(RpcNative.sendRequest(0, 1, 1, new byte[1]) == null, "no binding");
    RpcNative.closeBinding(0);
    RpcNative.doNotTimeout(0);
    RpcNative.setAllowImpersonation(0);
    check(RpcNative.getIpPortFromBinding(0) == 0, "ip and port of no binding");
    check(RpcNative.getTicketFromContext(0) == null, "ticket of no binding");

    check(RpcNative.init(0, null) > 0, "start");
    RpcNative.registerProgramId(5, 0);
    check(RpcNative.createBindingFor(null, 1, CLUSTER, 1) == 0, "no address");
    check(RpcNative.createBindingFor(new byte[0], 1, CLUSTER, 1) == 0, "empty address");
    check(RpcNative.createBindingFor(ip, 1, null, 1) == 0, "no cluster name");
    check(RpcNative.createBindingFor(ip, 1, CLUSTER, 7) == 0, "key type 7");
    check(RpcNative.createBindingFor(ip, 1, CLUSTER, -1) == 0, "key type -1");
    check(RpcNative.createBindingOnServerFor(ip, 1, CLUSTER, 1, 4) == 0, "index 4");
    check(RpcNative.createBindingForIps(null, 1, CLUSTER, 1) == 0, "no addresses");
    check(RpcNative.createBindingForIps(new byte[][] {ip, null, ip}, 1, CLUSTER, 1) == 0,
        "a null address");
    check(RpcNative.createBindingForIps(new byte[][] {ip, new byte[0]}, 1, CLUSTER, 1) == 0,
        "an empty address");
    check(RpcNative.createBindingForIps(new byte[][] {ip}, 1, null, 1) == 0, "no cluster");
    check(RpcNative.createBindingForIpsWithSrcPort(null, 1, 0, CLUSTER, 1) == 0, "none");

    long binding = RpcNative.createBindingFor(ip, 7222, CLUSTER, 1);
    check(binding != 0, "a binding");
    check(RpcNative.getIpPortFromBinding(binding) == (0x0a010203L << 32 | 7222), "ip and port");
    check(RpcNative.createBindingFor2(ip, 7222, CLUSTER, 1, 0) == binding, "the same binding");
    check(RpcNative.createBindingForIps2(new byte[][] {ip}, 7222, CLUSTER, 1, 0) == binding,
        "the same binding for a list of one");
    check(RpcNative.createBindingForIps2(new byte[][] {ip, new byte[0]}, 7222, CLUSTER, 1, 0) == 0,
        "an empty address in a list");
    check(RpcNative.createBindingForIpsWithSrcPort2(new byte[][] {new byte[0], ip}, 7222, 0,
        CLUSTER, 1, 0) != 0, "an empty address beside another, with flags");
    byte[] v6 = new byte[16];
    v6[0] = 0x20;
    v6[15] = 1;
    check(RpcNative.getIpPortFromBinding(RpcNative.createBindingFor(v6, 7223, CLUSTER, 1))
        == 7223, "port of an IPv6 peer");
    check(RpcNative.createBindingForIpsWithSrcPort(new byte[][] {ip, new byte[0], {10, 1, 2, 4}},
        7224, 0, CLUSTER, 1) != 0, "an empty address beside others");
    RpcNative.doNotTimeout(binding);
    RpcNative.setAllowImpersonation(binding);
    check(RpcNative.getTicketFromContext(binding) == null, "no ticket");
    RpcNative.closeBinding(binding);
    RpcNative.shrinkSlabs();
    RpcNative.copyRpcSlabInfo();
    System.out.println("done");
  }

  private static final int BINDING_NOT_LOCAL = 0x200;

  // Serves the echo program on the secure cluster and calls it with the ticket of user 1001 over
  // loopback: the served call carries the caller's credentials, and its binding the ticket.
  private static void credentials() throws Exception {
    TestSupport.joinSecureCluster();
    TestSupport.useTicket(1001, false);
    int port = RpcNative.initAndExport(0, CLUSTER, new int[] {ECHO_PROGRAM});
    check(port > 0, "start " + port);
    Thread server = new Thread(() -> {
      RpcRequest call = new RpcRequest();
      RpcNative.waitForRequest(call, 0);
      byte[] ticket = RpcNative.getTicketFromContext(call.binding);
      String text = describe(call) + " uid=" + uidOf(call.credsArray) + " ticket holds them="
          + (ticket != null && contains(ticket, call.credsArray));
      RpcNative.sendReply(call.binding, call.context, key(text));
    });
    server.setDaemon(true);
    server.start();
    long binding = RpcNative.createBindingFor2(LOOPBACK, port, CLUSTER, 1, BINDING_NOT_LOCAL);
    byte[] reply = RpcNative.sendRequest(binding, ECHO_PROGRAM, 4, key(""));
    System.out.println(new String(reply, 2, reply.length - 2, StandardCharsets.UTF_8));
  }

  // Field 1 of a message, a varint; -1 without it.
  private static long uidOf(byte[] message) {
    if (message == null || message.length < 2 || message[0] != 0x08) return -1;
    long value = 0;
    for (int i = 1, shift = 0; i < message.length; ++i, shift += 7) {
      value |= (long) (message[i] & 0x7f) << shift;
      if ((message[i] & 0x80) == 0) return value;
    }
    return -1;
  }

  private static boolean contains(byte[] outer, byte[] inner) {
    if (inner == null) return false;
    for (int at = 0; at + inner.length <= outer.length; ++at) {
      if (java.util.Arrays.equals(outer, at, at + inner.length, inner, 0, inner.length)) {
        return true;
      }
    }
    return false;
  }

  // Calls the echo program of a secure peer's three ports: without a ticket, with a forged one and
  // with a good one.
  private static void secure(int noTicketPort, int forgedPort, int goodPort) throws Exception {
    TestSupport.joinSecureCluster();
    check(RpcNative.init(0, CLUSTER) > 0, "start");
    System.out.println(call(noTicketPort));
    TestSupport.useTicket(1001, true);
    System.out.println(call(forgedPort));
    TestSupport.useTicket(1001, false);
    System.out.println(call(goodPort));
  }

  private static String call(int port) {
    long binding = RpcNative.createBindingFor(LOOPBACK, port, CLUSTER, 1);
    byte[] request = key("ping");
    try {
      byte[] reply = RpcNative.sendRequest(binding, ECHO_PROGRAM, 1, request);
      return java.util.Arrays.equals(reply, request) ? "echoed" : "wrong reply";
    } catch (VektSecurityAuthException e) {
      return "refused: " + e.getMessage();
    } catch (VektSecurityException e) {
      return "no ticket: " + e.getMessage();
    }
  }
}
