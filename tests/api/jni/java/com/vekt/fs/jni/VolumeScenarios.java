package com.vekt.fs.jni;

// Volume links, mounts and snapshots through the administration natives. Lines for the test
// start with "> ".
final class VolumeScenarios {
  private VolumeScenarios() {}

  // Arguments as the client scenario's first four, then the volume's id and root container and
  // the three numbers of the fid of /apps.
  static void run(String[] args) {
    ZazeRavent fs = new ZazeRavent();
    JNIErrorValue e = new JNIErrorValue();
    long client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    int volId = Integer.parseInt(args[6]);
    int rootCid = Integer.parseInt(args[7]);
    int[] apps = {Integer.parseInt(args[8]), Integer.parseInt(args[9]),
        Integer.parseInt(args[10])};

    System.out.println("> mount " + fs.mountVolume(client, "vol1", "/apps/vol1", null, null, 0755)
        + " " + fs.mountVolume(client, "vol1", "vol1", null, null, 0755) + " "
        + fs.mountVolume(client, "vol1", "/missing/vol1", null, null, 0755));
    System.out.println("> link " + fs.createVolLink(client, "vol1", "/apps/links/l1", false, true,
        null) + " " + fs.createVolLink(client, "vol1", "/apps/links/l2", true, false, null) + " "
        + fs.createVolLink(client, "vol1", "l3", true, false, null) + " "
        + fs.createVolLink(client, "vol1", "/missing/l4", true, false, null));
    System.out.println("> unlink " + fs.deleteVolLink(client, "/apps/links/l2", null) + " "
        + fs.deleteVolLink(client, "l1", null) + " "
        + fs.deleteVolLink(client, "/missing/l1", null));
    System.out.println("> snapshot " + fs.createSnapshot(client, "vol1", volId, rootCid, "s1",
        false, 0, null, null) + " " + fs.createSnapshotLite(client, "vol1", volId, rootCid, "s2",
        false, 0, null, null, 6) + " " + fs.createSnapshot(client, "vol1", volId, rootCid, "s1",
        false, 0, null, null));
    System.out.println("> names " + fs.getVolName(client, volId, null) + " "
        + fs.getVolNameCached(client, volId, null) + " " + fs.getVolName(client, 999999, null));
    System.out.println("> unmount " + fs.unmountVolume(client, "vol1", "/apps/vol1", null, apps[0],
        apps[1], apps[2], null));
    String first = ZazeRavent.getZkConnectString(client, true);
    System.out.println("> zk " + (first != null && !first.isEmpty()) + " "
        + first.equals(ZazeRavent.getZkConnectString(client, true)) + " "
        + first.equals(ZazeRavent.getZkConnectString(client, false)) + " "
        + first.equals(ZazeRavent.getZkConnectString(client, false)) + " "
        + ZazeRavent.getZkConnectString(0, true));
    fs.CloseClient(client);
  }
}
