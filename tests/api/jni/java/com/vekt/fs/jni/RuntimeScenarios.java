package com.vekt.fs.jni;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

// Scenarios of the natives' runtime. Each prints what it finds for the test to compare.
final class RuntimeScenarios {
  private RuntimeScenarios() {}

  static void run(String name) throws Exception {
    switch (name) {
      case "report" -> report();
      case "user" -> user();
      case "user-threads" -> userThreads();
      case "user-broken" -> userBroken();
      case "user-sub" -> userSub();
      case "user-based" -> userBased();
      case "classes" -> classes();
      case "pages" -> pages();
      case "names" -> names();
      case "process" -> process();
      default -> throw new IllegalArgumentException(name);
    }
  }

  private static JNIErrorValue fill(int error, String trail, long cid, int policy) {
    JNIErrorValue result = new JNIErrorValue();
    result.error = 99;
    result.securityPolicyId = 98;
    result.trailpath = "kept";
    RuntimeProbe.fillError(error, result, trail, cid, 16, 65536, policy);
    return result;
  }

  private static void report() {
    // Nothing is written, and nothing crashes, without a result object.
    RuntimeProbe.fillError(2, null, "x", 1, 2, 3, 4);
    RuntimeProbe.setFilePtr(null, 7);
    System.out.println(fill(2, null, -1, 0));
    System.out.println(fill(-13, "rest", -1, 7));
    System.out.println(fill(136, "other/cluster/rest", -1, 0));
    System.out.println(fill(-136, "rest", -1, 0));
    System.out.println(fill(136, "", -1, 0));
    System.out.println(fill(0, "rest", 2049, 5));
    JNIErrorValue longest = new JNIErrorValue();
    RuntimeProbe.fillError(5, longest, null, 4294967295L, 4294967295L, 4294967295L, 0);
    System.out.println(longest.fid + " " + longest.fid.length());
    // A subclass has the same fields.
    JNIErrorValue sub = new JNIErrorValue() {};
    RuntimeProbe.fillError(22, sub, null, -1, 0, 0, 0);
    RuntimeProbe.setFilePtr(sub, 0x1234567890L);
    System.out.println(sub.error + " " + Long.toHexString(sub.fileptr));
  }

  static VektUserInfo impersonated(int uid, int[] gids, byte[] msg) {
    return new VektUserInfo("user" + uid, true, uid, gids, msg);
  }

  private static void user() {
    // A null user first: the default user, and the ids are built later from a real object.
    System.out.println(RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUser(true, null) + " " + RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUser(true, impersonated(5001, new int[] {7, 8},
        new byte[] {1, 2, 3})) + " " + RuntimeProbe.threadUser());
    // The user stays on the thread for natives that bring none.
    System.out.println(RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUser(true, impersonated(5002, new int[0], null))
        + " " + RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUser(true, impersonated(5003, null, new byte[0]))
        + " " + RuntimeProbe.threadUser());
    // Not impersonated, or a client that may not impersonate: the default user.
    VektUserInfo plain = new VektUserInfo("plain", false, 5004, new int[] {9}, null);
    System.out.println(RuntimeProbe.setThreadUser(true, plain) == 0
        && RuntimeProbe.threadUser().equals(defaultUser()));
    System.out.println(RuntimeProbe.setThreadUser(false, impersonated(5005, new int[] {1}, null))
        == 0 && RuntimeProbe.threadUser().equals(defaultUser()));
    System.out.println(RuntimeProbe.setThreadUserFromCreds(1000, new int[0]) + " "
        + RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUserFromCreds(1001, new int[] {4, 5}) + " "
        + RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUserFromCreds(-1, new int[0]) + " "
        + RuntimeProbe.threadUser());
    // The user-info native fills an object that acts for nobody as the thread's user: the
    // default one again here.
    RuntimeProbe.setThreadUser(true, null);
    VektUserInfo self = new VektUserInfo(System.getProperty("user.name"), false, -1, null, null);
    System.out.println(RuntimeProbe.getUserInfo(self) + " "
        + (self.GetUserID() == (int) new com.sun.security.auth.module.UnixSystem().getUid()));
  }

  private static String defaultUser;

  // The thread user after setting the default user on a fresh thread.
  static String defaultUser() {
    if (defaultUser != null) return defaultUser;
    String[] seen = new String[1];
    Thread thread = new Thread(() -> {
      RuntimeProbe.setThreadUser(true, null);
      seen[0] = RuntimeProbe.threadUser();
    });
    thread.start();
    try {
      thread.join();
    } catch (InterruptedException e) {
      throw new RuntimeException(e);
    }
    defaultUser = seen[0];
    return defaultUser;
  }

  // Each thread keeps its own user across natives while the others change theirs.
  private static void userThreads() throws Exception {
    final String fallback = defaultUser();
    final AtomicInteger wrong = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 8; ++t) {
      final int seed = t;
      Thread thread = new Thread(() -> {
        java.util.Random random = new java.util.Random(seed);
        String expected = "none";
        for (int i = 0; i < 2000; ++i) {
          int uid = 6000 + random.nextInt(100);
          switch (random.nextInt(4)) {
            case 0 -> {
              if (RuntimeProbe.setThreadUser(true, impersonated(uid, new int[] {uid, seed}, null))
                  != 0) wrong.incrementAndGet();
              expected = "uid=" + uid + " gids=" + uid + "," + seed + " msg=0";
            }
            case 1 -> {
              if (RuntimeProbe.setThreadUser(true, null) != 0) wrong.incrementAndGet();
              expected = fallback;
            }
            case 2 -> {
              RuntimeProbe.setThreadUser(true, new VektUserInfo("p", false, uid, null, null));
              expected = fallback;
            }
            default -> { }  // A native without a user.
          }
          if (!RuntimeProbe.threadUser().equals(expected)) wrong.incrementAndGet();
        }
      });
      threads.add(thread);
      thread.start();
    }
    for (Thread thread : threads) thread.join();
    System.out.println("wrong=" + wrong.get());
  }

  // The first user-info object lacks a method: its calls fail, and a complete user-info object
  // after it is read as ever.
  static final class Broken {
    public String userName;
    public String fullUserName;
    public boolean IsImpersonatedUser() { return true; }
  }

  private static void userBroken() {
    System.out.println(RuntimeProbe.setThreadUser(true, new Broken()));
    System.out.println(RuntimeProbe.setThreadUser(true, impersonated(5001, null, null)));
    System.out.println(RuntimeProbe.getUserInfo(impersonated(5001, null, null)));
    System.out.println(RuntimeProbe.setThreadUser(true, new Broken()));
    System.out.println(RuntimeProbe.setThreadUser(true, null) + " "
        + RuntimeProbe.threadUser().equals(defaultUser()));
  }

  // A user class of its own that answers one method itself.
  static final class Renumbered extends VektUserInfo {
    Renumbered(int uid) { super("user" + uid, true, uid, null, null); }
    @Override public int GetUserID() { return super.GetUserID() + 1; }
  }

  // The first user-info object is of a subclass that overrides a method; a plain object after it
  // is still read through methods that it has, and so is an object of another class.
  private static void userSub() {
    System.out.println(RuntimeProbe.setThreadUser(true, new Renumbered(5010)) + " "
        + RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUser(true, impersonated(5020, null, null)) + " "
        + RuntimeProbe.threadUser());
    System.out.println(RuntimeProbe.setThreadUser(true, new Broken()));
  }

  // A user class whose base class holds only the names: the ids stay on the class that has all.
  static class Named {
    public String userName = "named";
    public String fullUserName = "named";
  }

  static final class Complete extends Named {
    private int uid;
    private int[] gids = {4};
    Complete(int uid) { this.uid = uid; }
    public boolean IsImpersonatedUser() { return true; }
    public int GetUserID() { return uid; }
    public void SetUserID(int uid) { this.uid = uid; }
    public int[] GetGroupIDList() { return gids; }
    public void SetGroupIDList(int[] gids) { this.gids = gids; }
    public byte[] GetEncryptedImpersonationMsg() { return null; }
    public void SetEncryptedImpersonationMsg(byte[] msg) {}
  }

  private static void userBased() {
    for (int uid : new int[] {5030, 5031}) {
      System.out.println(RuntimeProbe.setThreadUser(true, new Complete(uid)) + " "
          + RuntimeProbe.threadUser());
    }
  }

  private static void classes() {
    System.out.println(RuntimeProbe.cachedClasses() + " " + RuntimeProbe.tierStatus(true));
    System.out.println(RuntimeProbe.cacheClasses() + " " + RuntimeProbe.cachedClasses());
    // While another open is under way a failing open leaves the entries to it; the last failing
    // open empties the cache while no open has succeeded, and the next fills it again.
    System.out.println(RuntimeProbe.cacheClasses() + " " + RuntimeProbe.cachedClasses());
    RuntimeProbe.unRefClasses();
    System.out.println(RuntimeProbe.cachedClasses());
    RuntimeProbe.unRefClasses();
    System.out.println(RuntimeProbe.cachedClasses());
    System.out.println(RuntimeProbe.cacheClasses() + " " + RuntimeProbe.cachedClasses());
    System.out.println(RuntimeProbe.tierStatus(true) + " | " + RuntimeProbe.tierStatus(false));
    // Asked twice: a failed cache stays failed, a complete one complete.
    System.out.println(RuntimeProbe.valueCaches() + " " + RuntimeProbe.valueCaches());
    RuntimeProbe.classesInUse();
    RuntimeProbe.unRefClasses();
    System.out.println(RuntimeProbe.cachedClasses());
    System.out.println(RuntimeProbe.cacheClasses() + " " + RuntimeProbe.cachedClasses());
  }

  private static String lent(Page page, boolean fromShm) {
    return fromShm + " " + (page.bbuf == null ? "none"
        : page.bbuf.capacity() + " " + page.bbuf.isDirect() + " "
            + RuntimeProbe.inShmem(page.bbuf)) + " " + RuntimeProbe.shmemCounts();
  }

  private static void pages() {
    Page first = new Page();
    // No segment yet: a heap page, whatever Java asks for.
    System.out.println(lent(first, first.allocateByteBuf(8192, true, true)));
    // The page already has a buffer.
    java.nio.ByteBuffer held = first.bbuf;
    System.out.println(first.allocateByteBuf(8192, false, false) + " " + (first.bbuf == held));
    System.out.println(first.releaseMemory(first.bbuf, true, true) + " "
        + RuntimeProbe.shmemCounts());
    System.out.println("segment " + RuntimeProbe.initShmem(4, 2) + " " + RuntimeProbe.shmemCounts());
    // Sizes that do not fit one page leave the page without memory.
    for (int size : new int[] {-1, 8193, Integer.MAX_VALUE}) {
      Page page = new Page();
      System.out.println(size + ": " + lent(page, page.allocateByteBuf(size, true, false)));
    }
    Page[] pages = new Page[5];
    for (int i = 0; i < pages.length; ++i) {
      pages[i] = new Page();
      System.out.println(lent(pages[i], pages[i].allocateByteBuf(i == 4 ? 100 : 8192, true, i < 3)));
    }
    // Every flag combination at release, wrong ones included: each page goes where it belongs.
    boolean[][] flags = {{false, true}, {false, false}, {true, true}, {false, true}, {true, false}};
    for (int i = 0; i < pages.length; ++i) {
      System.out.println(pages[i].releaseMemory(pages[i].bbuf, flags[i][0], flags[i][1]) + " "
          + RuntimeProbe.shmemCounts());
    }
    // Given back twice, a buffer Java made, none and a heap buffer: refused.
    System.out.println(pages[0].releaseMemory(pages[0].bbuf, true, true) + " "
        + pages[0].releaseMemory(java.nio.ByteBuffer.allocateDirect(8192), false, false) + " "
        + pages[0].releaseMemory(null, true, true) + " "
        + pages[0].releaseMemory(java.nio.ByteBuffer.allocate(16), true, false) + " "
        + RuntimeProbe.shmemCounts());
    System.out.println("decompress " + first.decompress());
  }

  private static void names() {
    StringBuilder types = new StringBuilder();
    int[][] cases = {{3, -1}, {5, -1}, {6, -1}, {99, -1}, {2, 1}, {1, 4}, {1, 3}, {5, 10},
        {5, 11}, {11, 4}, {1, 0}, {6, 1}, {1, -5}};
    for (int[] c : cases) types.append(RuntimeProbe.typeName(c[0], c[1])).append(' ');
    System.out.println(types.toString().trim());
    System.out.println(RuntimeProbe.idOf("root", true) + " " + RuntimeProbe.idOf("root", false)
        + " " + RuntimeProbe.idOf("no-such-user-here", true) + " "
        + RuntimeProbe.idOf(null, true) + " " + RuntimeProbe.nameOf(0, true) + " "
        + RuntimeProbe.nameOf(0, false));
  }

  private static void process() {
    new ZazeRavent().forceLocalResolution(0);
    ZazeRavent.cleanup();
    System.out.println(ZazeRavent.initSpoofedUser("spoof", 77, null, 78) + " "
        + ZazeRavent.initSpoofedUser(null, 0, null, 0));
    System.out.println(ZazeRavent.getNumRAPages() + " " + ZazeRavent.getNumAvailRAPages());
    RuntimeProbe.initShmem(8, 3);
    Page page = new Page();
    page.allocateByteBuf(8192, true, true);
    System.out.println(ZazeRavent.getNumRAPages() + " " + ZazeRavent.getNumAvailRAPages());
  }
}
