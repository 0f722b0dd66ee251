package com.vekt.fs.jni;

// The tablet, tier and bucket natives for users other than the process's, one result per line.
// The tablet and tier natives act for the user they are given; the bucket natives bring none
// and act for the one that the thread took last. Lines for the test start with "> ".
final class AdminUserScenarios {
  private AdminUserScenarios() {}

  private static VektUserInfo user(int uid) {
    return new VektUserInfo("user" + uid, true, uid, new int[] {uid + 100}, null);
  }

  // Arguments as the client scenario's first five, then the bucket's domain.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = AdminScenarios.open(fs, args);
    byte[] none = new byte[0];
    JNIErrorValue e = AdminScenarios.untouched();
    byte[] looked = fs.gettablets(client, "/t/looked", none, none, true, false, e, user(4101));
    System.out.println("> lookup " + (looked != null) + " " + AdminScenarios.err(e));
    e = AdminScenarios.untouched();
    byte[] mapped = fs.gettablets(client, "/t/mapped", none, none, true, true, e, user(4102));
    System.out.println("> map " + (mapped != null) + " " + AdminScenarios.err(e));
    e = AdminScenarios.untouched();
    JNIFileTierStatus tier = fs.tierOp(client, 0, "/cold/f", false, false, 0, 0, 0, e, user(4103));
    System.out.println("> tier " + (tier != null ? tier.toString() : "null") + " | "
        + AdminScenarios.err(e));
    e = AdminScenarios.untouched();
    fs.gettablestats(client, "/t/looked", null, e, user(4104));
    byte[] removed = fs.removes3bucket(client, "b1", e, null, args[6]);
    System.out.println("> bucket " + AdminScenarios.hex(removed) + " " + AdminScenarios.err(e));
    fs.CloseClient(client);
  }
}
