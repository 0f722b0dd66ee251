package com.vekt.fs.jni;

import java.nio.ByteBuffer;

// Pages of a file read through readRPC, by handle and by name below a directory's fid. Lines for
// the test start with "> ".
final class ReadScenarios {
  private ReadScenarios() {}

  private static final int PAGE = 8192;

  // The byte that the test wrote at `offset` of every file it reads here.
  static byte expected(long offset) {
    return (byte) (offset * 7 + offset / PAGE);
  }

  private static Page page(long pageId, int validStart, int validLen) {
    Page page = new Page();
    page.bbuf = ByteBuffer.allocateDirect(PAGE);
    page.pageId = pageId;
    page.validStart = validStart;
    page.validLen = validLen;
    return page;
  }

  private static Page[] pages(long first, int count) {
    Page[] pages = new Page[count];
    for (int i = 0; i < count; ++i) pages[i] = page(first + i, 0, PAGE);
    return pages;
  }

  // Whether every wanted byte of the pages read holds the file's, up to `bytes` in all.
  private static boolean matches(Page[] pages, int bytes) {
    long left = bytes;
    for (Page p : pages) {
      if (p == null || left <= 0) break;
      for (int b = 0; b < p.validLen && left > 0; ++b, --left) {
        if (p.bbuf.get(p.validStart + b) != expected(p.pageId * PAGE + p.validStart + b)) {
          return false;
        }
      }
    }
    return true;
  }

  private static String read(ZazeRavent fs, long client, long file, Page[] pages) {
    int result = fs.readRPC(client, file, pages, 0, null, null, null, null, null, null, null, null);
    int bytes = result < 0 ? ~result : result;
    return result + (result == Integer.MAX_VALUE || matches(pages, bytes) ? "" : " wrong");
  }

  // A client of the cluster that the client scenario's first four arguments name.
  private static long openClient(ZazeRavent fs, String[] args) {
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    return client;
  }

  // Arguments as the client scenario's first four, then the fid text of /rd, the address and
  // port of its container's master, and the pages of /rd/data.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = openClient(fs, args);
    String dir = args[6];
    byte[][] server = {ClientScenarios.address(args[7])};
    int[] serverPort = {Integer.parseInt(args[8])};
    long data = fs.open(client, "/rd/data", 0, e, null).filePtr;

    StringBuilder line = new StringBuilder("read");
    Page[] adjacentThenNot = {page(0, 0, PAGE), page(1, 0, PAGE), page(2, 0, PAGE),
        page(5, 0, PAGE)};
    Page[] nullInMiddle = {page(0, 0, PAGE), page(1, 0, PAGE), null, page(3, 0, PAGE)};
    Page[] partial = {page(2, 100, 500), page(2, 600, 100), page(7, 8000, 192), page(8, 0, 10)};
    Page[] outside = {page(0, 0, PAGE), page(1, 8000, 193)};
    Page[][] cases = {new Page[0], {null, page(0, 0, PAGE)}, adjacentThenNot, pages(0, 65),
        pages(64, 3), pages(100, 1), nullInMiddle, partial, outside};
    for (Page[] c : cases) line.append(" | ").append(read(fs, client, data, c));
    System.out.println("> " + line);
    // The last page of the null batch was not read.
    System.out.println("> untouched " + (nullInMiddle[3].bbuf.get(0) == 0));

    // Many small pages, one shared buffer: runs of 64, however long the array.
    ByteBuffer shared = ByteBuffer.allocateDirect(PAGE);
    Page[] many = new Page[100000];
    for (int i = 0; i < many.length; ++i) {
      many[i] = new Page();
      many[i].bbuf = shared;
      many[i].pageId = i / PAGE;
      many[i].validStart = i % PAGE;
      many[i].validLen = 1;
    }
    System.out.println("> many " + fs.readRPC(client, data, many, 0, null, null, null, null,
        null, null, null, null));

    SecondaryFid hint = new SecondaryFid();
    hint.offset = 12345;
    int result = fs.readRPC(client, data, pages(20, 1), 0, hint, null, null, null, null, null,
        null, null);
    System.out.println("> hint " + result + " " + hint.offset + " " + (hint.cid != 0));
    ZazeRavent.closeFile(client, data, false);

    // By name below the directory, with its container's master as Java knows it.
    e = new JNIErrorValue();
    InodeAttributes attributes = new InodeAttributes();
    Page[] first = pages(0, 2);
    result = fs.readRPC(client, 0, first, 0, null, dir, server, serverPort, "data", e, attributes,
        null);
    System.out.println("> byname " + result + " " + matches(first, result) + " "
        + (e.fileptr != 0 && e.fileptr == attributes.filePtr) + " " + attributes + " " + e.error);
    if (e.fileptr != 0) ZazeRavent.closeFile(client, e.fileptr, false);

    line = new StringBuilder("byname");
    // Parent fid text, file, ports.
    Object[][] named = {{dir, "missing", serverPort}, {"2049.16", "data", serverPort},
        {dir, "data", new int[0]}};
    for (Object[] n : named) {
      e = new JNIErrorValue();
      result = fs.readRPC(client, 0, pages(0, 1), 0, null, (String) n[0],
          new byte[][] {server[0], null}, (int[]) n[2], (String) n[1], e, null, null);
      line.append(" | ").append(result).append(' ').append(e.fileptr != 0);
      if (e.fileptr != 0) ZazeRavent.closeFile(client, e.fileptr, false);
    }
    System.out.println("> " + line);

    // The second run fails after the first opened the file: the file is not left open.
    e = new JNIErrorValue();
    Page[] twoRuns = {page(0, 0, PAGE), page(3, 0, PAGE)};
    result = fs.readRPC(client, 0, twoRuns, 0, null, dir, null, null, "cut", e, null, null);
    JNIErrorValue cut = new JNIErrorValue();
    System.out.println("> failed " + result + " " + e.fileptr + " "
        + fs.truncate(client, "/rd/cut", 10, cut, null) + " " + cut.error);
    fs.CloseClient(client);
  }

  // Arguments as the client scenario's first four; /rd/hole holds the first two pages. Each case
  // writes a page further on and leaves it buffered, then reads a range before it that the stored
  // file does not wholly reach: past the stored end, across it, and a part of one page. Every byte
  // read is the written one, or zero in a hole, over buffers that held other bytes.
  static void hole(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = openClient(fs, args);
    JNIErrorValue e = new JNIErrorValue();
    long file = fs.open(client, "/rd/hole", 0, e, null).filePtr;
    byte[] model = new byte[16 * PAGE];
    for (int i = 0; i < 2 * PAGE; ++i) model[i] = expected(i);

    StringBuilder line = new StringBuilder("hole");
    // The page written, then the pages read.
    Object[][] cases = {{4L, pages(2, 2)}, {8L, pages(4, 3)},
        {12L, new Page[] {page(10, 100, 500)}}};
    for (Object[] c : cases) {
      long written = (Long) c[0];
      Page[] write = {page(written, 0, PAGE)};
      for (int b = 0; b < PAGE; ++b) {
        write[0].bbuf.put(b, (byte) written);
        model[(int) written * PAGE + b] = (byte) written;
      }
      line.append(" | ").append(ZazeRavent.writeRPC(client, file, write, 0, false, null));
      Page[] read = (Page[]) c[1];
      for (Page p : read) {
        for (int b = 0; b < PAGE; ++b) p.bbuf.put(b, (byte) 0x77);
      }
      int result = fs.readRPC(client, file, read, 0, null, null, null, null, null, null, null,
          null);
      line.append(' ').append(result);
      long left = result < 0 ? ~result : result;
      for (Page p : read) {
        for (int b = 0; b < p.validLen && left > 0; ++b, --left) {
          if (p.bbuf.get(p.validStart + b) != model[(int) p.pageId * PAGE + p.validStart + b]) {
            line.append(" wrong");
            left = 0;
          }
        }
      }
    }
    System.out.println("> " + line);
    System.out.println("> close " + ZazeRavent.closeFile(client, file, true));
    fs.CloseClient(client);
  }
}
