package com.vekt.fs.jni;

import java.nio.charset.StandardCharsets;

// The administration natives on the test's cluster. Messages come and go as hexadecimal text,
// which the test encodes and decodes. Lines for the test start with "> ".
final class AdminScenarios {
  private AdminScenarios() {}

  static String hex(byte[] bytes) {
    if (bytes == null) return "null";
    StringBuilder text = new StringBuilder();
    for (byte b : bytes) text.append(String.format("%02x", b & 0xff));
    return text.toString();
  }

  static byte[] unhex(String text) {
    byte[] bytes = new byte[text.length() / 2];
    for (int i = 0; i < bytes.length; ++i) {
      bytes[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
    }
    return bytes;
  }

  // Arguments as the client scenario's first five.
  static long open(ZazeRavent fs, String[] args) {
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    return client;
  }

  // An error object that shows whether a native wrote it.
  static JNIErrorValue untouched() {
    JNIErrorValue e = new JNIErrorValue();
    e.error = -5;
    return e;
  }

  // The error, its policy when there is one, and the trail path when there is one.
  static String err(JNIErrorValue e) {
    return e.error + (e.securityPolicyId != 0 ? " p" + e.securityPolicyId : "")
        + (e.trailpath != null ? " " + e.trailpath : "");
  }

  private static String handle(long h, JNIErrorValue e) {
    return (h != 0 ? "h" : "0") + " " + err(e);
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  // Then: the fid texts of /t/table and /t/file, and in hexadecimal a TableAttr, a TableAces, a
  // ColumnFamilyAttr, a TableAttr that tags a policy, and two that switch a stream's compaction
  // on and off.
  static void tables(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    String tableFid = args[6];
    String fileFid = args[7];
    byte[] attr = unhex(args[8]);
    byte[] aces = unhex(args[9]);
    byte[] family = unhex(args[10]);
    byte[] tagged = unhex(args[11]);
    byte[] compactOn = unhex(args[12]);
    byte[] compactOff = unhex(args[13]);
    byte[] garbage = {(byte) 0xff, (byte) 0xff};

    StringBuilder line = new StringBuilder("open");
    JNIErrorValue e = new JNIErrorValue();
    long first = fs.opentable(client, "/t/table", e, null);
    long second = fs.opentable(client, "/t/table", e = new JNIErrorValue(), null);
    line.append(" | ").append(handle(first, e)).append(first == second ? " same" : " other");
    for (String path : new String[] {"/t/none", "/t/file", "/out/x", "", null}) {
      long h = fs.opentable(client, path, e = new JNIErrorValue(), null);
      line.append(" | ").append(handle(h, e));
    }
    System.out.println("> " + line);

    line = new StringBuilder("openfid");
    long byFid = fs.opentablewithfid(client, tableFid, e = untouched(), null);
    line.append(" | ").append(handle(byFid, e)).append(byFid == first ? " same" : " other");
    for (String text : new String[] {"12.34", fileFid, null}) {
      long h = fs.opentablewithfid(client, text, e = untouched(), null);
      line.append(" | ").append(handle(h, e));
    }
    System.out.println("> " + line);
    for (long h : new long[] {first, second, byFid}) ZazeRavent.closeFile(client, h, false);

    line = new StringBuilder("create");
    line.append(" | ").append(fs.createtable(client, "/t/new", null, attr, aces, 0750, null, true,
        1, e = new JNIErrorValue(), null)).append(' ').append(err(e));
    line.append(" | ").append(fs.createtable(client, "/t/split", null, attr, aces, 0700,
        new byte[][] {bytes("g"), bytes("p")}, false, -1, e = new JNIErrorValue(), null))
        .append(' ').append(err(e));
    line.append(" | ").append(fs.createtable(client, "/t/nullkey", null, attr, aces, 0700,
        new byte[][] {bytes("g"), null}, false, -1, e = new JNIErrorValue(), null))
        .append(' ').append(err(e));
    line.append(" | ").append(fs.createtable(client, "/t/bad", null, garbage, aces, 0700, null,
        false, -1, e = new JNIErrorValue(), null)).append(' ').append(err(e));
    line.append(" | ").append(fs.createtable(client, "/t/table", null, attr, aces, 0700, null,
        false, -1, e = new JNIErrorValue(), null)).append(' ').append(err(e));
    line.append(" | ").append(fs.createtable(client, null, null, attr, aces, 0700, null, false,
        -1, e = new JNIErrorValue(), null)).append(' ').append(err(e));
    System.out.println("> " + line);

    line = new StringBuilder("family");
    fs.createcolumnfamily(client, "/t/table", "f2", family, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.createcolumnfamily(client, "/t/table", "f2", family, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifycolumnfamily(client, "/t/table", "f2", family, 0, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifycolumnfamily(client, "/t/table", "f2", family, 7, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.createcolumnfamily(client, "/t/table", "f3", null, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifycolumnfamily(client, "/t/table", "f2", garbage, 0, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.createcolumnfamily(client, "/t/table", null, family, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.deletecolumnfamily(client, "/out/x", "f2", e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.deletecolumnfamily(client, "/t/table", "f2", e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.deletecolumnfamily(client, "/t/table", "f2", e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    System.out.println("> " + line);

    line = new StringBuilder("attr");
    fs.modifytableattr(client, "/t/table", attr, aces, true, 0, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifytableattr(client, "/t/table", tagged, aces, false, 1, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifytableattr(client, "/t/stream", compactOn, aces, false, 0, e = new JNIErrorValue(),
        null);
    line.append(" | ").append(err(e));
    fs.modifytableattr(client, "/t/stream", compactOff, aces, false, 0, e = new JNIErrorValue(),
        null);
    line.append(" | ").append(err(e));
    fs.modifytableattr(client, "/t/table", null, aces, false, 0, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifytableattr(client, "/t/table", attr, garbage, false, 0, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.modifytableattr(client, "/t/none", attr, aces, false, 0, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    System.out.println("> " + line);

    line = new StringBuilder("basic");
    for (String path : new String[] {"/t/stream", "/t/doc", "/t/none", null}) {
      byte[] flags = fs.gettablebasicattrs(client, path, e = new JNIErrorValue(), null);
      line.append(" | ").append(hex(flags)).append(' ').append(err(e));
    }
    System.out.println("> " + line);
    fs.CloseClient(client);
  }

  // Then: the fid texts of the two tablets of /r/table, and in hexadecimal a plain replica, a change log, an index, a replica of a class
  // that only begins like the change log's, an auto-setup of more than one master, an edit of the plain
  // replica and an upstream.
  static void links(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    String first = args[6];
    String second = args[7];
    byte[] plain = unhex(args[8]);
    byte[] changeLog = unhex(args[9]);
    byte[] index = unhex(args[10]);
    byte[] lookalike = unhex(args[11]);
    byte[] setup = unhex(args[12]);
    byte[] edit = unhex(args[13]);
    byte[] upstream = unhex(args[14]);
    byte[] garbage = {(byte) 0xff, (byte) 0xff};

    StringBuilder line = new StringBuilder("regions");
    JNIErrorValue e;
    fs.splittableregion(client, first, true, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    fs.splittableregion(client, second, true, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    fs.splittableregion(client, second, false, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    fs.packtableregion(client, first, 3, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    fs.packtableregion(client, first, 9, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    byte[] stat = fs.tabletstat(client, first + "junk", e = new JNIErrorValue());
    line.append(" | ").append(hex(stat)).append(' ').append(err(e));
    fs.mergetableregion(client, first, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    fs.mergetableregion(client, second, e = new JNIErrorValue());
    line.append(" | ").append(err(e));
    for (String text : new String[] {"", "1.2", null}) {
      fs.packtableregion(client, text, 1, e = new JNIErrorValue());
      line.append(" | ").append(err(e));
      line.append(' ').append(hex(fs.tabletstat(client, text, e = new JNIErrorValue())))
          .append(' ').append(err(e));
    }
    System.out.println("> " + line);

    line = new StringBuilder("replicas");
    for (byte[] desc : new byte[][] {plain, changeLog, index, lookalike}) {
      int info = fs.addtablereplica(client, "/t/table", desc, null, e = new JNIErrorValue(), null);
      line.append(" | ").append(info).append(' ').append(err(e));
    }
    int info = fs.addtablereplica(client, "/t/table", plain, null, e = new JNIErrorValue(), null);
    line.append(" | ").append(info).append(' ').append(err(e));
    info = fs.addtablereplica(client, "/t/other", plain, setup, e = new JNIErrorValue(), null);
    line.append(" | ").append(info).append(' ').append(err(e));
    info = fs.addtablereplica(client, "/t/other", plain, garbage, e = new JNIErrorValue(), null);
    line.append(" | ").append(info).append(' ').append(err(e));
    info = fs.addtablereplica(client, "/out/x", plain, null, e = new JNIErrorValue(), null);
    line.append(" | ").append(info).append(' ').append(err(e));
    fs.edittablereplica(client, "/t/table", "c2", "/dst", "", true, edit, e = new JNIErrorValue(),
        null);
    line.append(" | ").append(err(e));
    fs.edittablereplica(client, "/t/table", "", "", "/s:t", false, edit, e = new JNIErrorValue(),
        null);
    line.append(" | ").append(err(e));
    fs.edittablereplica(client, "/t/table", null, "/dst", "", true, edit, e = new JNIErrorValue(),
        null);
    line.append(" | ").append(err(e));
    fs.removetablereplica(client, "/t/table", lookalike, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.removetablereplica(client, "/t/table", lookalike, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.removetablereplica(client, "/t/table", null, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    System.out.println("> " + line);

    line = new StringBuilder("upstreams");
    for (int i = 0; i < 2; ++i) {
      fs.addtableupstream(client, "/t/table", upstream, e = new JNIErrorValue(), null);
      line.append(" | ").append(err(e));
    }
    for (int i = 0; i < 2; ++i) {
      fs.removetableupstream(client, "/t/table", upstream, e = new JNIErrorValue(), null);
      line.append(" | ").append(err(e));
    }
    fs.addtableupstream(client, "/t/table", garbage, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    fs.removetableupstream(client, null, upstream, e = new JNIErrorValue(), null);
    line.append(" | ").append(err(e));
    System.out.println("> " + line);
    fs.CloseClient(client);
  }

  // Then: the ids of the policies p1, p2 and p3, an id the cluster lacks, and a container id.
  // The tree is /p with the file /p/a, the directory /p/b holding /p/b/c, and the link /p/l to
  // /q, a directory of its own holding /q/f.
  static void policies(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    int p1 = Integer.parseInt(args[6]);
    int p2 = Integer.parseInt(args[7]);
    int p3 = Integer.parseInt(args[8]);
    int unknown = Integer.parseInt(args[9]);
    int cid = Integer.parseInt(args[10]);

    StringBuilder line = new StringBuilder("change");
    JNIErrorValue e;
    line.append(" | ").append(fs.getsecuritypolicyinfo(client, e = new JNIErrorValue(), null) == null)
        .append(' ').append(err(e));
    line.append(" | ").append(fs.addsecuritypolicies(client, "/p", new int[] {p2, p1}, true, null));
    line.append(' ').append(fs.addsecuritypolicies(client, "/p", new int[] {p1}, true, null));
    line.append(' ').append(fs.setsecuritypolicies(client, "/p/b", new int[] {p3}, false, null));
    line.append(' ').append(fs.removesecuritypolicies(client, "/p", new int[] {p2}, true, null));
    line.append(' ').append(fs.setsecuritypolicies(client, "/p/a", new int[] {}, false, null));
    line.append(" | ").append(fs.addsecuritypolicies(client, "/p", new int[] {p3, unknown}, true,
        null));
    line.append(' ').append(fs.addsecuritypolicies(client, "/p", new int[] {5, 5}, true, null));
    line.append(' ').append(fs.addsecuritypolicies(client, "/p", new int[] {}, true, null));
    line.append(' ').append(fs.removesecuritypolicies(client, "/p", new int[] {}, true, null));
    line.append(' ').append(fs.setsecuritypolicies(client, "", new int[] {}, true, null));
    line.append(' ').append(fs.addsecuritypolicies(client, null, new int[] {p1}, true, null));
    line.append(' ').append(fs.addsecuritypolicies(client, "/none", new int[] {p1}, true, null));
    line.append(' ').append(fs.printsecuritypolicies(client, "", true, null));
    System.out.println("> " + line);
    System.out.flush();
    // Printed by the library, between marks.
    System.out.println("print " + fs.printsecuritypolicies(client, "/p", true, null));

    line = new StringBuilder("names");
    line.append(" | ").append(fs.getsecuritypolicynames(client, new int[] {p3, p1},
        e = untouched(), null)).append(' ').append(err(e));
    line.append(" | ").append(fs.getsecuritypolicynames(client, new int[] {p1, unknown, p2},
        e = untouched(), null)).append(' ').append(err(e));
    line.append(" | [").append(fs.getsecuritypolicynames(client, new int[] {}, e = untouched(),
        null)).append("] ").append(err(e));
    line.append(" | ").append(fs.getsecuritypolicynames(client, null, e = untouched(), null))
        .append(' ').append(err(e));
    VektSecurityPolicy[] known = fs.getsecuritypolicyinfo(client, e = new JNIErrorValue(), null);
    java.util.TreeSet<String> pairs = new java.util.TreeSet<>();
    for (VektSecurityPolicy p : known) pairs.add(p.policyID + "=" + p.policyName);
    line.append(" | ").append(pairs).append(' ').append(err(e));
    System.out.println("> " + line);

    line = new StringBuilder("server");
    line.append(" | ").append(fs.getServerForCid(client, cid, e = untouched())).append(' ')
        .append(err(e));
    line.append(" | ").append(fs.getServerForCid(client, 777777, e = untouched())).append(' ')
        .append(err(e));
    System.out.println("> " + line);
    fs.CloseClient(client);
  }

  // Then, in hexadecimal: FileACEs to set in place (read and execute), to merge (a write; a read
  // and an entry without a type), to set with two writes and a read, and an empty one. Paths:
  // the files /x/f and /x/h, the link /out into another cluster.
  static void xattrs(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    byte[] readExec = unhex(args[6]);
    byte[] write = unhex(args[7]);
    byte[] readUntyped = unhex(args[8]);
    byte[] twoWrites = unhex(args[9]);
    byte[] none = unhex(args[10]);
    byte[] garbage = {(byte) 0xff, (byte) 0xff};
    byte[] v1 = bytes("v1");

    StringBuilder line = new StringBuilder("xattr");
    JNIErrorValue e;
    line.append(" | ").append(fs.setxattr(client, "/x/f", "user.a", v1, e = new JNIErrorValue(),
        null));
    line.append(' ').append(hex(fs.getxattr(client, "/x/f", "user.a", e = new JNIErrorValue(),
        null)));
    line.append(' ').append(hex(fs.listxattr(client, "/x/f", e = new JNIErrorValue(), null)));
    for (String name : new String[] {"ace", "ACE", "user.ace", "nothing"}) {
      line.append(" | ").append(name).append(' ')
          .append(fs.setxattr(client, "/x/f", name, v1, e = new JNIErrorValue(), null))
          .append(' ').append(err(e));
    }
    line.append(" | ").append(fs.removexattr(client, "/x/f", "ace", e = new JNIErrorValue(),
        null)).append(' ').append(err(e));
    line.append(" | ").append(fs.setxattr(client, "/x/f", "user.b", null, e = untouched(), null))
        .append(' ').append(err(e));
    line.append(" | ").append(fs.setxattr(client, "/x/f", "user.e", new byte[0],
        e = new JNIErrorValue(), null)).append(' ').append(hex(fs.getxattr(client, "/x/f",
        "user.e", e = new JNIErrorValue(), null)));
    line.append(" | ").append(fs.removexattr(client, "/x/f", "user.a", e = new JNIErrorValue(),
        null)).append(' ').append(hex(fs.getxattr(client, "/x/f", "user.a",
        e = new JNIErrorValue(), null))).append(' ').append(err(e));
    line.append(" | ").append(fs.setxattr(client, null, "user.a", v1, e = untouched(), null))
        .append(' ').append(err(e));
    line.append(' ').append(hex(fs.getxattr(client, null, "user.a", e = untouched(), null)))
        .append(' ').append(err(e));
    line.append(' ').append(fs.setxattr(client, "", "user.a", v1, e = new JNIErrorValue(), null));
    line.append(' ').append(hex(fs.listxattr(client, "/out/x", e = new JNIErrorValue(), null)))
        .append(' ').append(err(e));
    System.out.println("> " + line);

    line = new StringBuilder("ace");
    line.append(" | ").append(hex(fs.getace(client, "/x/f", e = new JNIErrorValue(), null, -1)))
        .append(' ').append(err(e));
    for (Object[] step : new Object[][] {{readExec, true}, {write, false}, {readUntyped, false},
             {twoWrites, true}, {none, true}}) {
      int code = fs.setace(client, "/x/f", (byte[]) step[0], (Boolean) step[1], null,
          e = new JNIErrorValue(), null);
      line.append(" | ").append(code).append(' ')
          .append(hex(fs.getace(client, "/x/f", e = new JNIErrorValue(), null, -1)));
    }
    line.append(" | ").append(fs.setace(client, "/x/f", garbage, true, null,
        e = new JNIErrorValue(), null));
    line.append(' ').append(fs.setace(client, "/x/f", readExec, true, "", e = new JNIErrorValue(),
        null));
    line.append(' ').append(fs.setace(client, "/x/h", readExec, true, "/x/f",
        e = new JNIErrorValue(), null));
    line.append(' ').append(fs.setace(client, null, readExec, true, null, e = untouched(), null))
        .append(' ').append(err(e));
    line.append(" | ").append(hex(fs.getace(client, "/x/h", e = new JNIErrorValue(), null, 1)))
        .append(' ').append(err(e));
    line.append(' ').append(hex(fs.getace(client, "/x/h", e = new JNIErrorValue(), null, 7)))
        .append(' ').append(err(e));
    line.append(" | ").append(fs.delace(client, "/x/h", e = new JNIErrorValue(), null));
    line.append(' ').append(hex(fs.getace(client, "/x/h", e = new JNIErrorValue(), null, -1)))
        .append(' ').append(err(e));
    line.append(' ').append(fs.delace(client, null, e = untouched(), null)).append(' ')
        .append(err(e));
    line.append(" | ").append(fs.getuserpermission(client, "/x/f", 1 | 4, e = untouched(), null))
        .append(' ').append(err(e));
    line.append(' ').append(fs.getuserpermission(client, "/x/none", 1, e = untouched(), null))
        .append(' ').append(err(e));
    line.append(' ').append(fs.getuserpermission(client, null, 1, e = untouched(), null))
        .append(' ').append(err(e));
    System.out.println("> " + line);
    fs.CloseClient(client);
  }

  // Then, in hexadecimal, FileACEs to set on /x/f, in a cluster without the feature for them; and
  // a name outside the namespaces. Prints the codes and what is stored after.
  static void acesOff(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    JNIErrorValue e;
    StringBuilder line = new StringBuilder();
    line.append(fs.setace(client, "/x/f", unhex(args[6]), true, null, e = new JNIErrorValue(),
        null)).append(' ').append(err(e));
    line.append(' ').append(hex(fs.getace(client, "/x/f", e = new JNIErrorValue(), null, -1)))
        .append(' ').append(err(e));
    line.append(" | ").append(fs.setxattr(client, "/x/f", "users.a", bytes("v"),
        e = new JNIErrorValue(), null)).append(' ').append(err(e));
    line.append(' ').append(fs.setxattr(client, "/x/f", "user.a", bytes("v"),
        e = new JNIErrorValue(), null)).append(' ').append(err(e));
    System.out.println("> " + line);
    fs.CloseClient(client);
  }

  // Natives whose JNI conversions fail: each case is the function that fails, how many of its
  // calls succeed first, and the native's result and error. The file /x/f exists; the class of
  // masks on the class path has every member.
  static void jniFailures(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    // The machine looks a native up, with JNI functions of its own, on its first call: each is
    // called once first, with arguments that it refuses.
    TestSupport.failJni("NewStringUTF", 1000);
    TestSupport.restoreJni();
    JNIErrorValue e = new JNIErrorValue();
    fs.getdatamask(client, null, e, null);
    fs.getContainerInfo(client, null, e, null);
    fs.creates3bucket(client, null, null, e, null, null, 0, false, 0);
    fs.createcolumnfamily(client, null, null, null, e, null);
    fs.gettablestats(client, null, null, e, null);
    fs.edittablereplica(client, null, null, null, null, true, null, e, null);
    fs.setxattr(client, null, null, null, e, null);
    fs.getxattr(client, null, null, e, null);

    StringBuilder line = new StringBuilder("failures");
    String r;
    for (int skip = 0; skip < 2; ++skip) {
      TestSupport.failJni("NewStringUTF", skip);
      r = String.valueOf(fs.getdatamask(client, "vkddm_last4", e = untouched(), null));
      line.append(" | mask ").append(injected()).append(r).append(' ').append(err(e));
    }
    TestSupport.failJni("GetIntArrayElements", 0);
    r = hex(fs.getContainerInfo(client, new int[] {1, 2}, e = untouched(), null));
    line.append(" | containers ").append(injected()).append(r).append(' ').append(err(e));
    for (int skip = 0; skip < 2; ++skip) {
      TestSupport.failJni("GetStringUTFChars", skip);
      r = hex(fs.creates3bucket(client, "/bk", "b1", e = untouched(), null, "primary", 0, false,
          0));
      line.append(" | bucket ").append(injected()).append(r).append(' ').append(err(e));
    }
    for (int skip = 0; skip < 2; ++skip) {
      TestSupport.failJni("GetStringUTFChars", skip);
      fs.createcolumnfamily(client, "/t/table", "f", new byte[0], e = untouched(), null);
      line.append(" | family ").append(injected()).append(err(e));
    }
    for (int skip = 0; skip < 2; ++skip) {
      TestSupport.failJni("GetStringUTFChars", skip);
      r = hex(fs.gettablestats(client, "/t/table", "1.2.3", e = untouched(), null));
      line.append(" | stats ").append(injected()).append(r).append(' ').append(err(e));
    }
    for (int skip = 0; skip < 2; ++skip) {
      TestSupport.failJni("GetStringUTFChars", skip);
      fs.edittablereplica(client, "/t/table", "c2", "/dst", "", true, new byte[0],
          e = untouched(), null);
      line.append(" | replica ").append(injected()).append(err(e));
    }
    // The descriptor's elements, then (after an empty descriptor, which lends none) the auto-setup's.
    for (byte[] desc : new byte[][] {{10, 1, 'x'}, {}}) {
      TestSupport.failJni("GetByteArrayElements", 0);
      int info = fs.addtablereplica(client, "/t/table", desc, new byte[] {10, 1, 'u'},
          e = untouched(), null);
      line.append(" | add replica ").append(injected()).append(info).append(' ').append(err(e));
    }
    TestSupport.failJni("GetByteArrayElements", 0);
    int code = fs.setxattr(client, "/x/f", "user.a", bytes("v"), e = untouched(), null);
    line.append(" | setxattr ").append(injected()).append(code).append(' ').append(err(e));
    TestSupport.failJni("GetStringUTFChars", 0);
    r = hex(fs.getxattr(client, "/x/f", "user.a", e = untouched(), null));
    line.append(" | getxattr ").append(injected()).append(r).append(' ').append(err(e));
    System.out.println("> " + line);
    fs.CloseClient(client);
    TestSupport.printTrace();
  }

  // "" once the failure asked for came, with the machine's own functions back.
  static String injected() {
    return TestSupport.restoreJni() ? "" : "(no failure) ";
  }

  // Then: the store's path, its fid path, its fid serialized, in hexadecimal the keys 3, 7 and 42
  // (which the table /kv/t lacks), and the store's container. Each line is a result in hexadecimal and
  // its error.
  static void kvScans(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    String path = args[6];
    String fidPath = args[7];
    byte[] fid = unhex(args[8]);
    byte[] three = unhex(args[9]);
    byte[] seven = unhex(args[10]);
    JNIErrorValue e;
    Object[][] scans = {
        {path, null, null, 0}, {path, null, null, 3}, {path, null, null, -1},
        {fidPath, new byte[0], null, 0}, {path, three, seven, 0}, {path, null, null, 0},
        {"/kv/none", null, null, 0}, {"", null, null, 0}, {null, null, null, 0},
        {"/out/x", null, null, 0}};
    for (Object[] s : scans) {
      byte[] list = fs.scanKV(client, (String) s[0], (byte[]) s[1], (byte[]) s[2], (Integer) s[3],
          false, e = new JNIErrorValue());
      System.out.println("> scan " + hex(list) + " " + err(e));
    }
    byte[][][] pages = {{fid, three, null}, {fid, three, seven}, {fid, three, new byte[0]},
        {fid, null, null}, {new byte[] {(byte) 0xff}, three, null}, {fid, three, seven}};
    for (byte[][] p : pages) {
      byte[] reply = fs.scankvgivenfid(client, p[0], p[1], p[2], e = untouched());
      System.out.println("> page " + hex(reply) + " " + err(e));
    }
    byte[] missing = unhex(args[11]);
    for (Object[] l : new Object[][] {{"/kv/t", three}, {"/kv/t", missing},
             {"/kv/t", new byte[] {(byte) 0xff}}, {"/kv/t", null}, {"/kv/none", three},
             {null, three}}) {
      byte[] reply = fs.lookupkv(client, (String) l[0], (byte[]) l[1], e = new JNIErrorValue());
      System.out.println("> lookup " + hex(reply) + " " + err(e));
    }
    int cid = Integer.parseInt(args[12]);
    System.out.println("> containers " + hex(fs.getContainerInfo(client, new int[] {cid},
        e = new JNIErrorValue(), null)) + " " + err(e) + " | " + hex(fs.getContainerInfo(client,
        null, e = new JNIErrorValue(), null)) + " " + err(e));
    fs.CloseClient(client);
  }

  // The tables /t/full and /t/empty; each line holds a result in hexadecimal and its error.
  static void tableLists(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    JNIErrorValue e;
    for (String path : new String[] {"/t/full", "/t/empty", null, "/out/x"}) {
      System.out.println("> " + path + " | " + hex(fs.listtableupstreams(client, path,
          e = new JNIErrorValue(), null)) + " " + err(e) + " | " + hex(fs.listtablereplicas(client,
          path, false, false, false, false, false, e = new JNIErrorValue(), null)) + " " + err(e)
          + " | " + hex(fs.listtablereplicas(client, path, false, false, false, true, false,
          e = new JNIErrorValue(), null)) + " " + err(e) + " | " + hex(fs.gettableattr(client,
          path, e = new JNIErrorValue(), null)) + " " + err(e) + " | " + hex(fs.listcolumnfamily(
          client, path, true, false, e = new JNIErrorValue(), null)) + " " + err(e) + " | "
          + hex(fs.listcolumnfamily(client, path, false, true, e = new JNIErrorValue(), null))
          + " " + err(e));
    }
    fs.CloseClient(client);
  }

  // Policy ids by name, each list's ids and error on a line, twice, then the cluster group.
  static void policyIds(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = open(fs, args);
    JNIErrorValue e;
    for (int pass = 0; pass < 2; ++pass) {
      StringBuilder line = new StringBuilder("ids");
      for (String names : new String[] {",,p1,,p2,", "p1,p2,zz", "zz,p1", "", ",,,", null}) {
        int[] ids = fs.getsecuritypolicyids(client, names, e = untouched(), null);
        line.append(" | ").append(ids == null ? "null" : java.util.Arrays.toString(ids))
            .append(' ').append(err(e));
      }
      System.out.println("> " + line);
    }
    System.out.println("> group " + hex(fs.fetchGNSClusters(client)));
    // This test's class of masks lacks a member, so that no mask object can be made.
    StringBuilder line = new StringBuilder("masks");
    line.append(" | ").append(fs.getalldatamasks(client, e = untouched(), null) == null)
        .append(' ').append(err(e));
    line.append(" | ").append(fs.getdatamask(client, "vkddm_last4", e = untouched(), null) == null)
        .append(' ').append(err(e));
    line.append(" | ").append(fs.getdatamask(client, "VKDDM_LAST4", e = untouched(), null) == null)
        .append(' ').append(err(e));
    for (int id : new int[] {1, 7, 0, 8}) {
      line.append(" | ").append(fs.getdatamasknamefromid(client, id, e = untouched(), null))
          .append(' ').append(err(e));
    }
    System.out.println("> " + line);
    fs.CloseClient(client);
  }
}
