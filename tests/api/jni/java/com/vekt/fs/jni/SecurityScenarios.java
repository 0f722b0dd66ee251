package com.vekt.fs.jni;

import com.vekt.security.JNISecurity;
import com.vekt.security.JNISecurity.MutableErr;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;

// The data-protection natives. Lines with hex go to outside tools for checking.
final class SecurityScenarios {
  private SecurityScenarios() {}

  private static final HexFormat HEX = HexFormat.of();

  private static String outcome(byte[] result, MutableErr err) {
    return result == null ? "null " + err.GetValue() : HEX.formatHex(result);
  }

  private static void check(boolean holds, String what) {
    if (holds) return;
    System.out.println("FAILED " + what);
    System.exit(3);
  }

  static void run() {
    check(JNISecurity.Initialize() == 0, "init");
    System.out.println("sizes " + JNISecurity.GetEncryptedSize(0) + " "
        + JNISecurity.GetEncryptedSize(1) + " " + JNISecurity.GetDecryptedSize(0) + " "
        + JNISecurity.GetDecryptedSize(33));
    byte[] key = new byte[32];
    JNISecurity.GenerateRandomBlock(key);
    check(!java.util.Arrays.equals(key, new byte[32]), "random block");
    byte[] plain = "the payload of a page, sealed by Java".getBytes(StandardCharsets.UTF_8);
    MutableErr err = new MutableErr();
    byte[] sealed = JNISecurity.Encrypt(key, plain, err);
    check(sealed.length == plain.length + 32 && err.GetValue() == 0, "sealed");
    // For the outside cipher: key, plaintext and payload.
    System.out.println("oracle " + HEX.formatHex(key) + " " + HEX.formatHex(plain) + " "
        + HEX.formatHex(sealed));
    System.out.println("opened " + new String(JNISecurity.Decrypt(key, sealed, err),
        StandardCharsets.UTF_8));
    sealed[40] ^= 1;
    System.out.println("altered " + outcome(JNISecurity.Decrypt(key, sealed, err), err));
    System.out.println("empty " + outcome(JNISecurity.Encrypt(key, new byte[0], err), err) + "|"
        + outcome(JNISecurity.Decrypt(key, new byte[0], err), err));
    for (int length : new int[] {0, 16, 31, 33}) {
      MutableErr e = new MutableErr();
      System.out.println("key" + length + " " + outcome(JNISecurity.Encrypt(new byte[length], plain, e), e));
    }
    for (int length : new int[] {1, 31}) {
      MutableErr e = new MutableErr();
      System.out.println("short" + length + " "
          + outcome(JNISecurity.Decrypt(key, new byte[length], e), e));
    }
    MutableErr e = new MutableErr();
    System.out.println("nulls " + outcome(JNISecurity.Encrypt(null, plain, e), e) + " "
        + outcome(JNISecurity.Decrypt(key, null, null), e) + " "
        + outcome(JNISecurity.DecodeDataFromKeyFile(null, e), e) + " "
        + (JNISecurity.GetHash(0, null) == null));
    JNISecurity.GenerateRandomBlock(null);

    byte[] ten = "0123456789".getBytes(StandardCharsets.UTF_8);
    byte[] text = JNISecurity.EncodeDataForWritingToKeyFile(ten, err);
    System.out.println("encoded " + text.length + " "
        + new String(JNISecurity.DecodeDataFromKeyFile(text, err), StandardCharsets.UTF_8));
    System.out.println("keyfile " + new String(text, StandardCharsets.US_ASCII));
    // Texts too short for a payload, and malformed ones.
    String[] texts = {"", "A", "AB", "ABC", "=", "AAAA", "AAAAAAAA==",
        "A".repeat(43), "A".repeat(42) + "==", "A".repeat(44), "!".repeat(56),
        new String(text, StandardCharsets.US_ASCII).substring(0, 55) + "!"};
    for (String t : texts) {
      MutableErr m = new MutableErr();
      System.out.println("decode" + t.length() + " "
          + outcome(JNISecurity.DecodeDataFromKeyFile(t.getBytes(StandardCharsets.US_ASCII), m), m));
    }
    byte[] message = "digest me".getBytes(StandardCharsets.UTF_8);
    String digest = HEX.formatHex(JNISecurity.GetHash(0, message));
    check(digest.equals(HEX.formatHex(JNISecurity.GetHash(1, message)))
        && digest.equals(HEX.formatHex(JNISecurity.GetHash(99, message))), "hash types");
    System.out.println("hash " + digest + " " + HEX.formatHex(JNISecurity.GetHash(5, new byte[0])));
  }

  // Many threads seal, open and fail at once; each failure lands in its own holder.
  static void threads() throws Exception {
    java.util.concurrent.atomic.AtomicInteger wrong = new java.util.concurrent.atomic.AtomicInteger();
    Thread[] threads = new Thread[8];
    for (int t = 0; t < threads.length; ++t) {
      final int seed = t;
      threads[t] = new Thread(() -> {
        java.util.Random random = new java.util.Random(seed);
        byte[] key = new byte[32];
        JNISecurity.GenerateRandomBlock(key);
        for (int i = 0; i < 500; ++i) {
          byte[] plain = new byte[1 + random.nextInt(3000)];  // An empty payload opens with any key.
          random.nextBytes(plain);
          MutableErr err = new MutableErr();
          byte[] sealed = JNISecurity.Encrypt(key, plain, err);
          if (!java.util.Arrays.equals(plain, JNISecurity.Decrypt(key, sealed, err))) {
            wrong.incrementAndGet();
          }
          MutableErr failure = new MutableErr();
          if (JNISecurity.Decrypt(new byte[32 + seed], sealed, failure) != null
              || failure.GetValue() == 0 || err.GetValue() != 0) {
            wrong.incrementAndGet();
          }
        }
      });
      threads[t].start();
    }
    for (Thread thread : threads) thread.join();
    System.out.println("wrong=" + wrong.get());
  }
}
