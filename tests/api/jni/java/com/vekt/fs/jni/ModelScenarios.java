package com.vekt.fs.jni;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.TreeSet;

// A seeded random sequence of namespace and data natives below one directory, checked against a
// model of the tree and of the files' bytes. The model takes each change only when the native
// reports success, so after faults the cluster must still hold exactly the model's tree, which is
// printed at the end. Lines for the test start with "> ".
final class ModelScenarios {
  private ModelScenarios() {}

  private static final int PAGE = 8192;
  private static final String[] DIRS = {"a", "b"};
  private static final String[] NAMES = {"a", "b", "f", "g", "h"};

  // A file's bytes, shared by its hard links.
  private static final class Bytes {
    byte[] data = new byte[0];
  }

  private static final class Node {
    final char type;  // 'd', 'f' or 'l'.
    final Bytes bytes;
    final String target;
    int mode;

    Node(char type, Bytes bytes, String target, int mode) {
      this.type = type;
      this.bytes = bytes;
      this.target = target;
      this.mode = mode;
    }
  }

  private static final ZazeRavent fs = new ZazeRavent();
  private static long client;
  private static String root;
  private static Random random;
  private static boolean strict;
  private static final TreeMap<String, Node> model = new TreeMap<>();
  private static int step;

  private static void mismatch(String what) {
    if (strict) System.out.println("> mismatch at step " + step + ": " + what);
  }

  private static String randomPath() {
    StringBuilder path = new StringBuilder(root);
    for (int depth = random.nextInt(3); depth > 0; --depth) {
      path.append('/').append(DIRS[random.nextInt(DIRS.length)]);
    }
    return path.append('/').append(NAMES[random.nextInt(NAMES.length)]).toString();
  }

  private static String parentOf(String path) {
    return path.substring(0, path.lastIndexOf('/'));
  }

  private static String leafOf(String path) {
    return path.substring(path.lastIndexOf('/') + 1);
  }

  private static boolean isDir(String path) {
    if (path.equals(root)) return true;
    Node node = model.get(path);
    return node != null && node.type == 'd';
  }

  // Whether the directories above `path` exist, or may be made as they are missing.
  // Directories made on the way are writable and searchable by their owner.
  private static void makeParents(String path, int mode) {
    for (String p = parentOf(path); !p.equals(root); p = parentOf(p)) {
      model.putIfAbsent(p, new Node('d', null, null, mode | 0300));
    }
  }

  // Whether something other than a directory stands where `path` needs one.
  private static boolean blocked(String path) {
    for (String p = parentOf(path); !p.equals(root); p = parentOf(p)) {
      Node node = model.get(p);
      if (node != null && node.type != 'd') return true;
    }
    return false;
  }

  private static List<String> below(String path) {
    return new ArrayList<>(model.subMap(path + "/", path + "/\uffff").keySet());
  }

  private static void check(int got, int expected, String what) {
    if (got != expected) mismatch(what + " gave " + got + ", expected " + expected);
  }

  private static Page page(long pageId, int validStart, int validLen) {
    Page page = new Page();
    page.bbuf = ByteBuffer.allocateDirect(PAGE);
    page.pageId = pageId;
    page.validStart = validStart;
    page.validLen = validLen;
    return page;
  }

  private static void mkdirs(String path) {
    boolean valid = !blocked(path) && (!model.containsKey(path) || isDir(path));
    if (!valid) return;
    JNIErrorValue e = new JNIErrorValue();
    int err = fs.mkdirs(client, path, 0, 0755, false, 0, e, false, true, null);
    check(err, 0, "mkdirs " + path);
    if (err == 0) {
      makeParents(path, 0755);
      model.putIfAbsent(path, new Node('d', null, null, 0755));
    }
  }

  private static void create(String path) {
    if (!!blocked(path)) return;
    Node there = model.get(path);
    boolean overwrite = random.nextBoolean();
    JNIErrorValue e = new JNIErrorValue();
    long handle = fs.create(client, path, 0, 0644, true, false, overwrite, (short) 1, 0, true, e,
        null);
    if (there != null && (there.type != 'f' || !overwrite)) {
      check(handle == 0 ? e.error : -1, 17, "create over " + path);
      if (handle != 0) ZazeRavent.closeFile(client, handle, true);
      return;
    }
    if (handle == 0) {
      mismatch("create " + path + " failed with " + e.error);
      return;
    }
    check(e.error, there != null ? 17 : 0, "create of " + path);
    makeParents(path, 0644);
    Bytes bytes = there != null ? there.bytes : new Bytes();
    bytes.data = new byte[0];
    if (there == null) model.put(path, new Node('f', bytes, null, 0644));

    // A few pages, some partial, at random places.
    int count = random.nextInt(4);
    Page[] pages = new Page[count];
    for (int i = 0; i < count; ++i) {
      int start = random.nextInt(PAGE);
      pages[i] = page(random.nextInt(12), start, random.nextInt(PAGE - start + 1));
      for (int b = 0; b < pages[i].validLen; ++b) {
        pages[i].bbuf.put(pages[i].validStart + b, (byte) random.nextInt());
      }
    }
    int err = count > 0 ? ZazeRavent.writeRPC(client, handle, pages, 0, true, null) : 0;
    int closed = ZazeRavent.closeFile(client, handle, true);
    check(err, 0, "writeRPC " + path);
    check(closed, 0, "closeFile " + path);
    if (err != 0 || closed != 0) return;
    for (Page p : pages) {
      long offset = p.pageId * PAGE + p.validStart;
      if (offset + p.validLen > bytes.data.length && p.validLen > 0) {
        bytes.data = Arrays.copyOf(bytes.data, (int) (offset + p.validLen));
      }
      for (int b = 0; b < p.validLen; ++b) bytes.data[(int) offset + b] = p.bbuf.get(p.validStart + b);
    }
  }

  private static void read(String path) {
    Node node = model.get(path);
    if (node == null || node.type != 'f') return;
    JNIErrorValue e = new JNIErrorValue();
    InodeAttributes opened = fs.open(client, path, 0, e, null);
    if (opened == null) {
      mismatch("open " + path + " failed with " + e.error);
      return;
    }
    byte[] data = node.bytes.data;
    int pageCount = data.length / PAGE + 1;
    Page[] pages = new Page[pageCount];
    for (int i = 0; i < pageCount; ++i) pages[i] = page(i, 0, PAGE);
    int result = fs.readRPC(client, opened.filePtr, pages, data.length, null, null, null, null,
        null, null, null, null);
    ZazeRavent.closeFile(client, opened.filePtr, false);
    check(result, ~data.length, "readRPC " + path);
    for (int i = 0; i < data.length; ++i) {
      if (pages[i / PAGE].bbuf.get(i % PAGE) != data[i]) {
        mismatch("readRPC " + path + " byte " + i);
        return;
      }
    }
  }

  private static void rename(String src, String dst) {
    Node node = model.get(src);
    if (node == null || src.equals(dst) || dst.startsWith(src + "/")) return;
    String target = dst;
    if (isDir(dst)) target = dst + "/" + leafOf(src);
    if (model.containsKey(target) || !isDir(parentOf(target)) || target.startsWith(src + "/")) {
      return;
    }
    JNIErrorValue e = new JNIErrorValue();
    int err = fs.rename(client, src, dst, e, null);
    check(err, 0, "rename " + src + " " + dst);
    if (err != 0) return;
    List<String> moved = below(src);
    moved.add(0, src);
    for (String path : moved) model.put(target + path.substring(src.length()), model.remove(path));
  }

  private static void remove(String path) {
    if (blocked(path)) return;
    Node node = model.get(path);
    boolean recursive = random.nextBoolean();
    JNIErrorValue e = new JNIErrorValue();
    int err = fs.remove(client, path, recursive, false, e, null);
    if (node == null) {
      check(err, 2, "remove of missing " + path);
      return;
    }
    boolean full = node.type == 'd' && !below(path).isEmpty();
    if (full && !recursive) {
      check(err, 39, "remove of full " + path);
      return;
    }
    check(err, 0, "remove " + path);
    if (err == 0) {
      for (String inner : below(path)) model.remove(inner);
      model.remove(path);
    } else if (node.type == 'd' && recursive) {
      forgetRemoved(path);
    }
  }

  // A recursive removal that failed may have removed part of the tree: the model forgets what the
  // cluster no longer has.
  private static void forgetRemoved(String path) {
    List<String> paths = below(path);
    paths.add(0, path);
    for (String p : paths) {
      JNIErrorValue e = new JNIErrorValue();
      if (fs.getattr(client, p, false, null, e, null) == null && e.error == 2) model.remove(p);
    }
  }

  private static void link(String src, String dst) {
    Node node = model.get(src);
    if (node == null || node.type != 'f' || model.containsKey(dst) || !isDir(parentOf(dst))) {
      return;
    }
    JNIErrorValue e = new JNIErrorValue();
    fs.createHardlink(client, src, dst, e, null);
    check(e.error, 0, "link " + src + " " + dst);
    if (e.error == 0) model.put(dst, new Node('f', node.bytes, null, node.mode));
  }

  private static void symlink(String path) {
    if (model.containsKey(path) || !isDir(parentOf(path))) return;
    String target = "t" + random.nextInt(100);
    JNIErrorValue e = new JNIErrorValue();
    fs.createSymlink(client, target, path, false, 0, 0777, 0, e, null);
    check(e.error, 0, "symlink " + path);
    if (e.error == 0) model.put(path, new Node('l', null, target, 0777));
  }

  private static void chmod(String path) {
    Node node = model.get(path);
    if (node == null || node.type == 'l') return;
    int mode = (node.type == 'd' ? 0700 : 0600) | random.nextInt(0100);
    JNIErrorValue e = new JNIErrorValue();
    int err = fs.setattr(client, path, 0x10, null, null, 0, 0, mode, (short) 0, true, null, 0,
        false, false, false, e, null);
    check(err, 0, "setattr " + path);
    if (err != 0) return;
    node.mode = mode;
    // Hard links share their mode.
    for (Node other : model.values()) {
      if (node.bytes != null && other.bytes == node.bytes) other.mode = mode;
    }
  }

  private static void truncate(String path) {
    Node node = model.get(path);
    if (node == null || node.type != 'f') return;
    int size = node.bytes.data.length == 0 ? 0 : random.nextInt(node.bytes.data.length + 1);
    JNIErrorValue e = new JNIErrorValue();
    int err = fs.truncate(client, path, size, e, null);
    check(err, 0, "truncate " + path);
    if (err == 0) node.bytes.data = Arrays.copyOf(node.bytes.data, size);
  }

  private static void getattr(String path) {
    if (blocked(path)) return;
    Node node = model.get(path);
    JNIErrorValue e = new JNIErrorValue();
    JNIFileStatus status = fs.getattr(client, path, false, null, e, null);
    if (node == null) {
      check(status == null ? e.error : 0, 2, "getattr of missing " + path);
      return;
    }
    if (status == null) {
      mismatch("getattr " + path + " failed with " + e.error);
      return;
    }
    long size = node.type == 'f' ? node.bytes.data.length : -1;
    if ((Boolean) status.values[1] != (node.type == 'd')
        || (size >= 0 && (Long) status.values[0] != size)) {
      mismatch("getattr " + path + " gave " + status.values[0] + " " + status.values[1]);
    }
  }

  private static void list(String path) {
    if (!isDir(path)) return;
    JNIErrorValue e = new JNIErrorValue();
    JNIFileStatus[] entries = fs.readdirlite(client, path, 0, 0, 0, 0, 0, false, "", e, null);
    if (entries == null) {
      mismatch("readdirlite " + path + " failed with " + e.error);
      return;
    }
    TreeSet<String> listed = new TreeSet<>();
    for (JNIFileStatus s : entries) listed.add((String) s.values[3]);
    TreeSet<String> expected = new TreeSet<>();
    for (String inner : below(path)) {
      if (parentOf(inner).equals(path)) expected.add(inner);
    }
    if (!listed.equals(expected)) mismatch("readdirlite " + path + " gave " + listed);
  }

  // Arguments as the client scenario's first four, then the seed, the number of steps, the
  // directory to work below and "strict" when no fault is expected.
  static void run(String[] args) {
    JNIErrorValue e = new JNIErrorValue();
    client = fs.OpenClient2(args[1], new byte[][] {ClientScenarios.address(args[2])},
        new int[] {Integer.parseInt(args[3])}, new long[] {1}, null, false,
        new VekClientInitParams(), args[4], args[5], true, e);
    if (client == 0) throw new IllegalStateException("open " + e.error);
    random = new Random(Long.parseLong(args[6]));
    int steps = Integer.parseInt(args[7]);
    root = args[8];
    strict = args[9].equals("strict");
    check(fs.mkdirs(client, root, 0, 0755, false, 0, e, false, true, null), 0, "mkdirs root");
    for (step = 0; step < steps; ++step) {
      String path = randomPath();
      switch (random.nextInt(12)) {
        case 0 -> mkdirs(path);
        case 1, 2 -> create(path);
        case 3 -> read(path);
        case 4 -> rename(path, randomPath());
        case 5 -> remove(path);
        case 6 -> link(path, randomPath());
        case 7 -> symlink(path);
        case 8 -> chmod(path);
        case 9 -> truncate(path);
        case 10 -> getattr(path);
        default -> list(random.nextBoolean() ? root : parentOf(path));
      }
    }
    for (Map.Entry<String, Node> entry : model.entrySet()) {
      Node node = entry.getValue();
      String what = switch (node.type) {
        case 'd' -> "d " + Integer.toOctalString(node.mode);
        case 'f' -> "f " + Integer.toOctalString(node.mode) + " " + Arrays.hashCode(node.bytes.data)
            + " " + node.bytes.data.length;
        default -> "l " + node.target;
      };
      System.out.println("> " + entry.getKey() + " " + what);
    }
    fs.CloseClient(client);
  }
}
