package org.apache.hadoop.fs;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.EnumSet;
import java.util.IdentityHashMap;
import org.apache.hadoop.io.ByteBufferPool;

// A stream over a file that the test program holds open natively; `handle` names that file to the
// program's native read. A zero-copy read that may skip checksums lends a direct buffer whose data
// starts a few bytes in; any other needs a pool, and fills a buffer of it. A stream made without
// direct buffers lends heap buffers instead, as a machine without direct addresses would.
public class FSDataInputStream {
  private final long handle;
  private final boolean direct;
  private final IdentityHashMap<ByteBuffer, ByteBufferPool> lent = new IdentityHashMap<>();
  private boolean closed;

  public FSDataInputStream(long handle, boolean direct) {
    this.handle = handle;
    this.direct = direct;
  }

  // Reads up to `length` bytes into the direct buffer, `offset` bytes in; 0 at the end.
  private static native int readNative(long handle, ByteBuffer into, int offset, int length)
      throws IOException;

  public int read(ByteBuffer into) throws IOException {
    ensureOpen();
    int n = readNative(handle, into, into.position(), into.remaining());
    if (n == 0 && into.hasRemaining()) return -1;
    into.position(into.position() + n);
    return n;
  }

  public ByteBuffer read(ByteBufferPool pool, int maxLength, EnumSet<ReadOption> options)
      throws IOException {
    ensureOpen();
    if (maxLength < 0) throw new IllegalArgumentException("a negative length: " + maxLength);
    boolean skipChecksums = options.contains(ReadOption.SKIP_CHECKSUMS);
    ByteBuffer buffer;
    if (skipChecksums && direct) {
      buffer = ByteBuffer.allocateDirect(maxLength + 3).position(3);
    } else if (pool != null) {
      buffer = pool.getBuffer(false, maxLength);
    } else if (skipChecksums) {
      buffer = ByteBuffer.allocate(maxLength);
    } else {
      throw new UnsupportedOperationException("checksums are verified only with a pool");
    }
    int start = buffer.position(), n;
    if (buffer.isDirect()) {
      n = readNative(handle, buffer, start, maxLength);
    } else {
      ByteBuffer staging = ByteBuffer.allocateDirect(maxLength);
      n = readNative(handle, staging, 0, maxLength);
      buffer.put(staging.limit(n)).position(start);
    }
    buffer.limit(start + n);
    ByteBufferPool from = buffer.isDirect() || pool == null ? null : pool;
    if (n == 0 && maxLength > 0) {
      if (from != null) from.putBuffer(buffer);
      return null;
    }
    lent.put(buffer, from);
    return buffer;
  }

  public void releaseBuffer(ByteBuffer buffer) {
    if (!lent.containsKey(buffer)) throw new IllegalArgumentException("not a buffer of this stream");
    ByteBufferPool pool = lent.remove(buffer);
    if (pool != null) pool.putBuffer(buffer);
  }

  public int lentBuffers() {
    return lent.size();
  }

  public void close() {
    closed = true;
  }

  private void ensureOpen() throws IOException {
    if (closed) throw new IOException("the stream is closed");
  }
}
