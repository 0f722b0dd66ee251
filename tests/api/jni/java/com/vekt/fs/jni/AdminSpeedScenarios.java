package com.vekt.fs.jni;

import java.io.BufferedReader;
import java.io.InputStreamReader;

// The Java side of the administration speed comparisons. Each line read, "NAME COUNT", runs COUNT
// rounds of one loop, after as many rounds to warm it up, and answers the nanoseconds they took.
final class AdminSpeedScenarios {
  private AdminSpeedScenarios() {}

  private static ZazeRavent fs;
  private static long client;
  private static byte[] aces;
  private static byte[] value;
  private static String names;
  private static int nameCount;
  private static int[] ids;

  // Arguments as the client scenario's first five, then in hexadecimal the FileACEs that the
  // access-control round sets, the number of policies named p0, p1 and so on, and their ids.
  static void run(String[] args) throws Exception {
    fs = new ZazeRavent();
    client = AdminScenarios.open(fs, args);
    aces = AdminScenarios.unhex(args[6]);
    value = new byte[aces.length];
    java.util.Arrays.fill(value, (byte) 'v');
    StringBuilder list = new StringBuilder();
    for (int i = 0; i < Integer.parseInt(args[7]); ++i) list.append(i > 0 ? "," : "").append("p" + i);
    names = list.toString();
    nameCount = Integer.parseInt(args[7]);
    String[] given = args[8].split(",");
    ids = new int[given.length];
    for (int i = 0; i < given.length; ++i) ids[i] = Integer.parseInt(given[i]);
    System.out.println("ready");
    BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
    for (String line = input.readLine(); line != null; line = input.readLine()) {
      String[] words = line.split(" ");
      int count = Integer.parseInt(words[1]);
      once(words[0], count);
      long start = System.nanoTime();
      once(words[0], count);
      System.out.println(System.nanoTime() - start);
    }
  }

  private static void check(boolean good, String what, JNIErrorValue e) {
    if (!good) throw new IllegalStateException(what + " " + e.error);
  }

  private static void once(String loop, int count) {
    byte[] none = new byte[0];
    for (int round = 0; round < count; ++round) {
      JNIErrorValue e = new JNIErrorValue();
      switch (loop) {
        case "tablets" -> check(fs.gettablets(client, "/t", none, none, false, true, e, null)
            != null, "gettablets", e);
        case "policy-ids" -> {
          int[] found = fs.getsecuritypolicyids(client, names, e, null);
          check(found != null && found.length == nameCount, "ids", e);
        }
        case "aces" -> {
          check(fs.setace(client, "/a", aces, true, null, e, null) == 0, "setace", e);
          check(fs.getace(client, "/a", e, null, -1) != null, "getace", e);
        }
        case "xattrs" -> {
          check(fs.setxattr(client, "/x", "user.a", value, e, null) == 0, "setxattr", e);
          check(fs.getxattr(client, "/x", "user.a", e, null) != null, "getxattr", e);
        }
        case "add-policies" -> check(fs.addsecuritypolicies(client, "/tree", ids, true, null) == 0,
            "addsecuritypolicies", e);
        default -> throw new IllegalArgumentException(loop);
      }
    }
  }
}
