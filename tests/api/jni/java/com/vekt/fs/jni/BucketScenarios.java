package com.vekt.fs.jni;

// Buckets made and removed through the natives: each reply in hexadecimal and the error, a line
// each. Lines for the test start with "> ".
final class BucketScenarios {
  private BucketScenarios() {}

  // Arguments as the client scenario's first five, then the domain and a parent of 4092 bytes.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = AdminScenarios.open(fs, args);
    String domain = args[6];
    String longParent = args[7];
    String[][] creates = {{"/bk", "b1"}, {"/bk", "b1"}, {"/bk", ""}, {null, "b2"}, {"/bk", null},
        {longParent, "bkt"}, {longParent + "p", "bkt"}};
    for (String[] c : creates) {
      JNIErrorValue e = AdminScenarios.untouched();
      byte[] reply = fs.creates3bucket(client, c[0], c[1], e, null, domain, 1, false, 4242);
      System.out.println("> create " + AdminScenarios.hex(reply) + " " + AdminScenarios.err(e));
    }
    String[][] removes = {{"b1", domain}, {"b1", domain}, {"", domain}, {null, domain},
        {"b1", null}};
    for (String[] r : removes) {
      JNIErrorValue e = AdminScenarios.untouched();
      byte[] reply = fs.removes3bucket(client, r[0], e, null, r[1]);
      System.out.println("> remove " + AdminScenarios.hex(reply) + " " + AdminScenarios.err(e));
    }
    fs.CloseClient(client);
  }

  // Arguments as the client scenario's first five, then the domain and, three at a time, a
  // parent, a bucket and an account id: each bucket made for the account that the id names, with
  // no account name, as the natives pass it.
  static void byId(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = AdminScenarios.open(fs, args);
    String domain = args[6];
    for (int i = 7; i + 2 < args.length; i += 3) {
      JNIErrorValue e = AdminScenarios.untouched();
      byte[] reply = fs.creates3bucket(client, args[i], args[i + 1], e, null, domain,
          Integer.parseInt(args[i + 2]), false, 4242);
      System.out.println("> create " + AdminScenarios.hex(reply) + " " + AdminScenarios.err(e));
    }
    fs.CloseClient(client);
  }
}
