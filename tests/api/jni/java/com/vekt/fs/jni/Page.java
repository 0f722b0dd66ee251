package com.vekt.fs.jni;

import java.nio.ByteBuffer;

// One page of a file's data, over native memory.
public class Page {
  public long pageId;
  public ByteBuffer bbuf;
  public int validStart;
  public int validLen;
  public boolean isCompressed;

  public native boolean allocateByteBuf(int size, boolean inShm, boolean allocateForRA);
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm, boolean allocatedForRA);
  public native int decompress();
}
