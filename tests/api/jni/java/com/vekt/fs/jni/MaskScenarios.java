package com.vekt.fs.jni;

// The catalogue of data masks as Java objects, run with a class of masks that has every member.
// Lines for the test start with "> ".
final class MaskScenarios {
  private MaskScenarios() {}

  // Arguments as the client scenario's first five.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    long client = AdminScenarios.open(fs, args);
    JNIErrorValue e = AdminScenarios.untouched();
    VektDataMask[] all = fs.getalldatamasks(client, e, null);
    System.out.println("> all " + (all == null ? "null" : all.length) + " " + AdminScenarios.err(e));
    if (all != null) {
      for (VektDataMask mask : all) System.out.println("> " + mask);
    }
    for (String name : new String[] {"vkddm_date", "VKDDM_DATE", null}) {
      VektDataMask mask = fs.getdatamask(client, name, e = AdminScenarios.untouched(), null);
      System.out.println("> one " + mask + " / " + AdminScenarios.err(e));
    }
    fs.CloseClient(client);
  }
}
