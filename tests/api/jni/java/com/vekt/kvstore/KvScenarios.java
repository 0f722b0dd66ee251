package com.vekt.kvstore;

import java.util.HexFormat;

// The key-value client against a mini cluster. Lines for the test start with "> ".
public final class KvScenarios {
  private KvScenarios() {}

  private static final int UINT_KEY = 1;

  private static String hex(byte[] bytes) {
    return bytes == null ? "null" : HexFormat.of().formatHex(bytes);
  }

  // Arguments: the cluster's name, its root container, the serialized file server of that
  // container in hexadecimal, and the ZIVU port.
  public static void run(String[] args) {
    String cluster = args[1];
    int rootCid = Integer.parseInt(args[2]);
    byte[] server = HexFormat.of().parseHex(args[3]);
    int zivuPort = Integer.parseInt(args[4]);
    KvStoreClient kv = new KvStoreClient();

    long first = kv.OpenClientWithCid(cluster, rootCid, server, zivuPort, 1, "");
    // The cluster has its client: the server given is not even read.
    long second = kv.OpenClientWithCid(cluster, 3000, new byte[] {1, 2, 3}, zivuPort, 1, null);
    long unknown = kv.OpenClientWithCid("no.such.cluster", rootCid, server, zivuPort, 1, null);
    long noName = kv.OpenClientWithCid(null, rootCid, server, zivuPort, 1, null);
    System.out.println("> open " + (first != 0) + " " + (second == first) + " " + unknown + " "
        + noName);
    kv.setLogLevel(null);
    kv.setNoDelete(first, rootCid, true);
    kv.setNoDelete(first, 77777, true);

    System.out.println("> createdirs " + kv.createdirs(first, "/a/b/c", 0550) + " "
        + kv.createdirs(first, "/a/b/c", 0550) + " " + kv.createdirs(first, "", 0550));
    System.out.println("> create " + kv.create(first, "/x/y/kv", 0640, UINT_KEY) + " "
        + kv.create(first, "/x/y/kv", 0640, UINT_KEY) + " " + kv.create(first, "/k0", 0644, 0)
        + " " + kv.create(first, "kv", 0640, UINT_KEY) + " " + kv.create(first, "", 0640, 1)
        + " " + kv.create(first, "/z/kv", 0640, 7) + " " + kv.create(first, "/z/kv", 0640, -1));

    byte[] fid = kv.lookup(first, "/x/y/kv");
    System.out.println("> lookup " + hex(fid) + " " + hex(kv.lookup(first, "/missing")));
    byte[] bogus = {0x08, 0x01, 0x10, 0x63, 0x18, 0x07};
    System.out.println("> types " + kv.gettype(first, fid) + " " + kv.getfiletype(first, fid) + " "
        + kv.getfiletype(first, kv.lookup(first, "/a")) + " " + kv.gettype(first, bogus) + " "
        + kv.getfiletype(first, bogus));

    kv.create(first, "/x/y/gone", 0640, UINT_KEY);
    System.out.println("> remove " + kv.remove(first, "/x/y") + " " + kv.remove(first, "/file")
        + " " + kv.remove(first, "/link") + " " + kv.remove(first, "nokv") + " "
        + kv.remove(first, "/x/y/gone") + " " + kv.remove(first, "/x/y/gone") + " "
        + kv.remove(first, "/stale/kv"));

    kv.create(first, "/r/a", 0640, UINT_KEY);
    kv.create(first, "/r/h", 0640, UINT_KEY);
    kv.create(first, "/r/j", 0640, UINT_KEY);
    kv.create(first, "/r/other", 0640, UINT_KEY);
    kv.createdirs(first, "/d", 0750);
    System.out.println("> rename " + kv.rename(first, "/r/a", "/d") + " "
        + kv.rename(first, "/d/a", "/d/b") + " " + kv.rename(first, "/r/h", "/r/i") + " "
        + kv.rename(first, "/r/j", "/r/other") + " " + kv.rename(first, "x", "/d") + " "
        + kv.rename(first, "/r/q", "d") + " " + kv.rename(first, "", "/d") + " "
        + kv.rename(first, "/r/q", "") + " " + kv.rename(first, "/r/missing", "/d/m"));

    // The 0 that a failed open returns names no client: each call is refused and touches nothing.
    kv.setNoDelete(0, rootCid, true);
    System.out.println("> nohandle " + kv.createdirs(0, "/n", 0750) + " "
        + kv.create(0, "/n/kv", 0640, UINT_KEY) + " " + hex(kv.lookup(0, "/x/y/kv")) + " "
        + kv.gettype(0, fid) + " " + kv.getfiletype(0, fid) + " " + kv.remove(0, "/x/y/kv") + " "
        + kv.rename(0, "/d/b", "/d/c"));

    kv.CloseClient(second);
    kv.CloseClient(first);
    kv.CloseClient(0);
    // A new client, whose root stays the one that the first open fixed.
    long again = kv.OpenClientWithCid(cluster, 3000, server, zivuPort, 1, null);
    System.out.println("> reopen " + (again != 0) + " " + (kv.lookup(again, "/d/b") != null));
    kv.CloseClient(again);
    // With no client left to share, a server that does not parse or names no address is refused.
    System.out.println("> refused "
        + kv.OpenClientWithCid(cluster, rootCid, new byte[] {1, 2, 3}, zivuPort, 1, null) + " "
        + kv.OpenClientWithCid(cluster, rootCid, null, zivuPort, 1, null) + " "
        + kv.OpenClientWithCid(cluster, rootCid, new byte[0], zivuPort, 1, null));
  }

  // What the process holds: its threads, its descriptors and its resident kilobytes.
  private static long[] held() throws java.io.IOException {
    long threads = java.nio.file.Files.list(java.nio.file.Paths.get("/proc/self/task")).count();
    long fds = java.nio.file.Files.list(java.nio.file.Paths.get("/proc/self/fd")).count();
    long rss = 0;
    for (String line : java.nio.file.Files.readAllLines(
             java.nio.file.Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) rss = Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    return new long[] {threads, fds, rss};
  }

  // Arguments as run's, then a store's path and the rounds. Each round opens the cluster's client,
  // which no other open shares, looks the store up and closes the client; the process's threads,
  // descriptors and resident kilobytes after some rounds and at the end.
  public static void churn(String[] args) throws java.io.IOException {
    String cluster = args[1];
    int rootCid = Integer.parseInt(args[2]);
    byte[] server = HexFormat.of().parseHex(args[3]);
    int zivuPort = Integer.parseInt(args[4]);
    String store = args[5];
    int rounds = Integer.parseInt(args[6]);
    KvStoreClient kv = new KvStoreClient();
    long[] before = null;
    for (int i = 0; i < rounds; ++i) {
      if (i == rounds / 40) {
        System.gc();
        before = held();
      }
      long client = kv.OpenClientWithCid(cluster, rootCid, server, zivuPort, 1, null);
      if (client == 0) {
        System.out.println("> open " + i);
        return;
      }
      if (kv.lookup(client, store) == null) {
        System.out.println("> lookup " + i);
        return;
      }
      kv.CloseClient(client);
    }
    System.gc();
    long[] after = held();
    System.out.println("> threads " + before[0] + " " + after[0]);
    System.out.println("> fds " + before[1] + " " + after[1]);
    System.out.println("> rss " + before[2] + " " + after[2]);
  }
}
