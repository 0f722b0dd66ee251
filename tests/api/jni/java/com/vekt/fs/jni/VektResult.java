package com.vekt.fs.jni;

import java.nio.ByteBuffer;

// One row as the natives fill it: its bytes, the key's length, and per family block its offset in
// the bytes and its id.
public class VektResult {
  public byte[] bufBytes;
  public int bufSize = -7;
  public int keyLength = -7;
  public int[] familyOffsets;
  public int[] cfIds;
  public boolean isDelete;
  public ByteBuffer bbuf;
}
