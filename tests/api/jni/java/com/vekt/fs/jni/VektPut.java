package com.vekt.fs.jni;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

// One row to put or delete: its cells family by family, the type that says what it is and how it
// completes, and the completion the natives call on the first put of each flushed buffer.
public class VektPut {
  public VektKeyValue[] keyvals = new VektKeyValue[0];
  public int numCells;
  public int numFamilies;
  public byte[] key;
  public int[] families = new int[0];
  public int[] cellsPerFamily = new int[0];
  public long rowTotalBytes;
  public int status = -7;
  public byte type;
  public long rowTimeStamp = Long.MAX_VALUE;
  public VektPut next;
  public byte[] tableUuid;
  public boolean isEncoded;
  public ByteBuffer[] encBuffers;
  public int[] encPositions;
  public int[] encLimits;

  // The puts whose done() ran, in order, and how many more of them throw; what the next done()
  // runs first.
  static final List<VektPut> completed = Collections.synchronizedList(new ArrayList<>());
  static volatile int throwing;
  static volatile Runnable whenDone;

  VektPut(String key, int type) {
    this.key = key.getBytes(StandardCharsets.UTF_8);
    this.type = (byte) type;
  }

  // Adds the cells of one family; rowTotalBytes and the counts follow.
  VektPut family(int id, VektKeyValue... cells) {
    int f = families.length;
    families = java.util.Arrays.copyOf(families, f + 1);
    cellsPerFamily = java.util.Arrays.copyOf(cellsPerFamily, f + 1);
    families[f] = id;
    cellsPerFamily[f] = cells.length;
    int at = keyvals.length;
    keyvals = java.util.Arrays.copyOf(keyvals, at + cells.length);
    System.arraycopy(cells, 0, keyvals, at, cells.length);
    numFamilies = families.length;
    numCells = keyvals.length;
    rowTotalBytes = key.length;
    for (VektKeyValue kv : keyvals) {
      rowTotalBytes += 8 + (kv.serializedKeyValue != null ? kv.columnLen + kv.valueLen
          : kv.qualifier.length + (kv.value == null ? 0 : kv.value.length));
    }
    return this;
  }

  public void done() {
    Runnable first = whenDone;
    whenDone = null;
    if (first != null) first.run();
    completed.add(this);
    if (throwing > 0) {
      --throwing;
      throw new IllegalStateException("a completion that throws");
    }
  }
}
