package com.vekt.fs.jni;

import com.vekt.security.JNISecurity;
import com.vekt.security.JNISecurity.MutableErr;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.security.SecureRandom;
import javax.crypto.Cipher;
import javax.crypto.KeyGenerator;
import javax.crypto.SecretKey;

// The Java side of the speed comparisons. Each line read, "NAME COUNT [PATH]", runs COUNT rounds
// of one loop, after as many rounds to warm it up, and answers the nanoseconds that they took.
final class SpeedScenarios {
  private SpeedScenarios() {}

  private static final int PAGE = 8192;
  private static final int RUN_PAGES = 16;
  private static final int READ_PAGES = 64;
  private static final long READ_ROUND = 256L << 20;
  private static final int PAYLOAD = 1 << 20;

  private static final ZazeRavent fs = new ZazeRavent();
  private static long client;
  private static long file;
  private static final Page[] run = new Page[RUN_PAGES];
  private static final Page[] batch = new Page[READ_PAGES];
  private static long readFile;
  private static long readSize;
  private static long nextPage;
  private static long spanPages;
  private static ByteBuffer kept;  // So that no allocation is optimised away.
  private static final byte[] key = new byte[32];
  private static final byte[] payload = new byte[PAYLOAD];
  private static int sink;

  // Arguments: the cluster's name, its ZIVU address and port, the library's build and patch
  // versions, the file that the writes go to, and the pages of it that they wrap round.
  static void run(String[] args) throws Exception {
    new SecureRandom().nextBytes(key);
    new SecureRandom().nextBytes(payload);
    if (args.length > 1) open(args);
    BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
    for (String line = input.readLine(); line != null; line = input.readLine()) {
      String[] words = line.split(" ");
      int count = Integer.parseInt(words[1]);
      String path = words.length > 2 ? words[2] : null;
      once(words[0], count, path);
      long start = System.nanoTime();
      once(words[0], count, path);
      System.out.println(System.nanoTime() - start);
    }
  }

  private static void open(String[] args) {
    byte[][] ips = {ClientScenarios.address(args[2])};
    int[] ports = {Integer.parseInt(args[3])};
    JNIErrorValue e = new JNIErrorValue();
    client = fs.OpenClient2(args[1], ips, ports, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open of the client: " + e.error);
    InodeAttributes attributes = fs.open(client, args[6], 0, e, null);
    if (attributes == null) throw new IllegalStateException("open of the file: " + e.error);
    file = attributes.filePtr;
    spanPages = Long.parseLong(args[7]);
    for (int i = 0; i < RUN_PAGES; ++i) {
      run[i] = new Page();
      run[i].allocateByteBuf(PAGE, false, false);
      run[i].validLen = PAGE;
      for (int b = 0; b < PAGE; ++b) run[i].bbuf.put(b, (byte) (b * 31 + i));
    }
  }

  // Reads the whole of `path`, in batches of 64 pages, until a round's bytes have been read.
  private static void readRound(String path) {
    if (readFile == 0) {
      JNIErrorValue e = new JNIErrorValue();
      InodeAttributes attributes = fs.open(client, path, 0, e, null);
      if (attributes == null) throw new IllegalStateException("open of " + path + ": " + e.error);
      readFile = attributes.filePtr;
      readSize = attributes.filesize;
      for (int i = 0; i < READ_PAGES; ++i) {
        batch[i] = new Page();
        batch[i].allocateByteBuf(PAGE, false, false);
        batch[i].validLen = PAGE;
      }
    }
    for (long done = 0; done < READ_ROUND;) {
      for (long page = 0; page * PAGE < readSize && done < READ_ROUND; page += READ_PAGES) {
        for (int p = 0; p < READ_PAGES; ++p) batch[p].pageId = page + p;
        int got = fs.readRPC(client, readFile, batch, readSize, null, null, null, null, null,
            null, null, null);
        if (got == Integer.MAX_VALUE) throw new IllegalStateException("readRPC failed");
        done += got < 0 ? ~got : got;
        sink += batch[READ_PAGES - 1].bbuf.get(0);
      }
    }
  }

  private static void once(String name, int count, String path) throws Exception {
    switch (name) {
      case "read" -> {
        for (int i = 0; i < count; ++i) readRound(path);
      }
      case "readdirplus" -> {
        for (int i = 0; i < count; ++i) {
          JNIErrorValue e = new JNIErrorValue();
          JNIFileStatus[] listed = fs.readdirplus(client, path, false, false, false, null, e, null);
          if (listed == null) throw new IllegalStateException("readdirplus: " + e.error);
          sink += listed.length;
        }
      }
      case "filecount" -> {
        for (int i = 0; i < count; ++i) {
          JNIErrorValue e = new JNIErrorValue();
          VektFileCount counted = fs.fileCount(client, path, e, null);
          if (counted == null) throw new IllegalStateException("fileCount: " + e.error);
          sink += (int) counted.counts[0];
        }
      }
      case "write" -> {
        for (int i = 0; i < count; ++i) {
          for (int p = 0; p < RUN_PAGES; ++p) run[p].pageId = nextPage + p;
          nextPage = (nextPage + RUN_PAGES) % spanPages;
          int err = ZazeRavent.writeRPC(client, file, run, 0, false, null);
          if (err != 0) throw new IllegalStateException("writeRPC: " + err);
        }
        if (ZazeRavent.flushJniBuffers(client, file, 0) != 0) throw new IllegalStateException();
      }
      case "page" -> {
        Page page = new Page();
        for (int i = 0; i < count; ++i) {
          page.allocateByteBuf(PAGE, false, false);
          kept = page.bbuf;
          page.releaseMemory(page.bbuf, false, false);
          page.bbuf = null;
        }
      }
      case "direct" -> {
        for (int i = 0; i < count; ++i) kept = ByteBuffer.allocateDirect(PAGE);
      }
      case "seal" -> {
        MutableErr err = new MutableErr();
        for (int i = 0; i < count; ++i) sink += JNISecurity.Encrypt(key, payload, err).length;
      }
      case "gcm" -> {
        Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
        KeyGenerator keys = KeyGenerator.getInstance("AES");
        keys.init(256);
        SecretKey secret = keys.generateKey();
        for (int i = 0; i < count; ++i) {
          // Each round draws a fresh 12-byte nonce, as the natives do.
          cipher.init(Cipher.ENCRYPT_MODE, secret);
          sink += cipher.doFinal(payload).length;
        }
      }
      default -> throw new IllegalArgumentException(name);
    }
  }
}
