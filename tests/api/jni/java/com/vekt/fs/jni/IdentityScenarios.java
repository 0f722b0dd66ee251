package com.vekt.fs.jni;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;

// Many Java threads advise their own files, each step as a user of its own choosing: none, the
// default user, or an impersonated one. Each step's expected identity goes to the test, which
// holds it against what the cluster was sent.
final class IdentityScenarios {
  private IdentityScenarios() {}

  static final int THREADS = 4;
  static final int STEPS = 25;

  // Arguments as the client scenario's first four, then the seed.
  static void run(String[] args) throws Exception {
    byte[][] ips = {ClientScenarios.address(args[2])};
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], ips, new int[] {Integer.parseInt(args[3])},
        new long[] {1}, null, false, new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    long seed = Long.parseLong(args[6]);
    List<String> model = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    int[] wrong = new int[THREADS];
    for (int t = 0; t < THREADS; ++t) {
      final int thread = t;
      JNIErrorValue opened = new JNIErrorValue();
      InodeAttributes file = fs.open(client, "/id/" + t, 0, opened, null);
      if (file == null) throw new IllegalStateException("open /id/" + t + " " + opened.error);
      threads.add(new Thread(() -> {
        Random random = new Random(seed * 31 + thread);
        List<String> lines = new ArrayList<>();
        for (int i = 0; i < STEPS; ++i) {
          VektUserInfo user = null;
          String expected = "default";
          switch (random.nextInt(3)) {
            case 1 -> user = new VektUserInfo("plain", false, 4242, new int[] {1}, null);
            case 2 -> {
              int uid = 1000 + random.nextInt(50);
              int gid = 2000 + random.nextInt(5);
              user = new VektUserInfo("user" + uid, true, uid, new int[] {gid, gid + 10}, null);
              expected = uid + " " + gid + "," + (gid + 10);
            }
            default -> {}
          }
          // Each step advises a page of its own, past those of the threads before.
          long offset = (long) (thread * STEPS + i) * 8192;
          if (ZazeRavent.adviseFile(client, file.filePtr, 0, offset, 8192, user) != 0) {
            ++wrong[thread];
          }
          lines.add(offset + " " + expected);
        }
        synchronized (model) {
          model.addAll(lines);
        }
        ZazeRavent.closeFile(client, file.filePtr, false);
      }));
    }
    for (Thread thread : threads) thread.start();
    for (Thread thread : threads) thread.join();
    for (String line : model) System.out.println("> " + line);
    int failed = 0;
    for (int w : wrong) failed += w;
    System.out.println("> failed " + failed);
    fs.CloseClient(client);
  }
}
