// Reads a consumer's packed poll result as the Java side receives it and prints what it holds.
// Input on stdin, big-endian: the number of longs, the longs, the number of bytes, the bytes.
// Output, one line each: "P <stream> <topic> <partition> <error> <messages>", then per message
// "M <offset> <timestamp> <type> <key> <value> <producer or -> <headers as k=v, or ->".

import java.io.DataInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

public class PackedResultReader {
  private static long[] longs;
  private static byte[] bytes;

  private static String text(long len, long off) {
    if (len == 0) {
      if (off != 0) throw new IllegalStateException("empty text at offset " + off);
      return "";
    }
    if (off < 0 || off + len > bytes.length) throw new IllegalStateException("text outside bytes");
    return new String(bytes, (int) off, (int) len, StandardCharsets.UTF_8);
  }

  public static void main(String[] args) throws IOException {
    DataInputStream in = new DataInputStream(System.in);
    longs = new long[in.readInt()];
    for (int i = 0; i < longs.length; i++) longs[i] = in.readLong();
    bytes = new byte[in.readInt()];
    in.readFully(bytes);

    StringBuilder out = new StringBuilder();
    int i = 0;
    while (i < longs.length) {
      long messages = longs[i + 6];
      out.append("P ").append(text(longs[i], longs[i + 1])).append(' ')
          .append(text(longs[i + 2], longs[i + 3])).append(' ').append(longs[i + 4]).append(' ')
          .append(longs[i + 5]).append(' ').append(messages).append('\n');
      i += 7;
      for (long m = 0; m < messages; m++) {
        String producer = "-";
        if (longs[i + 8] != -1001) {
          producer = text(longs[i + 7], longs[i + 8]);
          if (bytes[(int) (longs[i + 8] + longs[i + 7])] != 0) {
            throw new IllegalStateException("producer without its NUL");
          }
        } else if (longs[i + 7] != 0) {
          throw new IllegalStateException("a length for no producer");
        }
        out.append("M ").append(longs[i]).append(' ').append(longs[i + 1]).append(' ')
            .append(longs[i + 2]).append(' ').append(text(longs[i + 3], longs[i + 4])).append(' ')
            .append(text(longs[i + 5], longs[i + 6])).append(' ').append(producer).append(' ');
        long headers = longs[i + 9];
        i += 10;
        if (headers == 0) out.append('-');
        for (long h = 0; h < headers; h++, i += 4) {
          if (h > 0) out.append(',');
          out.append(text(longs[i], longs[i + 1])).append('=').append(text(longs[i + 2], longs[i + 3]));
        }
        out.append('\n');
      }
    }
    System.out.print(out);
  }
}
