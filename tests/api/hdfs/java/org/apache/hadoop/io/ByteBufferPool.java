package org.apache.hadoop.io;

import java.nio.ByteBuffer;

public interface ByteBufferPool {
  ByteBuffer getBuffer(boolean direct, int length);

  void putBuffer(ByteBuffer buffer);
}
