package com.vekt.fs.jni;

import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;

// Scenarios of a Java file system on the test's cluster: its opens and closes, its files and its
// writes. Lines for the test start with "> "; the library's trace lines come between them.
final class ClientScenarios {
  private ClientScenarios() {}

  private static void out(String line) {
    System.out.println("> " + line);
  }

  private static JNIErrorValue result() {
    JNIErrorValue result = new JNIErrorValue();
    result.error = 99;
    return result;
  }

  static byte[] address(String dotted) {
    String[] parts = dotted.split("\\.");
    byte[] bytes = new byte[4];
    for (int i = 0; i < 4; ++i) bytes[i] = (byte) Integer.parseInt(parts[i]);
    return bytes;
  }

  // Arguments: cluster name, ZIVU address and port, the library's build and patch versions, the
  // name of this process's user, a path for the written bytes, and the seed of the writes.
  static void run(String[] args) throws Exception {
    String cluster = args[1];
    byte[] ip = address(args[2]);
    int port = Integer.parseInt(args[3]);
    String build = args[4];
    String patch = args[5];
    ZazeRavent fs = new ZazeRavent();
    VekClientInitParams params = new VekClientInitParams();
    byte[][] ips = {new byte[6], ip};
    int[] ports = {port};
    long[] counts = {2};

    // Versions that are unknown or differ, even in case alone, refuse the open untouched.
    JNIErrorValue e = result();
    out("unknown " + fs.OpenClient2(cluster, ips, ports, counts, "a", false, params, null, patch,
        true, e) + " " + e.error);
    e = result();
    String otherCase = build.equals(build.toLowerCase()) ? build.toUpperCase() : build.toLowerCase();
    out("case " + fs.OpenClient2(cluster, ips, ports, counts, "a", false, params, otherCase, patch,
        true, e) + " " + e.error);
    // Arrays that do not describe the nodes refuse the open.
    Object[][] bad = {
        {new byte[101][], new int[] {port}, new long[] {101}},
        {new byte[][] {ip, ip}, new int[] {port, port}, new long[] {2, 1}},
        {new byte[][] {ip}, new int[] {port, port}, new long[] {-1, 2}},
        {new byte[][] {ip, ip}, new int[] {port}, new long[] {1, 1}},
        {new byte[][] {ip}, null, new long[] {1}},
        {ips, ports, new long[51]},
    };
    for (Object[] b : bad) {
      e = result();
      long handle = fs.OpenClient2(cluster, (byte[][]) b[0], (int[]) b[1], (long[]) b[2], null,
          false, params, build, patch, true, e);
      out("refused " + handle + " " + e.error);
    }
    // The first open makes the client from the addresses that decode; the second, by another
    // case of the name and without addresses, shares it.
    e = result();
    long first = fs.OpenClient2(cluster, ips, ports, counts, "auth", false, params, build, patch,
        true, e);
    out("first " + (first != 0) + " " + e.error);
    e = result();
    long second = fs.OpenClient2(cluster.toUpperCase(), new byte[0][], new int[0], new long[0],
        null, true, params, null, null, false, e);
    out("second " + (second == first) + " " + e.error);
    e = result();
    out("nowhere " + fs.OpenClient2("nowhere", new byte[0][], new int[0], new long[0], null, false,
        params, build, patch, true, e) + " " + e.error);
    fs.CloseClient(0);

    files(fs, first, args[6]);
    objects(first);
    // One file system closes; the other goes on with the same client.
    fs.CloseClient(first);
    writes(fs, second, args[7], Long.parseLong(args[8]));
    status(fs, second);
    fs.CloseClient(second);
    out("done");
  }

  private static void files(ZazeRavent fs, long client, String user) {
    JNIErrorValue e = result();
    InodeAttributes file = fs.open(client, "/dir/file300", 0, e, null);
    out("open " + file + " " + e.error + " " + (file.filePtr != 0));
    e = result();
    InodeAttributes again = fs.open(client, "/dir/file300", 1, e, null);
    out("again " + again + " " + e.error + " " + (again.filePtr == file.filePtr));
    InodeAttributes filled = new InodeAttributes();
    out("filled " + RuntimeProbe.fillInodeAttributes(filled, again.filePtr) + " "
        + filled.toString().equals(file.toString()) + " " + (filled.filePtr == file.filePtr));
    out("closed " + ZazeRavent.closeFile(client, again.filePtr, false) + " "
        + ZazeRavent.closeFile(client, file.filePtr, true));
    String[] refused = {"/dir", "", "/dir/none", null};
    StringBuilder line = new StringBuilder("refused");
    for (String path : refused) {
      e = result();
      line.append(' ').append(fs.open(client, path, 0, e, null)).append(' ').append(e.error);
    }
    out(line.toString());
    VektUserInfo me = new VektUserInfo(user, false, -1, null, null);
    out("userinfo " + fs.GetUserInfo(client, me) + " " + me.GetUserID() + " "
        + (me.GetGroupIDList() != null && me.GetGroupIDList().length > 0) + " "
        + fs.GetUserInfo(0, me));
  }

  // The objects that describe entries and chunks, built from fixed native values.
  private static void objects(long client) {
    out("table " + Arrays.toString(
        RuntimeProbe.fileStatus(client, true, "given/path", false, null, "").values));
    out("dir " + Arrays.toString(
        RuntimeProbe.fileStatus(client, false, "ignored", true, "a/b", "other:7222").values));
    JNIBlockLocation location = RuntimeProbe.blockLocation(
        new String[] {"fsrv1", "h".repeat(300)}, new int[] {5660, 65535}, "fsrv1");
    out("location " + location.names[0] + " " + location.names[1].length() + " "
        + location.hosts[1].length() + " " + location.master + " " + location.offset + " "
        + location.len + " " + location.cid + "." + location.cinum + "." + location.uniq + " "
        + location.nDiskBlocks);
    out("no hosts " + RuntimeProbe.blockLocation(new String[0], new int[0], "m"));
    StringBuilder compression = new StringBuilder("compression");
    for (int type : new int[] {0, 1, 2, 3, 4, 31, 255}) {
      compression.append(' ').append(RuntimeProbe.compressionName(type));
    }
    for (String name : new String[] {"lz4", "default", "LZF", "zlib ", "", null}) {
      compression.append(' ').append(RuntimeProbe.compressionId(name));
    }
    out(compression.toString());
    out("counts " + Arrays.toString(
        RuntimeProbe.fileCounts(new int[] {11, 7, -1, 1, 2, 2, 3, 4, 5, 0, 13})));
  }

  private static Page page(long pageId, int capacity, int validStart, int validLen,
      Random random) {
    Page page = new Page();
    page.allocateByteBuf(capacity, false, false);
    page.pageId = pageId;
    page.validStart = validStart;
    page.validLen = validLen;
    byte[] bytes = new byte[capacity];
    random.nextBytes(bytes);
    page.bbuf.put(0, bytes);
    return page;
  }

  private static byte[] apply(byte[] model, Page[] pages) {
    for (Page p : pages) {
      int end = (int) p.pageId * 8192 + p.validStart + p.validLen;
      if (end > model.length) model = Arrays.copyOf(model, end);
      for (int i = 0; i < p.validLen; ++i) {
        model[(int) p.pageId * 8192 + p.validStart + i] = p.bbuf.get(p.validStart + i);
      }
    }
    return model;
  }

  private static void release(Page[] pages) {
    for (Page p : pages) {
      if (p != null && p.bbuf != null && p.bbuf.isDirect()) p.releaseMemory(p.bbuf, false, false);
    }
  }

  // Seeded batches of pages with gaps, partial pages and long adjacent stretches; the bytes that
  // should be in the file go to `modelPath`.
  private static void writes(ZazeRavent fs, long client, String modelPath, long seed)
      throws Exception {
    Random random = new Random(seed);
    JNIErrorValue e = result();
    InodeAttributes file = fs.open(client, "/w", 0, e, null);
    out("opened " + (file != null) + " " + e.error);
    long handle = file.filePtr;
    byte[] model = new byte[0];
    int wrong = 0;
    for (int batch = 0; batch < 30; ++batch) {
      List<Page> pages = new ArrayList<>();
      long pageId = random.nextInt(48);
      int count = batch == 0 ? 20 : 1 + random.nextInt(24);
      for (int i = 0; i < count; ++i) {
        int start = batch > 0 && random.nextInt(5) == 0 ? random.nextInt(8192) : 0;
        int length = batch > 0 && random.nextInt(5) == 0 ? random.nextInt(8193 - start)
                                                         : 8192 - start;
        pages.add(page(pageId, 8192, start, length, random));
        pageId += batch > 0 && random.nextInt(6) == 0 ? 2 : 1;
      }
      Page[] array = pages.toArray(new Page[0]);
      model = apply(model, array);
      if (ZazeRavent.writeRPC(client, handle, array, 0, random.nextBoolean(), null) != 0) ++wrong;
      release(array);
    }
    out("batches wrong=" + wrong);

    // A batch with one page that is out of bounds is refused whole.
    Page good = page(0, 8192, 0, 8192, random);
    Page small = page(1, 100, 0, 200, random);
    Page negative = page(2, 8192, 0, -1, random);
    Page late = page(3, 8192, 8000, 193, random);
    Page heap = new Page();
    heap.bbuf = ByteBuffer.allocate(8192);
    heap.validLen = 10;
    Page[][] refused = {{good, small}, {good, negative}, {good, late}, {good, heap}, {good, null},
        {}, null};
    StringBuilder line = new StringBuilder("refused");
    for (Page[] batch : refused) {
      line.append(' ').append(ZazeRavent.writeRPC(client, handle, batch, 0, true, null));
    }
    out(line.toString());
    release(new Page[] {good, small, negative, late});

    out("flush " + ZazeRavent.flushJniBuffers(client, handle, 0) + " advise "
        + ZazeRavent.adviseFile(client, handle, 1, 0, 100, null) + " "
        + ZazeRavent.adviseFile(client, handle, 0, 0, 8192, null) + " "
        + ZazeRavent.adviseFile(client, handle, 0, -1, 8192, null));
    out("close " + ZazeRavent.closeFile(client, handle, true));
    try (FileOutputStream stream = new FileOutputStream(modelPath)) {
      stream.write(model);
    }
  }

  // The test may make the cluster's status request fail between the two asks.
  private static void status(ZazeRavent fs, long client) throws Exception {
    JNIFsStatus status = fs.getStatus(client);
    out("status " + (status.capacity > 0 && status.used <= status.capacity
        && status.remaining == status.capacity - status.used));
    out("ask");
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    out("failed status " + fs.getStatus(client));
  }

  // What the process holds: its threads, its descriptors and its resident kilobytes.
  private static long[] held() throws Exception {
    long threads = java.nio.file.Files.list(java.nio.file.Paths.get("/proc/self/task")).count();
    long fds = java.nio.file.Files.list(java.nio.file.Paths.get("/proc/self/fd")).count();
    long rss = 0;
    for (String line : java.nio.file.Files.readAllLines(
             java.nio.file.Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) rss = Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    return new long[] {threads, fds, rss};
  }

  // Arguments: a cluster name that the cluster list does not name, the address and port of the
  // test cluster's ZIVU, the library's build and patch versions, and the rounds. Each round opens
  // a client of that cluster, asks for the root's attributes and closes it; the process's threads,
  // descriptors and resident kilobytes after some rounds and at the end.
  static void churn(String[] args) throws Exception {
    String cluster = args[1];
    byte[][] ips = {new byte[6], address(args[2])};
    int[] ports = {Integer.parseInt(args[3])};
    long[] counts = {2};
    String build = args[4];
    String patch = args[5];
    int rounds = Integer.parseInt(args[6]);
    ZazeRavent fs = new ZazeRavent();
    VekClientInitParams params = new VekClientInitParams();
    long[] before = null;
    for (int i = 0; i < rounds; ++i) {
      if (i == rounds / 40) {
        System.gc();
        before = held();
      }
      JNIErrorValue e = result();
      long client = fs.OpenClient2(cluster, ips, ports, counts, null, false, params, build, patch,
          true, e);
      if (client == 0) {
        out("open " + i + " " + e.error);
        return;
      }
      e = result();
      JNIFileStatus root = fs.getattr(client, "/", false, null, e, null);
      if (root == null) {
        out("getattr " + i + " " + e.error);
        return;
      }
      fs.CloseClient(client);
    }
    System.gc();
    long[] after = held();
    out("threads " + before[0] + " " + after[0]);
    out("fds " + before[1] + " " + after[1]);
    out("rss " + before[2] + " " + after[2]);
  }
}
