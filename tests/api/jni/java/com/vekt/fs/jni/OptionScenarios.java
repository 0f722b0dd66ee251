package com.vekt.fs.jni;

import com.vekt.security.JNISecurity;
import com.vekt.security.JNISecurity.MutableErr;
import java.util.Arrays;
import java.util.function.Supplier;

// Cluster options, key slots, the blacklist's refusals and the hardware key store without one.
final class OptionScenarios {
  private OptionScenarios() {}

  private static String attempt(Supplier<Object> call) {
    try {
      return String.valueOf(call.get());
    } catch (IllegalArgumentException e) {
      return "threw " + e.getMessage();
    }
  }

  private static String attempt(Runnable call) {
    return attempt(() -> {
      call.run();
      return "done";
    });
  }

  // Marked, to tell it from what the library prints.
  private static void say(String line) {
    System.out.println("> " + line);
  }

  static void run() {
    say(JNISecurity.IsParsingDone() + " "
        + attempt(() -> JNISecurity.IsSecurityEnabled("c")));
    say(attempt(() -> JNISecurity.GetClusterOption("c", "secure")));
    say(attempt(() -> JNISecurity.IsKerberosEnabled(null)));
    say(JNISecurity.SetClusterOption("c", "secure", "false") + " "
        + JNISecurity.IsParsingDone() + " " + JNISecurity.IsSecurityEnabled("c"));
    say(JNISecurity.SetClusterOption("c", "secure", "FALSE") + " "
        + JNISecurity.SetClusterOption("c", "secure", "true") + " "
        + JNISecurity.GetClusterOption("c", "secure"));
    say(JNISecurity.SetClusterOption("c", "IPv6Support", "true") + " "
        + JNISecurity.SetClusterOption("c", "IPv6Support", "false") + " "
        + JNISecurity.GetClusterOption("c", "ipv6support") + " "
        + JNISecurity.SetClusterOption("c", "noSuchOption", "1") + " "
        + attempt(() -> JNISecurity.SetClusterOption("c", null, "1")));
    say(JNISecurity.GetZivuHttpsPort("other") + " "
        + JNISecurity.GetClusterOption("other", "ZIVUHTTPSPORT") + " "
        + JNISecurity.GetClusterOption("other", "nosuch") + " "
        + JNISecurity.IsSecurityEnabled("other") + " [" + JNISecurity.GetZivuPrincipal("other")
        + "] " + JNISecurity.IsKerberosEnabled("other") + " "
        + JNISecurity.IsReplayDetectionDisabled("other") + " "
        + attempt(() -> JNISecurity.GetClusterOption("other", null)));

    say(attempt(() -> JNISecurity.PopulateServerKeyAndTicket(new long[0], "c")));
    say(attempt(() -> JNISecurity.PopulateServerKeyAndTicket(new long[] {1}, null)));
    say(attempt(() -> JNISecurity.BlacklistAndCloseConnections(new int[] {1, 2},
        new long[] {5}, false)));
    say(attempt(() -> JNISecurity.BlacklistAndCloseConnections(null,
        new long[] {5}, false)));
    say(attempt(() -> JNISecurity.BlacklistAndCloseConnections(new int[] {1},
        new long[0], false)));
    say(attempt(() -> JNISecurity.RemoveFromBlacklist(new int[0])));

    byte[] key = new byte[32];
    Arrays.fill(key, (byte) 7);
    MutableErr err = new MutableErr();
    say(JNISecurity.SetKeyInternal(2, key) + " "
        + Arrays.equals(key, JNISecurity.GetKeyInternal(2, err)) + " "
        + JNISecurity.SetKeyInternal(4, key) + " " + JNISecurity.SetKeyInternal(-1, null));
    for (int keyType : new int[] {3, 4, -1}) {
      MutableErr e = new MutableErr();
      say("slot" + keyType + " " + JNISecurity.GetKeyInternal(keyType, e) + " "
          + e.GetValue());
    }
    say(JNISecurity.SetKeyFileInternal(1, "/nonexistent/keys") + " "
        + JNISecurity.SetKeyFileInternal(9, "/nonexistent/keys"));
    MutableErr hsm = new MutableErr();
    say(JNISecurity.IsHSMFeatureEnabled() + " " + JNISecurity.DoesDareKeyExist()
        + " " + JNISecurity.GetKeyFromHSMInternal(true, hsm) + " " + hsm.GetValue());
  }
}
