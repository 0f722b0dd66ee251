import java.nio.ByteBuffer;
import org.apache.hadoop.io.ByteBufferPool;

// Heap buffers whose data lies neither at the start of their array nor at their position 0, as a
// slice of a larger array has it.
public class HeapPool implements ByteBufferPool {
  private static int outstanding;

  @Override
  public ByteBuffer getBuffer(boolean direct, int length) {
    ++outstanding;
    ByteBuffer buffer = ByteBuffer.wrap(new byte[length + 7], 5, length + 2).slice();
    buffer.position(2);
    return buffer;
  }

  @Override
  public void putBuffer(ByteBuffer buffer) {
    --outstanding;
  }

  // Buffers taken and not yet put back, by all pools.
  public static int outstanding() {
    return outstanding;
  }
}
