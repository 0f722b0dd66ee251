package com.vekt.fs.jni;

import com.vekt.security.JNISecurity;
import com.vekt.security.JNISecurity.MutableErr;
import java.util.Arrays;

// The ticket natives against the process's own ticket store and server key.
final class TicketScenarios {
  private TicketScenarios() {}

  private static final int SERVER_KEY = 1;
  private static final long LATER = System.currentTimeMillis() / 1000 + 3600;

  // The bytes of the first length-delimited field `number` of a message.
  static byte[] field(byte[] message, int number) {
    int at = 0;
    while (at < message.length) {
      long key = 0;
      for (int shift = 0; ; shift += 7) {
        byte b = message[at++];
        key |= (long) (b & 0x7f) << shift;
        if (b >= 0) break;
      }
      int type = (int) (key & 7);
      long value = 0;
      if (type == 0 || type == 2) {
        for (int shift = 0; ; shift += 7) {
          byte b = message[at++];
          value |= (long) (b & 0x7f) << shift;
          if (b >= 0) break;
        }
      }
      if (type == 2) {
        if ((key >> 3) == number) return Arrays.copyOfRange(message, at, at + (int) value);
        at += (int) value;
      } else if (type == 1) {
        at += 8;
      } else if (type == 5) {
        at += 4;
      }
    }
    return null;
  }

  private static String outcome(byte[] result, MutableErr err) {
    return result == null ? "null " + err.GetValue() : "bytes";
  }

  // Renewable for two hours, so that the renewal below does not depend on the second it runs in.
  private static byte[] generate(int keyType, byte[][] ips, MutableErr err) {
    return JNISecurity.GenerateTicketAndKeyInternal(keyType, "alice", 1001, new int[] {1001, 5},
        null, LATER, 7200, true, false, false, false, ips, null, null, false, 0, err);
  }

  static void run() {
    MutableErr err = new MutableErr();
    // No server key yet.
    System.out.println("nokey " + outcome(generate(SERVER_KEY, null, err), err));
    TestSupport.joinSecureCluster();
    byte[] ticket = generate(SERVER_KEY, new byte[][] {{127, 0, 0, 1}, {1, 2}, null}, err);
    System.out.println("generated " + outcome(ticket, err));
    for (int keyType : new int[] {-1, 4}) {
      MutableErr e = new MutableErr();
      System.out.println("keytype" + keyType + " " + outcome(generate(keyType, null, e), e) + " "
          + JNISecurity.SetTicketAndKeyInternal(keyType, "c1", ticket));
    }
    System.out.println("store " + JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c1", ticket)
        + " " + JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c1", new byte[] {0x0a, 0x05})
        + " " + JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c1", null));
    System.out.println("fetched " + Arrays.equals(ticket,
        JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c1", err)));
    MutableErr missing = new MutableErr();
    System.out.println("missing " + outcome(
        JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c2", missing), missing));

    byte[] sealed = field(ticket, 1);
    byte[] opened = JNISecurity.DecryptTicketInternal2(sealed, err, 0x7f000001);
    System.out.println("opened " + outcome(opened, err) + " " + (opened != null
        && new String(opened, java.nio.charset.StandardCharsets.ISO_8859_1).contains("alice")));
    sealed[sealed.length / 2] ^= 1;
    MutableErr altered = new MutableErr();
    System.out.println("altered " + outcome(JNISecurity.DecryptTicketInternal(sealed, altered),
        altered) + " " + outcome(JNISecurity.DecryptTicketInternal(null, altered), altered));

    MutableErr bad = new MutableErr();
    byte[] clone = JNISecurity.CloneAndGenerateTicket(SERVER_KEY, ticket, LATER + 60, 0, false, err);
    byte[] renewed = JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, ticket, new int[] {9},
        LATER + 60, err);
    System.out.println("clone " + outcome(clone, err) + " " + !Arrays.equals(clone, ticket)
        + " renewed " + outcome(renewed, err) + " junk "
        + outcome(JNISecurity.CloneAndGenerateTicket(SERVER_KEY, new byte[] {(byte) 0xff}, 0, 0,
            false, bad), bad)
        + " " + outcome(JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, null, new int[0], 0, bad),
            bad));
    byte[] key = new byte[32];
    Arrays.fill(key, (byte) 'S');
    MutableErr own = new MutableErr();
    byte[] withKey = JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(SERVER_KEY, key, null,
        1002, new int[] {1002}, LATER, 0, false, 0, own);
    System.out.println("ownkey " + outcome(withKey, own) + " " + outcome(
        JNISecurity.DecryptTicketInternal(field(withKey, 1), own), own));
    System.out.println("useascluster " + JNISecurity.UseClusterTicketAsServerTicketInternal());
    System.out.println("file " + JNISecurity.SetTicketAndKeyFileInternal("/nonexistent/tickets")
        + " " + JNISecurity.GetUserTicketAndKeyFileLocation());
  }
}
